#include "brisel/updater/app/test/service_test_environment.h"

#include <memory>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/threading/platform_thread_for_testing.h"
#include "base/time/time.h"
#include "brisel/updater/configuration/configurator.h"
#include "gtest/gtest.h"

namespace updater::test {
namespace {

// The reply of a ping that ends after a test's last wait stays on the main
// sequence, unrun, holding the update client and with it the last reference
// to the configurator. The environment still ends, within its bounds, and
// the preferences' last write is not dropped (their destructor fails the
// test if it is). Each run has a thread of its own, so that a teardown that
// never ends fails the case instead of hanging the program.
TEST(ServiceTestEnvironmentTest, EndsWhileAMainTaskHoldsTheConfigurator) {
  const struct {
    const char* name;
    base::TimeDelta delay;
  } kCases[] = {
      {"a ready task", base::TimeDelta()},
      {"a delayed task", base::Hours(1)},
  };
  constexpr base::TimeDelta kLimit = base::Seconds(90);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Shared with the thread, which may outlive the case when it hangs.
    auto ended = std::make_shared<base::WaitableEvent>();
    base::PlatformThreadHandle run;
    ASSERT_TRUE(base::test::StartThread(
        [ended, delay = c.delay] {
          {
            ServiceTestEnvironment env;
            env.SetUp();
            base::CurrentSingleThreadTaskRunner()->PostDelayedTask(
                FROM_HERE,
                base::BindOnce([](base::SharedRef<Configurator>) {},
                               env.config()),
                delay);
          }
          ended->Signal();
        },
        &run));
    if (ended->TimedWait(kLimit, FROM_HERE)) {
      base::PlatformThread::Join(run);
    } else {
      ADD_FAILURE() << "The environment had not ended after "
                    << kLimit.InSeconds()
                    << " s while a task of its main sequence held the "
                       "configurator";
      base::PlatformThread::Detach(run);
    }
  }
}

}  // namespace
}  // namespace updater::test
