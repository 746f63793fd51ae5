/*
 * Exercises the service host in two settings: as a real service under the Service Control Manager,
 * and inside processes that the manager did not start. For the first, the fixture registers a
 * separate test executable under a random name, starts it with parameters that steer its delegate,
 * and judges the run from two sides: the status the manager holds and the log file the service
 * process writes. CreateTestService has to come before a start, and Log belongs after the run has
 * ended, because the line it waits for is written last. The tests that build a ServiceProgram
 * themselves do so in a child process, since dispatcher and instance exist once per process.
 */
#include "brisel/windows_services/service_program/service_program.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/memory/ref_counted.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/run_test_in_child.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "brisel/windows_services/service_program/service_program_delegate.h"
#include "brisel/windows_services/service_program/test_service_start.h"
#include "gtest/gtest.h"

namespace windows_services {
namespace {

// Upper bound of each wait, not a delay: the polling loops return as soon as their condition
// holds, so only a failing test takes this long.
constexpr base::TimeDelta kStateTimeout = base::Seconds(120);

// Succeeds at once if run, and counts OnRunFinished so that a test can see the host call it even
// when the dispatcher failed.
class NullDelegate : public ServiceProgramDelegate {
 public:
  bool HandlesOwnRun() override { return true; }
  int32_t Run(const base::CommandLine&, StatusCallback) override { return 0; }
  void OnServiceControlStop() override {}
  void OnRunFinished() override { ++run_finished; }
  int run_finished = 0;
};

// The value of the newest set crash annotation called `name`.
std::string CrashKeyValue(const char* name) {
  const base::debug::CrashAnnotationList* list =
      base::debug::CrashAnnotationList::Get();
  // A null list counts as an empty one. The walk starts at the head and stops at the first match;
  // an annotation that is not set is passed over, so a set one further along is still found.
  for (const base::debug::CrashAnnotation* annotation = list ? list->head()
                                                             : nullptr;
       annotation; annotation = annotation->link_node()) {
    if (annotation->is_set() && std::string_view(annotation->name()) == name) {
      // The length comes from size(), so the value needs no terminating NUL.
      return std::string(static_cast<const char*>(annotation->value()),
                         annotation->size());
    }
  }
  return std::string();
}

// The service executable has to lie in the same directory as the test executable.
base::FilePath TestServicePath() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path).DirName().Append(
      L"service_program_test_service.exe");
}

// A service of the real Service Control Manager around the test service,
// under a name of its own; stopped and deleted at the end.
class ServiceProgramServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    log_file_ = temp_.GetPath().Append(L"service.log");
    // Full access to the manager normally takes an elevated process; without it the fixture stops
    // here and manager_ stays null, which TearDown allows for.
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_) << ::GetLastError();
    // The random part keeps parallel runs, or a service left behind by an aborted run, from
    // colliding on the name.
    name_ = L"BriselServiceProgramTest" +
            base::ConvertUTF8ToWide(base::GenerateRandomUuidString());
  }

  void TearDown() override {
    // Null when the setup or CreateServiceW failed. The result of the stop request below is
    // ignored because most tests arrive here with the service already stopped.
    if (service_) {
      SERVICE_STATUS status;
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      // DeleteService only marks a running service for deletion, so the stop is awaited first.
      WaitForState(SERVICE_STOPPED);
      EXPECT_TRUE(::DeleteService(service_));
      ::CloseServiceHandle(service_);
    }
    if (manager_)
      ::CloseServiceHandle(manager_);
  }

  // The log path goes into the registered command line, which the service process reads itself
  // before it connects, and not into the start parameters. `extra_switches` is appended as it is,
  // so a value with spaces must come already quoted.
  void CreateTestService(const std::wstring& extra_switches = L"") {
    base::CommandLine command_line(TestServicePath());
    command_line.AppendSwitchWide("log-file", log_file_.value());
    std::wstring binary = command_line.ToString();
    if (!extra_switches.empty())
      binary += L" " + extra_switches;
    service_ = ::CreateServiceW(
        manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service_) << ::GetLastError();
  }

  // Callers put the service name first, as StartServiceW expects of its argument vector; the
  // switches for the delegate follow. A failed assertion leaves this helper only, and the calling
  // test carries on.
  void Start(const std::vector<std::wstring>& parameters) {
    ASSERT_TRUE(test::StartServiceForTest(service_, parameters))
        << ::GetLastError();
  }

  SERVICE_STATUS_PROCESS Status() {
    // If the query fails, the state stays 0, which is no service state, so WaitForState keeps
    // polling instead of matching by chance.
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    EXPECT_TRUE(::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO,
                                       reinterpret_cast<BYTE*>(&status),
                                       sizeof(status), &needed));
    return status;
  }

  // Waits until the manager reports `state`; false after the timeout.
  bool WaitForState(DWORD state) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + kStateTimeout;
    // Sees only the state at each poll; one that comes and goes within 20 ms can be missed. A
    // service that was never started is also SERVICE_STOPPED, so waiting for that state says
    // something about a run only after a successful start.
    while (Status().dwCurrentState != state) {
      if (base::TimeTicks::Now() > deadline)
        return false;
      ::Sleep(20);
    }
    return true;
  }

  // Waits until the service process has written its last line.
  std::string Log() {
    const base::TimeTicks deadline = base::TimeTicks::Now() + kStateTimeout;
    std::string log;
    while (base::TimeTicks::Now() < deadline) {
      // The manager can report the stop before the process has written its closing line, hence the
      // polling. A normal run ends with the first marker, a spurious start logs the second.
      if (base::ReadFileContents(log_file_, &log) &&
          (log.find("ServiceProgramRun: ") != std::string::npos ||
           log.find("Spurious start") != std::string::npos)) {
        break;
      }
      ::Sleep(20);
    }
    // After a timeout this is whatever was last read, so the caller's own checks fail and can show
    // it.
    return log;
  }

  // Needs a running service that accepts the stop. ControlService returns once the request is
  // delivered, not once the service has ended, so the state is awaited as well.
  void Stop() {
    SERVICE_STATUS status;
    ASSERT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status))
        << ::GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  }

  // Removed by its destructor, which runs after TearDown has waited for the service to stop.
  base::TempDirScope temp_;
  base::FilePath log_file_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  std::wstring name_;
};

