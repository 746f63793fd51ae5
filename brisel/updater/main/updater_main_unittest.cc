#include "brisel/updater/main/updater_main.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_test_in_child.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/in_process_proxy_stubs.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app/service_clients.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(UpdaterMainTest, ForegroundWorkersFollowTheProcessors) {
  struct {
    size_t processors;
    size_t workers;
  } const cases[] = {{1, 3}, {2, 3}, {4, 3}, {5, 4}, {8, 7}, {64, 63}};
  for (const auto& c : cases) {
    EXPECT_EQ(MaxForegroundWorkersFor(c.processors), c.workers) << c.processors;
  }
}

TEST(UpdaterMainTest, DefaultVerbosePatternIsTheDocumentedOne) {
  EXPECT_EQ(std::string_view(kDefaultVerboseLogging).size(), 110u);
}

// The exit code of the child below when its call ended by its time-out.
constexpr int kChildTimedOut = 75035;

// A client of the system scope's update service whose server, a real COM
// local server, stalls inside GetVersion: the time-out that the program's
// clients are given ends the call, and the COM call that never returns does not
// hold the end of the process, which ends soon after with the code of its
// time-out.
TEST(UpdaterMainTest, AServerStalledInsideACallDoesNotHoldTheProcessEnd) {
  test::ScopedComRegistration registration;
  test::NamedEvent quit(L"stalled-server-quit");
  wchar_t clsid[40] = {};
  ASSERT_GT(::StringFromGUID2(CLSID_UpdaterSystemClass, clsid, 40), 0);
  registration.RegisterClass(CLSID_UpdaterSystemClass,
                             L"\"" + base::ConvertUTF8ToWide(STALLING_SERVER) +
                                 L"\" --clsid=" + clsid + L" --quit-event=" +
                                 quit.name() + L" --stall-get-version");
  for (const IID* iid :
       {&IID_IUpdaterSystem, &IID_IUpdaterCallbackSystem,
        &IID_IUpdaterObserverSystem, &IID_IUpdaterAppStatesCallbackSystem}) {
    registration.RegisterInterface(*iid, L"4");
  }
  const base::TimeTicks start = base::TimeTicks::Now();
  const int exit_code = base::test::RunTestInChild(
      L"StalledServerChildTest.DISABLED_EndsWithItsTimeOut");
  const base::TimeDelta took = base::TimeTicks::Now() - start;
  // The stalled call answers at last and the server ends.
  quit.Set();
  EXPECT_EQ(exit_code, kChildTimedOut);
  // A two-second time-out, then at most the shutdown's limit.
  EXPECT_LT(took, base::Seconds(30));
}

TEST(StalledServerChildTest, DISABLED_EndsWithItsTimeOut) {
  base::CommandLine::Init(0, nullptr);
  InitializeThreadPool("updater");
  int exit_code = 1;
  {
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    ASSERT_TRUE(com.Succeeded());
    const ScopedInProcessProxyStubs proxy_stubs;
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    base::Version version("1");
    // The program's own clients, as the install mode makes them.
    MakeServiceClients()
        .update_service.Run(UpdaterScope::kSystem, base::Seconds(2))
        ->GetVersion(base::BindOnce(
            [](base::Version* out, base::OnceClosure quit,
               const base::Version& answer) {
              *out = answer;
              std::move(quit).Run();
            },
            &version, loop.MakeQuitCallback()));
    loop.Run();
    EXPECT_FALSE(version.IsValid());
    exit_code = kChildTimedOut;
  }
  // The COM call is still inside the server.
  EXPECT_FALSE(ShutDownThreadPool(base::Seconds(3)));
  ::TerminateProcess(::GetCurrentProcess(),
                     ::testing::Test::HasFailure() ? 1 : exit_code);
}

}  // namespace
}  // namespace updater
