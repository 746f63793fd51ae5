/*
 * Connects a test's environment to the process-wide TestAppServer, disconnects it afterwards, and
 * makes calls from a second thread. SetUp has to come before calls that need the server, as it
 * names the current thread's task runner as the main sequence and installs the service and
 * configurator. The destructor takes those two out again, since the server outlives the test.
 */
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"

#include <objbase.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/task/current_task_runner.h"
#include "base/threading/platform_thread_for_testing.h"
#include "brisel/updater/app/server/win/test/test_app_server.h"
#include "gtest/gtest.h"

namespace updater::test {

LegacyServerEnvironment::LegacyServerEnvironment(bool redirect_registry)
    : env_(redirect_registry) {}

LegacyServerEnvironment::~LegacyServerEnvironment() {
  // Tasks the objects left behind run before the server's view goes.
  env_.RunUntilIdle();
  TestAppServer& server = TestAppServer::Get();
  server.Serve(nullptr, nullptr);
  server.SetConfigurator(nullptr);
}

void LegacyServerEnvironment::SetUp(ExternalConstantsOverrides overrides,
                                    base::SharedRef<UpdateService> service) {
  ASSERT_NO_FATAL_FAILURE(
      env_.SetUp(UpdaterScope::kUser, std::move(overrides)));
  TestAppServer& server = TestAppServer::Get();
  server.SetMainSequence(base::CurrentSequencedTaskRunner());
  server.Serve(std::move(service), nullptr);
  server.SetConfigurator(env_.config());
}

bool LegacyServerEnvironment::CallOnRpcThread(
    const std::function<void()>& call) {
  // Shared with the thread, which may still be running after a timeout has ended this function.
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::PlatformThreadHandle thread;
  if (!base::test::StartThread(
          [call, done] {
            ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            call();
            ::CoUninitialize();
            done->store(true);
          },
          &thread)) {
    ADD_FAILURE() << "No thread to call on";
    return false;
  }
  // Runs main-sequence tasks while waiting; joining straight away would deadlock with a call that
  // blocks on such a task.
  const bool ended = env_.RunUntil([&] { return done->load(); });
  if (!ended) {
    // The call is stuck; leave its thread rather than end the process.
    base::PlatformThread::Detach(thread);
    return false;
  }
  base::PlatformThread::Join(thread);
  return true;
}

}  // namespace updater::test