TEST_F(ServiceProgramServiceTest, RunsUntilTheManagerStopsIt) {
  CreateTestService();
  Start({name_, L"--wait-for-stop", L"--com-service"});
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const SERVICE_STATUS_PROCESS running = Status();
  // Compared for equality, so accepting a further control would fail here too.
  EXPECT_EQ(running.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(running.dwServiceType,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  Stop();
  // The manager keeps the last reported status after the process is gone, so the exit codes can
  // still be read.
  const SERVICE_STATUS_PROCESS stopped = Status();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  const std::string log = Log();
  // The start parameters reach the delegate.
  EXPECT_NE(log.find("Run: --wait-for-stop --com-service"), std::string::npos)
      << log;
  EXPECT_NE(log.find("OnServiceControlStop"), std::string::npos);
  EXPECT_NE(log.find("OnRunFinished"), std::string::npos);
  EXPECT_NE(log.find("ServiceProgramRun: 0"), std::string::npos);
}

TEST_F(ServiceProgramServiceTest, ControlsOtherThanStopAreIgnored) {
  CreateTestService();
  Start({name_, L"--wait-for-stop"});
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  SERVICE_STATUS status;
  // Pause is not accepted, so the manager refuses it; interrogation and a
  // user-defined control reach the handler, which ignores them.
  EXPECT_FALSE(::ControlService(service_, SERVICE_CONTROL_PAUSE, &status));
  ::ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status);
  ::ControlService(service_, 200, &status);
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  std::string log;
  // Read directly and not through Log(): the service is still running, so the closing line is not
  // there yet and Log() would wait out its whole timeout.
  base::ReadFileContents(log_file_, &log);
  EXPECT_EQ(log.find("OnServiceControlStop"), std::string::npos);
  Stop();
}

TEST_F(ServiceProgramServiceTest, ResultsBecomeExitCodes) {
  struct Case {
    const wchar_t* result;
    DWORD win32_exit_code;
    DWORD service_specific_exit_code;
  };
  // Only a negative result is a failure. 0x80004005 is parsed as 2147500037 and becomes
  // -2147467259 as an int32_t, so it is reported as the service-specific code; 5 is positive and
  // counts as success, with both codes 0.
  const Case cases[] = {
      {L"--result=0x80004005", ERROR_SERVICE_SPECIFIC_ERROR, 0x80004005},
      {L"--result=0x80070005", ERROR_SERVICE_SPECIFIC_ERROR, 0x80070005},
      {L"--result=5", 0, 0},
      {L"--result=0", 0, 0},
  };
  CreateTestService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The service appends to its log, and the same service is started for each case. The closing
    // line of the previous run would otherwise satisfy Log() at once.
    base::DeleteFile(log_file_);
    Start({name_, c.result});
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    const std::string log = Log();
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwWin32ExitCode, c.win32_exit_code);
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.service_specific_exit_code);
    // ServiceProgramRun returns the Win32 code, not the delegate's result: the failing cases log
    // 1066, ERROR_SERVICE_SPECIFIC_ERROR.
    EXPECT_NE(
        log.find("ServiceProgramRun: " + std::to_string(c.win32_exit_code)),
        std::string::npos)
        << log;
  }
}

