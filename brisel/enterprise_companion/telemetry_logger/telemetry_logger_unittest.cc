/*
 * Drives the logger on a real pool sequence while the test thread plays the logging service. The
 * fake delegate parks each request body and its callback in state shared under a lock; the test
 * waits for the body, then posts an answer back to the sequence the request came from. Tasks on
 * that sequence run in posting order, so a flush that completes after an answer shows that the
 * answer was handled. The tests then judge by the number of posts, their payloads and the stored
 * attempt times.
 */
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"

#include <optional>
#include <string>
#include <vector>

#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "gtest/gtest.h"

namespace enterprise_companion {
namespace {

using proto = telemetry_logger::proto::LogRequest;

struct TestEvent {
  std::string name;
};

using Logger = TelemetryLogger<TestEvent>;

// Records each post and answers only when the test says so, so every state
// of the logger can be looked at.
class FakeDelegate : public TelemetryLoggerDelegate<TestEvent> {
 public:
  // Lives in the fixture because the delegate itself is moved into the logger, out of the test's
  // reach. The lock guards everything the test thread and the logger's sequence both touch, except
  // the event, which synchronizes itself.
  struct Shared {
    base::Lock lock;
    // Two signals before a wait count as one, so a wake-up says only that something was posted,
    // not how much.
    base::WaitableEvent posted{base::WaitableEvent::ResetPolicy::kAutomatic};
    std::vector<std::string> bodies;
    // Each callback is kept with the sequence that made the request, since the logger must be
    // answered there.
    std::vector<std::pair<base::SharedRef<base::SequenceTaskRunner>,
                          PostCallback>>
        pending;
    std::vector<base::Time> stored_times;
  };

  FakeDelegate(Shared* shared, base::TimeDelta minimum_cooldown)
      : shared_(shared), minimum_cooldown_(minimum_cooldown) {}

  void StoreNextAllowedAttemptTime(base::Time time,
                                   base::OnceClosure done) override {
    {
      base::AutoLock hold(shared_->lock);
      shared_->stored_times.push_back(time);
    }
    // Run after the lock is released, so the closure may take it.
    std::move(done).Run();
  }
  // Returning without an answer leaves the logger transmitting until the test calls Answer.
  void DoPostRequest(const std::string& request_body,
                     PostCallback callback) override {
    {
      base::AutoLock hold(shared_->lock);
      shared_->bodies.push_back(request_body);
      shared_->pending.emplace_back(base::CurrentSequencedTaskRunner(),
                                    std::move(callback));
    }
    shared_->posted.Signal();
  }
  int32_t GetLogSource() const override { return 2545; }
  std::string SerializeEventBatch(
      std::span<const TestEvent> events) const override {
    std::string payload;
    for (const TestEvent& event : events) {
      payload += (payload.empty() ? "" : ",") + event.name;
    }
    return payload;
  }
  base::TimeDelta GetMinimumCooldown() const override {
    return minimum_cooldown_;
  }

 private:
  Shared* const shared_;
  const base::TimeDelta minimum_cooldown_;
};

// Even with a wait of 0 this is a readable answer, so the logger stores an attempt time; a missing
// body takes the other path and stores none.
std::string LogResponseWithWait(int64_t wait_ms) {
  telemetry_logger::proto::LogResponse response;
  response.set_wait_ms(wait_ms);
  return response.SerializeAsString();
}

// The executor gives the test thread a sequence, which Flush needs to bring its completion back
// and RunLoop needs to run.
class TelemetryLoggerTest : public testing::Test {
 protected:
  base::SharedRef<Logger> MakeLogger(
      base::TimeDelta minimum_cooldown,
      Logger::AutoTransmission mode = Logger::AutoTransmission::kOff,
      std::optional<base::Time> next_attempt = std::nullopt) {
    return Logger::Create(
        std::make_unique<FakeDelegate>(&shared_, minimum_cooldown),
        next_attempt, mode);
  }

