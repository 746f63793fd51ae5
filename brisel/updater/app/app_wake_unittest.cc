#include "brisel/updater/app/app_wake.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "brisel/updater/app/service_clients.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "brisel/updater/update_service_internal.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using AppWakeTest = test::ModeTest;

// An internal service whose Run replies only after `delay`: one whose
// server died in the call never replies at all.
class LateInternalService : public UpdateServiceInternal {
 public:
  explicit LateInternalService(base::TimeDelta delay) : delay_(delay) {}

  void Run(base::OnceClosure callback) override {
    ++runs;
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, std::move(callback), delay_);
  }
  void Hello(base::OnceClosure callback) override { std::move(callback).Run(); }

  int runs = 0;

 private:
  ~LateInternalService() override = default;

  const base::TimeDelta delay_;
};

ServiceClients ClientsOf(base::SharedRef<UpdateServiceInternal> internal) {
  ServiceClients clients;
  clients.update_service_internal =
      base::BindRepeating([](base::SharedRef<UpdateServiceInternal> internal,
                             UpdaterScope) { return internal; },
                          std::move(internal));
  return clients;
}

// The wake's time-out ends its wait, and the mode ends with 0 as for a
// reply, long before the server would have answered.
TEST_F(AppWakeTest, AServerThatNeverRepliesDoesNotHoldTheWake) {
  auto internal = base::MakeSharedRef<LateInternalService>(base::Seconds(30));
  base::test::ScopedLogCapture log;
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_EQ(MakeAppWake(ClientsOf(internal), base::Milliseconds(200))->Run(),
            0);
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(10));
  EXPECT_EQ(internal->runs, 1);
  EXPECT_TRUE(
      log.Contains("The internal service did not answer Run within 0.2 s."));
}

// A server that answers in time ends the wake with its reply.
TEST_F(AppWakeTest, AReplyInTimeEndsTheWake) {
  auto internal =
      base::MakeSharedRef<LateInternalService>(base::Milliseconds(10));
  base::test::ScopedLogCapture log;
  EXPECT_EQ(MakeAppWake(ClientsOf(internal), base::Seconds(30))->Run(), 0);
  EXPECT_EQ(internal->runs, 1);
  EXPECT_FALSE(log.Contains("did not answer"));
}

}  // namespace
}  // namespace updater