// A delegate that reports the stop itself gets no second report: the failure
// it returns afterwards never reaches the manager.
TEST_F(ServiceProgramServiceTest, DelegateThatReportsTheStopItself) {
  CreateTestService();
  Start({name_, L"--report-stopped", L"--result=0x80004005"});
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  // Called for its wait alone. The stop is reported from within Run, so the status is read only
  // after Run's failing result has passed through the host.
  Log();
  const SERVICE_STATUS_PROCESS status = Status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

TEST_F(ServiceProgramServiceTest, SpuriousStartIsReportedStopped) {
  // The switch belongs to the registered command line because the process decides by it, before
  // connecting, to run the dispatcher without a ServiceProgram.
  CreateTestService(L"--spurious");
  // A spurious start reports its stop at once, never the running state:
  // under Wine always a start that the manager answers as timed out.
  Start({name_});
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  const std::string log = Log();
  EXPECT_NE(log.find("Spurious start for " + base::ConvertWideToUTF8(name_) +
                     ". Current state: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; pid: "), std::string::npos);
  const SERVICE_STATUS_PROCESS status = Status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

// A service whose process ends before its dispatcher connects (here: a start
// parameter it refuses before connecting) did not start, under Wine too.
TEST_F(ServiceProgramServiceTest, AServiceThatNeverConnectsDidNotStart) {
  CreateTestService(L"--com-clsid=not-a-class-id");
  // Calls the helper directly because Start asserts success. The process refuses the malformed
  // class id and exits before it reaches the dispatcher.
  EXPECT_FALSE(test::StartServiceForTest(service_, {name_}));
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  if (base::test::IsRunningUnderWine()) {
    // What tells such a start from one that ended before Wine's manager
    // looked.
    EXPECT_EQ(Status().dwWin32ExitCode,
              static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  }
}

// The dispatcher connects once per process at most, so this runs in a child.
TEST(ServiceProgramTest, FromAConsoleTheDispatcherFailsAndSetsTheCrashKey) {
  // The DISABLED_ prefix keeps the child test out of ordinary runs; it is started by its full name
  // here.
  EXPECT_EQ(base::test::RunTestInChild(
                L"ServiceProgramChildTest.DISABLED_DispatcherFromAConsole"),
            base::test::kChildTestPassed);
}

TEST(ServiceProgramChildTest, DISABLED_DispatcherFromAConsole) {
  // Has to precede the run, so that the crash key set on the dispatcher's failure has somewhere to
  // be stored.
  base::debug::InitCrashKeyImplementation();
  NullDelegate delegate;
  {
    // The scope drops the only reference, after which GetInstance must be null again.
    base::SharedRef<ServiceProgram> program =
        base::MakeSharedRef<ServiceProgram>(&delegate);
    EXPECT_EQ(ServiceProgram::GetInstance(), program.get());
    // The manager did not start this process, so the dispatcher cannot connect and fails with
    // 1063.
    EXPECT_EQ(program->ServiceProgramRun(),
              ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  EXPECT_EQ(ServiceProgram::GetInstance(), nullptr);
  EXPECT_EQ(delegate.run_finished, 1);
  EXPECT_EQ(CrashKeyValue("Service-DispatcherError"),
            std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  base::debug::ResetCrashKeyImplementationForTesting();
  base::test::ExitFromChildTest();
}

TEST(ServiceProgramDeathTest, SecondInstanceEndsTheProcess) {
  NullDelegate delegate;
  // The statement runs in a process of its own. `first` is still alive when `second` is made,
  // which is what triggers the check.
  EXPECT_DEATH(
      {
        base::SharedRef<ServiceProgram> first =
            base::MakeSharedRef<ServiceProgram>(&delegate);
        base::SharedRef<ServiceProgram> second =
            base::MakeSharedRef<ServiceProgram>(&delegate);
      },
      "A second ServiceProgram in one process");
}

}  // namespace
}  // namespace windows_services
