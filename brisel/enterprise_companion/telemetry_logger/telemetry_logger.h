// The queue of telemetry events of one protobuf message type that the remote
// event logger sends in batches. Any sequence may log an event; the queue
// itself lives on the logger's own sequence, where the logger is also
// destroyed.
#ifndef BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
#define BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_counted_delete_on_sequence.h"
#include "base/task/task_runner.h"

namespace enterprise_companion {

template <typename Event>
class TelemetryLogger
    : public base::RefCountedDeleteOnSequence<TelemetryLogger<Event>> {
 public:
  explicit TelemetryLogger(
      base::SharedRef<base::SequenceTaskRunner> task_runner)
      : base::RefCountedDeleteOnSequence<TelemetryLogger<Event>>(task_runner) {}
  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

  // Any sequence.
  void Log(const Event& event) {
    VLOG(2) << "Log";
    this->owning_task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(&TelemetryLogger::DoLog,
                       base::SharedRef<TelemetryLogger>(this), event));
  }

  // The events logged and not yet sent, in logging order; on the logger's
  // sequence only.
  const std::vector<Event>& pending_events() const {
    CHECK(this->owning_task_runner()->RunsTasksInCurrentSequence());
    return pending_events_;
  }

 private:
  friend class base::RefCountedDeleteOnSequence<TelemetryLogger<Event>>;

  virtual ~TelemetryLogger() { VLOG(1) << "~TelemetryLogger"; }

  void DoLog(Event event) {
    VLOG(2) << "DoLog";
    pending_events_.push_back(std::move(event));
  }

  std::vector<Event> pending_events_;
};

}  // namespace enterprise_companion

#endif  // BRISEL_ENTERPRISE_COMPANION_TELEMETRY_LOGGER_TELEMETRY_LOGGER_H_