  // Only for a flush that will not start a post: a post's completion waits for Answer, which this
  // blocked thread could not call. A skipped or empty flush completes by itself.
  void FlushAndWait(Logger* logger) {
    base::RunLoop run_loop;
    logger->Flush(run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  // The index-th post has arrived.
  std::string WaitForPost(size_t index) {
    // Looks before it waits, since the post may already be there, and looks again after each
    // wake-up, since the signal may be left from an earlier post.
    for (;;) {
      {
        base::AutoLock hold(shared_.lock);
        if (shared_.bodies.size() > index) {
          return shared_.bodies[index];
        }
      }
      if (!shared_.posted.TimedWait(base::Seconds(60), FROM_HERE)) {
        ADD_FAILURE() << "no post " << index;
        return std::string();
      }
    }
  }

  // Answers the oldest outstanding post, so WaitForPost must come first. It returns before the
  // logger has seen the answer; a following FlushAndWait makes sure that it has.
  void Answer(std::optional<int32_t> status, std::optional<std::string> body) {
    base::SharedRef<base::SequenceTaskRunner> runner;
    FakeDelegate::PostCallback callback;
    {
      base::AutoLock hold(shared_.lock);
      ASSERT_FALSE(shared_.pending.empty());
      runner = shared_.pending.front().first;
      callback = std::move(shared_.pending.front().second);
      shared_.pending.erase(shared_.pending.begin());
    }
    runner->PostTask(FROM_HERE,
                     base::BindOnce(std::move(callback), status, body));
  }

  size_t PostCount() {
    base::AutoLock hold(shared_.lock);
    return shared_.bodies.size();
  }

  // Also checks that the batch travels as exactly one log event.
  static std::string Payload(const std::string& body) {
    proto request;
    EXPECT_TRUE(request.ParseFromString(body));
    EXPECT_EQ(request.events_size(), 1);
    return request.events_size() ? request.events(0).payload() : "";
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  FakeDelegate::Shared shared_;
};

TEST_F(TelemetryLoggerTest, RequestWrapsTheBatchInOneLogEvent) {
  base::SharedRef<Logger> logger = MakeLogger(base::Seconds(1));
  const base::Time before = base::Time::Now();
  logger->Log({"a"});
  logger->Log({"b"});
  // Not waited for, because this completion runs only after the answer below.
  logger->Flush(base::OnceClosure(base::BindOnce([] {})));
  proto request;
  ASSERT_TRUE(request.ParseFromString(WaitForPost(0)));
  EXPECT_EQ(request.client().client_kind(), 39);
  EXPECT_EQ(request.log_source_id(), 2545);
  ASSERT_EQ(request.events_size(), 1);
  EXPECT_EQ(request.events(0).payload(), "a,b");
  // Both come from one reading of the clock.
  EXPECT_EQ(request.events(0).event_time_ms(), request.request_time_ms());
  EXPECT_GE(request.request_time_ms(), TimeToUnixMilliseconds(before));

  // The service's two minutes are longer than the minimum: they are kept.
  Answer(200, LogResponseWithWait(120000));
  // Logged during the cool-down of max(1 s, 120 s) = 120 s, so both flushes are skipped and the
  // count stays 1.
  logger->Log({"c"});
  FlushAndWait(logger.get());
  FlushAndWait(logger.get());
  EXPECT_EQ(PostCount(), 1u);
  base::AutoLock hold(shared_.lock);
  ASSERT_EQ(shared_.stored_times.size(), 1u);
  // The count would be 1 with a one-second cool-down too; the stored time is what shows the two
  // minutes.
  EXPECT_GE(shared_.stored_times[0], before + base::Seconds(120));
}

// With no cool-down at all, only the empty queue can stop the post.
TEST_F(TelemetryLoggerTest, NothingToSendPostsNothing) {
  base::SharedRef<Logger> logger = MakeLogger(base::TimeDelta());
  FlushAndWait(logger.get());
  EXPECT_EQ(PostCount(), 0u);
}

TEST_F(TelemetryLoggerTest, FlushWhileAPostIsOutstandingCompletesAtOnce) {
  base::SharedRef<Logger> logger = MakeLogger(base::TimeDelta());
  logger->Log({"a"});
  logger->Flush(base::OnceClosure(base::BindOnce([] {})));
  WaitForPost(0);
  logger->Log({"b"});
  // Would hang if the flush waited for the outstanding post, which is answered only afterwards.
  FlushAndWait(logger.get());
  EXPECT_EQ(PostCount(), 1u);
  // The parked callback holds a reference to the logger; answering lets it go.
  Answer(200, std::nullopt);
}

// Which answers keep the batch for the next post. With automatic
// transmission the end of the (zero) cool-down sends the next batch by
// itself, so the second post shows what was kept.
TEST_F(TelemetryLoggerTest, FailedPostsKeepTheirBatch) {
  // A 2xx or 4xx answer clears "a", leaving "b" alone. After 503, "a" stays in the upload queue
  // and "b" is appended to it, giving "a,b".
  struct {
    std::optional<int32_t> status;
    const char* second_payload;
  } const cases[] = {
      {200, "b"},      {204, "b"},      {404, "b"},       {400, "b"},
      {503, "a,b"},    {500, "a,b"},    {302, "a,b"},     {std::nullopt, "a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or(-1));
    {
      base::AutoLock hold(shared_.lock);
      // Emptied so that posts 0 and 1 below are this case's own.
      shared_.bodies.clear();
      shared_.pending.clear();
    }
    base::SharedRef<Logger> logger =
        MakeLogger(base::TimeDelta(), Logger::AutoTransmission::kOn);
    logger->Log({"a"});
    logger->Flush(base::OnceClosure(base::BindOnce([] {})));
    EXPECT_EQ(Payload(WaitForPost(0)), "a");
    logger->Log({"b"});
    // The log reaches the queue before the answer does: both are posted to
    // the logger's sequence in this order.
    Answer(c.status, std::nullopt);
    EXPECT_EQ(Payload(WaitForPost(1)), c.second_payload);
    // Leave no cool-down behind: the logger's sequence settles before the
    // next case.
    Answer(200, LogResponseWithWait(0));
    FlushAndWait(logger.get());
  }
}

// The cool-down is max(1 h, 0 ms) = 1 h, and it is persisted although the service asked for no
// wait.
TEST_F(TelemetryLoggerTest, ZeroWaitGivesTheMinimumCooldown) {
  base::SharedRef<Logger> logger = MakeLogger(base::Hours(1));
  const base::Time before = base::Time::Now();
  logger->Log({"a"});
  logger->Flush(base::OnceClosure(base::BindOnce([] {})));
  WaitForPost(0);
  Answer(200, LogResponseWithWait(0));
  logger->Log({"b"});
  FlushAndWait(logger.get());
  FlushAndWait(logger.get());
  EXPECT_EQ(PostCount(), 1u);
  base::AutoLock hold(shared_.lock);
  ASSERT_EQ(shared_.stored_times.size(), 1u);
  EXPECT_GE(shared_.stored_times[0], before + base::Hours(1));
  EXPECT_LT(shared_.stored_times[0], before + base::Hours(2));
}

TEST_F(TelemetryLoggerTest, UnreadableAnswerIsNotPersisted) {
  base::SharedRef<Logger> logger = MakeLogger(base::Hours(1));
  logger->Log({"a"});
  logger->Flush(base::OnceClosure(base::BindOnce([] {})));
  WaitForPost(0);
  // A field of the wrong wire type.
  Answer(200, std::string("\x0a\x05", 2));
  FlushAndWait(logger.get());
  logger->Log({"b"});
  FlushAndWait(logger.get());
  // "b" stays unsent, so the minimum cool-down runs even though no attempt time was stored.
  EXPECT_EQ(PostCount(), 1u);
  base::AutoLock hold(shared_.lock);
  EXPECT_TRUE(shared_.stored_times.empty());
}

// An hour ahead starts the timer with that delay; an hour ago gives a negative one, which starts
// no timer, so the flush posts at once.
TEST_F(TelemetryLoggerTest, StoredAttemptTimeDelaysOrNot) {
  base::SharedRef<Logger> waiting =
      MakeLogger(base::TimeDelta(), Logger::AutoTransmission::kOff,
                 base::Time::Now() + base::Hours(1));
  waiting->Log({"a"});
  FlushAndWait(waiting.get());
  EXPECT_EQ(PostCount(), 0u);

  base::SharedRef<Logger> free =
      MakeLogger(base::TimeDelta(), Logger::AutoTransmission::kOff,
                 base::Time::Now() - base::Hours(1));
  free->Log({"b"});
  free->Flush(base::OnceClosure(base::BindOnce([] {})));
  // Index 0 although this is the second logger: both share one record, and the waiting logger
  // posted nothing.
  EXPECT_EQ(Payload(WaitForPost(0)), "b");
  Answer(200, std::nullopt);
}

TEST(TelemetryLoggerMessagesTest, WireForms) {
  telemetry_logger::proto::ClientInfo client;
  client.set_client_kind(
      telemetry_logger::proto::ClientInfo::CLIENT_KIND_BRISEL_UPDATER);
  // 0x27 is 39, the client kind expected in the request test above.
  EXPECT_EQ(client.SerializeAsString(), std::string("\x08\x27", 2));
  telemetry_logger::proto::LogEvent empty_event;
  empty_event.set_event_time_ms(0);
  empty_event.set_payload("");
  // Zero and empty values are left off the wire.
  EXPECT_EQ(empty_event.SerializeAsString(), "");
  telemetry_logger::proto::LogResponse response;
  ASSERT_TRUE(response.ParseFromString(LogResponseWithWait(120000)));
  EXPECT_EQ(response.wait_ms(), 120000);
  // An empty body is therefore a valid answer with a wait of 0, not a parse failure.
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.wait_ms(), 0);
}

}  // namespace
}  // namespace enterprise_companion
