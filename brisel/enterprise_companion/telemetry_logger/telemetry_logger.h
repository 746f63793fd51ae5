// The queue of telemetry events of one protobuf message type that is sent
// in batches to an outside logging service, with a cool-down between posts
// that the service may lengthen. The logger knows the service's request and
// answer; the HTTP post, the batch's payload and the persistence of the
// cool-down are its delegate's. Any sequence may log and flush; everything
// else, deletion included, happens on the logger's own sequence.
#ifndef BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
#define BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_counted_delete_on_sequence.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "brisel/enterprise_companion/telemetry_logger/proto/log_request.pb.h"

namespace enterprise_companion {

// A callback that, run anywhere, runs `callback` on `task_runner`.
template <typename... Args>
base::OnceCallback<void(Args...)> PostToRunner(
    base::SharedRef<base::SequenceTaskRunner> task_runner,
    base::OnceCallback<void(Args...)> callback) {
  return base::BindOnce(
      [](base::SharedRef<base::SequenceTaskRunner> runner,
         base::OnceCallback<void(Args...)> inner, Args... args) {
        runner->PostTask(FROM_HERE, base::BindOnce(std::move(inner),
                                                   std::move(args)...));
      },
      std::move(task_runner), std::move(callback));
}

// Milliseconds since 1970-01-01 UTC; 0 for the null time, saturated at the
// ends.
inline int64_t TimeToUnixMilliseconds(base::Time time) {
  if (time.is_null()) {
    return 0;
  }
  if (time.is_max()) {
    return INT64_MAX;
  }
  if (time.is_min()) {
    return INT64_MIN;
  }
  return (time - base::Time::UnixEpoch()).InMilliseconds();
}

template <typename Event>
class TelemetryLoggerDelegate {
 public:
  using PostCallback = base::OnceCallback<void(std::optional<int32_t> status,
                                               std::optional<std::string> body)>;
  virtual ~TelemetryLoggerDelegate() = default;
  virtual void StoreNextAllowedAttemptTime(base::Time time,
                                           base::OnceClosure done) = 0;
  // Answers on the calling sequence; no status when the post failed.
  virtual void DoPostRequest(const std::string& request_body,
                             PostCallback callback) = 0;
  virtual int32_t GetLogSource() const = 0;
  virtual std::string SerializeEventBatch(
      std::span<const Event> events) const = 0;
  virtual base::TimeDelta GetMinimumCooldown() const = 0;
};

template <typename Event>
class TelemetryLogger
    : public base::RefCountedDeleteOnSequence<TelemetryLogger<Event>> {
 public:
  using Delegate = TelemetryLoggerDelegate<Event>;
  // 1 transmits by itself when a cool-down ends; any other value only when
  // flushed.
  enum class AutoTransmission : int32_t { kOff = 0, kOn = 1 };

  // The logger on a new pool sequence; a next allowed attempt time in the
  // future starts a cool-down.
  static base::SharedRef<TelemetryLogger> Create(
      std::unique_ptr<Delegate> delegate,
      std::optional<base::Time> next_allowed_attempt_time,
      AutoTransmission mode) {
    base::SharedRef<TelemetryLogger> logger(new TelemetryLogger(
        base::CreateSequenceTaskRunner(
            base::TaskAttributes().MayBlock().WithBaseSyncPrimitives()),
        std::move(delegate), mode));
    logger->owning_task_runner()->PostTask(
        ::base::Location("Create", __FILE__, __LINE__),
        base::BindOnce(&TelemetryLogger::SetInitialCooldownIfExists, logger,
                       next_allowed_attempt_time));
    return logger;
  }

  // Without a delegate: the events queue and are never sent (the network
  // fetcher's tests read them).
  explicit TelemetryLogger(
      base::SharedRef<base::SequenceTaskRunner> task_runner)
      : TelemetryLogger(std::move(task_runner), nullptr,
                        AutoTransmission::kOff) {}
  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

  // Any sequence.
  void Log(const Event& event) {
    VLOG(2) << "Log";
    this->owning_task_runner()->PostTask(
        ::base::Location("Log", __FILE__, __LINE__),
        base::BindOnce(&TelemetryLogger::DoLog,
                       base::SharedRef<TelemetryLogger>(this), event));
  }

  // Any sequence: sends what is queued unless a post is outstanding or a
  // cool-down runs; `done` runs on the calling sequence afterwards.
  void Flush(base::OnceClosure done) {
    VLOG(2) << "Flush";
    this->owning_task_runner()->PostTask(
        ::base::Location("Flush", __FILE__, __LINE__),
        base::BindOnce(&TelemetryLogger::Transmit,
                       base::SharedRef<TelemetryLogger>(this),
                       PostToRunner(base::CurrentSequencedTaskRunner(),
                                    std::move(done))));
  }

  // The events logged and not yet sent, in logging order; on the logger's
  // sequence only.
  const std::vector<Event>& pending_events() const {
    CHECK(this->owning_task_runner()->RunsTasksInCurrentSequence());
    return pending_events_;
  }

 private:
  friend class base::RefCountedDeleteOnSequence<TelemetryLogger<Event>>;

  TelemetryLogger(base::SharedRef<base::SequenceTaskRunner> task_runner,
                  std::unique_ptr<Delegate> delegate,
                  AutoTransmission mode)
      : base::RefCountedDeleteOnSequence<TelemetryLogger<Event>>(task_runner),
        delegate_(std::move(delegate)),
        mode_(mode) {
    cooldown_timer_.SetTaskRunner(std::move(task_runner));
  }

  virtual ~TelemetryLogger() {
    VLOG(1) << "~TelemetryLogger";
    cooldown_timer_.Stop();
  }

  void DoLog(Event event) {
    VLOG(2) << "DoLog";
    pending_events_.push_back(std::move(event));
  }

  void Transmit(base::OnceClosure done) {
    if (transmitting_) {
      VLOG(2) << "Transmit skipped when there's an active one.";
      std::move(done).Run();
      return;
    }
    if (cooldown_timer_.IsRunning()) {
      VLOG(2) << "Transmit skipped in cool down period.";
      std::move(done).Run();
      return;
    }
    if (!pending_events_.empty()) {
      for (Event& event : pending_events_) {
        upload_events_.push_back(std::move(event));
      }
      pending_events_.clear();
    } else if (upload_events_.empty()) {
      VLOG(2) << "No events to transmit.";
      std::move(done).Run();
      return;
    }
    CHECK(delegate_);
    VLOG(2) << "Transmitting " << upload_events_.size() << " events at "
            << base::Time::Now();
    transmitting_ = true;
    delegate_->DoPostRequest(
        MakeLogRequest(),
        base::BindOnce(
            [](base::SharedRef<TelemetryLogger> logger, base::OnceClosure done,
               std::optional<int32_t> status,
               std::optional<std::string> body) {
              logger->OnResponseReceived(status, body);
              std::move(done).Run();
            },
            base::SharedRef<TelemetryLogger>(this), std::move(done)));
  }

  std::string MakeLogRequest() const {
    const int64_t now = TimeToUnixMilliseconds(base::Time::Now());
    telemetry_logger::proto::LogRequest request;
    request.mutable_client()->set_client_kind(
        telemetry_logger::proto::ClientInfo::CLIENT_KIND_BRISEL_UPDATER);
    request.set_log_source_id(delegate_->GetLogSource());
    telemetry_logger::proto::LogEvent* event = request.add_events();
    event->set_event_time_ms(now);
    event->set_payload(delegate_->SerializeEventBatch(
        std::span<const Event>(upload_events_)));
    request.set_request_time_ms(now);
    return request.SerializeAsString();
  }

  void OnResponseReceived(std::optional<int32_t> status,
                          const std::optional<std::string>& body) {
    VLOG(1) << "OnResponseReceived: status=" << status.value_or(0);
    transmitting_ = false;
    if (status && ((*status >= 200 && *status <= 299) ||
                   (*status >= 400 && *status <= 499))) {
      VLOG(2) << "Clearing the upload queue.";
      upload_events_.clear();
    }
    telemetry_logger::proto::LogResponse response;
    if (body && response.ParseFromString(*body)) {
      const base::TimeDelta cooldown =
          std::max(delegate_->GetMinimumCooldown(),
                   base::Milliseconds(1) * response.wait_ms());
      VLOG(1) << "Cooldown time received from server: " << response.wait_ms()
              << " ms";
      SetCooldown(cooldown);
      delegate_->StoreNextAllowedAttemptTime(base::Time::Now() + cooldown,
                                             base::OnceClosure(base::BindOnce([] {})));
      return;
    }
    VLOG(1) << "Failed to parse log response proto, response body: "
            << body.value_or(std::string());
    SetCooldown(delegate_->GetMinimumCooldown());
  }

  void SetCooldown(base::TimeDelta cooldown) {
    CHECK(!cooldown_timer_.IsRunning());
    if (cooldown.is_negative()) {
      return;
    }
    VLOG(2) << "Set cool down time: "
            << (cooldown.is_max() ? INT64_MAX : cooldown.InMilliseconds())
            << "ms, " << base::Time::Now() + cooldown;
    cooldown_timer_.Start(
        ::base::Location("SetCooldown", __FILE__, __LINE__), cooldown,
        // The timer is the logger's and dies with it, so the task never
        // outlives the logger and holds no reference to it.
        base::BindOnce(
            [](TelemetryLogger* logger) {
              if (logger->mode_ == AutoTransmission::kOn) {
                logger->Transmit(base::OnceClosure(base::BindOnce([] {})));
              }
            },
            base::Unretained(this)));
  }

  void SetInitialCooldownIfExists(std::optional<base::Time> time) {
    CHECK(!cooldown_timer_.IsRunning());
    if (!time) {
      return;
    }
    VLOG(2) << "SetInitialCooldownIfExists: next allowed attempt time: "
            << *time;
    SetCooldown(*time - base::Time::Now());
  }

  bool transmitting_ = false;
  const std::unique_ptr<Delegate> delegate_;
  const AutoTransmission mode_;
  std::vector<Event> pending_events_;
  std::vector<Event> upload_events_;
  base::OneShotTimer cooldown_timer_;
};

}  // namespace enterprise_companion

#endif  // BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
