// The test build's real `updater --install` in the system scope against
// test servers that fail it at one point each: a server that never serves
// its class, one that stalls or dies in GetVersion, in Hello, after the
// first report of the install, or that prepares the install for longer
// than the limit. Each run must end within its limit with the outcome of
// that point, leave no updater process running, and a server that was told
// to cancel must not install afterwards. The program's switch shortens its
// 120-s wait for a server to 5 s, so each case takes seconds.
#include <windows.h>

#include <tlhelp32.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/transient_start.h"
#include "base/test/wine.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kAppId[] = "{3c5e0b7a-91d4-4f62-8a1e-2b6f9d0c7e54}";
// The limit the program is given, in place of its 120 s: long enough for
// Wine to start a server process and serve a call under load.
constexpr int kLimitMilliseconds = 5000;
// How long a run may take beyond what its case waits by design: start-up,
// the setup of this version, and the 10 s that the end of a process grants
// a call still inside a server, under load.
constexpr base::TimeDelta kMargin = base::Seconds(40);

base::FilePath TestDirectory() {
  base::FilePath directory;
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  return directory;
}

// How many processes run the program named `image`.
int CountProcesses(const wchar_t* image) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int count = 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    count += ::_wcsicmp(entry.szExeFile, image) == 0;
  }
  ::CloseHandle(snapshot);
  return count;
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool WaitFor(Condition condition, base::TimeDelta limit) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + limit;
  while (!condition()) {
    if (base::TimeTicks::Now() >= deadline) {
      return condition();
    }
    base::PlatformThread::Sleep(base::Milliseconds(100));
  }
  return true;
}

// The system scope's log from a point on; across its rotation at 1 MiB.
class LogReader {
 public:
  LogReader() {
    const std::optional<base::FilePath> directory =
        GetInstallDirectory(UpdaterScope::kSystem);
    CHECK(directory);
    log_ = directory->Append(kLogFileName);
    old_ = directory->Append(std::wstring(kLogFileName) + L".old");
    std::string text;
    offset_ = base::ReadFileContents(log_, &text) ? text.size() : 0;
  }

  std::string Text() const {
    std::string text;
    if (!base::ReadFileContents(log_, &text)) {
      return std::string();
    }
    if (text.size() >= offset_) {
      return text.substr(offset_);
    }
    std::string old;
    base::ReadFileContents(old_, &old);
    return (old.size() > offset_ ? old.substr(offset_) : std::string()) + text;
  }
  bool Contains(const std::string& line) const {
    return Text().find(line) != std::string::npos;
  }

 private:
  base::FilePath log_;
  base::FilePath old_;
  size_t offset_ = 0;
};

struct Outcome {
  // Empty when the run did not end within its bound (it was ended).
  std::optional<DWORD> exit_code;
  base::TimeDelta took;
};

// The test servers of one case (its key names their events and record):
// the scope's active update service and this version's internal service,
// each started by COM from its HKLM entry with the case's failure switches,
// and ended when the case is over.
class ServerCase {
 public:
  ServerCase()
      : key_(std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++cases_)),
        quit_(::CreateEventW(nullptr, TRUE, FALSE, Name(L"-quit").c_str())),
        die_(::CreateEventW(nullptr, TRUE, FALSE, Name(L"-die").c_str())) {
    CHECK(quit_ && die_);
    base::FilePath temp;
    CHECK(base::PathRegistry::Get(base::TempDirectory, &temp));
    record_ = temp.Append(Name(L".txt"));
  }
  ServerCase(const ServerCase&) = delete;
  ServerCase& operator=(const ServerCase&) = delete;
  // Its servers are told to quit and waited for.
  ~ServerCase() {
    ::SetEvent(quit_);
    EXPECT_TRUE(WaitFor(
        [] {
          return CountProcesses(L"com_test_server.exe") == 0 &&
                 CountProcesses(L"in_process_proxy_stubs_test_server.exe") == 0;
        },
        base::Seconds(30)))
        << "a test server did not end when told to quit: "
        << CountProcesses(L"com_test_server.exe") << " COM test servers, "
        << CountProcesses(L"in_process_proxy_stubs_test_server.exe")
        << " GetVersion servers left";
    ::CloseHandle(quit_);
    ::CloseHandle(die_);
    base::DeleteFile(record_);
  }

  std::wstring ServerCommandLine(const std::wstring& group,
                                 const std::wstring& switches) const {
    return test::ComTestServerCommandLine(L"--system --group=" + group +
                                          L" --case=" + key_ + L" " + switches);
  }
  // The scope's update service served by the in-process proxy/stubs' test
  // server, whose GetVersion answers no version, stalls or dies.
  std::wstring GetVersionServerCommandLine(const std::wstring& switches) const {
    return L"\"" + base::ConvertUTF8ToWide(GET_VERSION_SERVER) +
           L"\" --clsid=" + StringFromGuid(CLSID_UpdaterSystemClass) +
           L" --quit-event=" + Name(L"-quit") + L" " + switches;
  }
  // Lets a server that is to die at its point die.
  void Die() const { ::SetEvent(die_); }
  // What its servers did (their record).
  std::string Installs() const {
    std::string text;
    base::ReadFileContents(record_, &text);
    return text;
  }

 private:
  std::wstring Name(const wchar_t* what) const {
    return L"ComTestServer-" + key_ + what;
  }

  static inline int cases_ = 0;
  const std::wstring key_;
  const HANDLE quit_;
  const HANDLE die_;
  base::FilePath record_;
};

class InstallProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_EQ(CountProcesses(L"updater.exe"), 0) << "an updater runs already";
  }

  void RegisterActive(const ServerCase& servers, const std::wstring& switches) {
    RegisterActiveAs(servers.ServerCommandLine(L"ActiveSystem", switches));
  }

  void RegisterActiveAs(const std::wstring& command_line) {
    registration_.RegisterClass(CLSID_UpdaterSystemClass, command_line);
    for (const IID* iid :
         {&IID_IUpdaterSystem, &IID_IUpdater2System,
          &IID_IUpdaterObserverSystem, &IID_IUpdaterCallbackSystem,
          &IID_IUpdateStateSystem, &IID_ICompleteStatusSystem,
          &IID_IUpdaterAppStatesCallbackSystem, &IID_IUpdaterAppStateSystem}) {
      registration_.RegisterInterface(*iid, L"4");
      // Wine's type-library marshaller cannot carry their string
      // parameters: the test server marshals them through the test
      // proxy/stub DLL, the program through its built-in code.
      if (base::test::IsRunningUnderWine()) {
        registration_.UseTestProxyDll(*iid);
      }
    }
  }

  // Setup writes this version's internal class as its service: in its place
  // the case's internal test server, once setup is done.
  void RegisterInternal(const ServerCase& servers,
                        const std::wstring& switches) {
    const std::wstring key = L"Software\\Classes\\CLSID\\" +
                             StringFromGuid(CLSID_UpdaterInternalSystemClass);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    registration_.RegisterClass(
        CLSID_UpdaterInternalSystemClass,
        servers.ServerCommandLine(L"InternalSystem", switches));
    for (const IID* iid :
         {&IID_IUpdaterInternalSystem, &IID_IUpdaterInternalCallbackSystem}) {
      registration_.RegisterInterface(*iid, L"5");
    }
  }

  // Runs `updater --install` with the tag (none when empty) and waits at
  // most `bound` for it; `while_running` runs meanwhile.
  template <typename WhileRunning>
  Outcome RunInstall(const std::string& tag,
                     base::TimeDelta bound,
                     WhileRunning while_running) {
    std::wstring command_line =
        L"\"" + TestDirectory().Append(L"updater.exe").value() + L"\" " +
        (tag.empty() ? L"--install"
                     : L"\"--install=" + base::ConvertUTF8ToWide(tag) + L"\"") +
        L" --system --silent --test-service-timeout-ms=" +
        std::to_wstring(kLimitMilliseconds);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const base::TimeTicks start = base::TimeTicks::Now();
    // A start that Wine fails with ERROR_INTERNAL_ERROR is tried once more
    // (docs/wine-gaps.md, "Process start").
    const std::wstring shown = command_line;
    if (!transient_start::StartWithRetry(
            L"install_program_unittest", shown.c_str(), [&] {
              return ::CreateProcessW(nullptr, command_line.data(), nullptr,
                                      nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &process);
            })) {
      ADD_FAILURE() << "cannot start the updater: " << ::GetLastError();
      return {};
    }
    ::CloseHandle(process.hThread);
    while_running();
    Outcome outcome;
    const DWORD left = static_cast<DWORD>(std::max<int64_t>(
        0, (start + bound - base::TimeTicks::Now()).InMilliseconds()));
    if (::WaitForSingleObject(process.hProcess, left) == WAIT_OBJECT_0) {
      DWORD exit_code = 0;
      ::GetExitCodeProcess(process.hProcess, &exit_code);
      outcome.exit_code = exit_code;
    } else {
      ADD_FAILURE() << "updater --install still runs after "
                    << bound.InSecondsF() << " s; ended.";
      ::TerminateProcess(process.hProcess, 1);
    }
    outcome.took = base::TimeTicks::Now() - start;
    ::CloseHandle(process.hProcess);
    // Its crash handler ends once its client is gone.
    EXPECT_TRUE(WaitFor([] { return CountProcesses(L"updater.exe") == 0; },
                        base::Seconds(20)))
        << "an updater process still runs after the install ended";
    return outcome;
  }

  Outcome RunInstall(const std::string& tag, base::TimeDelta bound) {
    return RunInstall(tag, bound, [] {});
  }

  // A run through the setup of this version (the active server's version
  // did not do): between setup and activation, which waits for the global
  // preferences that the test holds until then, the case's internal server
  // takes the place of the version's service, and a server that serves
  // takes the active class, as this version's swap does.
  Outcome RunInstallWithSetup(const ServerCase& servers,
                              const std::wstring& internal_switches,
                              base::TimeDelta bound) {
    base::SharedRef<GlobalPrefs> held =
        CreateGlobalPrefs(UpdaterScope::kSystem);
    EXPECT_TRUE(held) << "the global preferences are not free";
    const LogReader log;
    return RunInstall(std::string(), bound, [&] {
      EXPECT_TRUE(WaitFor([&] { return log.Contains("Setup succeeded."); },
                          base::Seconds(60)))
          << "setup did not succeed: " << log.Text();
      RegisterInternal(servers, internal_switches);
      RegisterActive(servers, L"");
      held = nullptr;
    });
  }

  static std::string Tag() {
    return std::string("appguid=") + kAppId + "&appname=Waits";
  }

  static std::string Limit() {
    return std::to_string(kLimitMilliseconds / 1000) + " s.";
  }

  base::win::ComApartmentScope com_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
  // The global preferences that the test holds need a sequence and a pool.
  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor executor_;
  test::ScopedComRegistration registration_;
};

// The server reports once, then stalls or dies: the install is given up at
// the limit counted from that report, with the IPC failure (9) and a cancel
// of the application's installs.
TEST_F(InstallProgramTest, AnInstallThatReportsThenStallsOrDiesEnds) {
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "dies" : "stalls");
    const ServerCase servers;
    RegisterActive(servers, dies ? L"--die=report" : L"--stall=report");
    const LogReader log;
    const Outcome outcome = RunInstall(
        Tag(), base::Milliseconds(kLimitMilliseconds) + kMargin, [&] {
          if (!dies) {
            return;
          }
          // The report has reached the program: now the server
          // dies.
          EXPECT_TRUE(WaitFor(
              [&] {
                return log.Contains("The update service reports on Install");
              },
              base::Seconds(60)));
          servers.Die();
        });
    EXPECT_EQ(outcome.exit_code, 9u);
    EXPECT_TRUE(
        log.Contains("The update service has not reported on Install "
                     "for " +
                     Limit()))
        << log.Text();
    EXPECT_TRUE(log.Contains(std::string("Cancelling the installs of ") +
                             kAppId + "."));
    // A server that stalls hears the cancel; a dead one cannot.
    EXPECT_EQ(
        servers.Installs(),
        std::string("install ") + kAppId + "\n" +
            (dies ? std::string() : "cancel " + std::string(kAppId) + "\n"));
  }
}

// A server that prepares the install for longer than the limit without a
// word is given up and told to cancel; it then does not install.
TEST_F(InstallProgramTest, AServerStillPreparingIsToldToCancel) {
  const ServerCase servers;
  // Long enough past the limit that a loaded machine's start and end of
  // the program do not reach it.
  constexpr base::TimeDelta kPreparation = base::Seconds(25);
  RegisterActive(servers, L"--prepare-ms=" + std::to_wstring(
                              kPreparation.InMilliseconds()));
  const LogReader log;
  const Outcome outcome =
      RunInstall(Tag(), base::Milliseconds(kLimitMilliseconds) + kMargin);
  EXPECT_EQ(outcome.exit_code, 9u);
  EXPECT_LT(outcome.took, kPreparation)
      << "the run waited for the preparation";
  EXPECT_TRUE(log.Contains("The update service did not answer Install within " +
                           Limit()))
      << log.Text();
  EXPECT_TRUE(
      log.Contains(std::string("Cancelling the installs of ") + kAppId + "."));
  // The server ends its preparation after the run.
  EXPECT_TRUE(WaitFor(
      [&] {
        return servers.Installs().find("canceled") != std::string::npos ||
               servers.Installs().find("installed") != std::string::npos;
      },
      kPreparation + base::Seconds(30)))
      << servers.Installs();
  EXPECT_EQ(servers.Installs(), std::string("install ") + kAppId + "\ncancel " +
                                    kAppId + "\ncanceled " + kAppId + "\n");
}

// A live install that reports now and then is waited for, however long it
// takes in all: the limit counts from each report.
TEST_F(InstallProgramTest, AnInstallThatKeepsReportingIsWaitedFor) {
  const ServerCase servers;
  RegisterActive(servers,
                 L"--prepare-ms=500 --reports=8 --report-every-ms=2000");
  const LogReader log;
  const Outcome outcome =
      RunInstall(Tag(), base::Milliseconds(kLimitMilliseconds) + kMargin);
  EXPECT_EQ(outcome.exit_code, 0u) << log.Text();
  EXPECT_GT(outcome.took, base::Seconds(15));
  EXPECT_EQ(servers.Installs(),
            std::string("install ") + kAppId + "\ninstalled " + kAppId + "\n");
  EXPECT_FALSE(log.Contains("Cancelling the installs"));
}

// The active server stalls or dies in GetVersion, or never serves its
// class: the run gives up on it within the limit and sets this version up
// as when no updater answers; the registration then reaches this version's
// server.
TEST_F(InstallProgramTest, AnActiveServerThatFailsGetVersionIsReplaced) {
  const struct {
    bool get_version_server;
    const wchar_t* active;
    const char* line;
    // A server stalled in GetVersion still holds the active class: the
    // registration reaches it, and it refuses (it answers a count).
    DWORD exit_code;
  } cases[] = {
      {true, L"--stall-get-version",
       "The update service did not answer GetVersion within ", 75003},
      {true, L"--die-get-version", nullptr, 0},
      {false, L"--stall=activation",
       "The update service did not answer GetVersion within ", 0},
      {false, L"--die=activation", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ConvertWideToUTF8(c.active));
    const ServerCase servers;
    if (c.get_version_server) {
      RegisterActiveAs(servers.GetVersionServerCommandLine(c.active));
    } else {
      RegisterActive(servers, c.active);
    }
    servers.Die();
    const LogReader log;
    const Outcome outcome = RunInstallWithSetup(
        servers, L"", base::Milliseconds(kLimitMilliseconds) + kMargin);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << log.Text();
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line + Limit())) << log.Text();
    }
    if (c.exit_code == 0) {
      // The registration's activation is served at its first try. The
      // activation of a GetVersion that the run gave up goes on in COM and
      // may reach the serving server first: that server must not end when
      // that client lets go, as the registration's activation reaches it.
      const std::string text = log.Text();
      const size_t registration = text.find("] RegisterApp");
      EXPECT_NE(registration, std::string::npos) << text;
      if (registration != std::string::npos) {
        EXPECT_EQ(text.find("::CoCreateInstance failed: " +
                                base::ConvertWideToUTF8(
                                    StringFromGuid(CLSID_UpdaterSystemClass)),
                            registration),
                  std::string::npos)
            << text;
      }
    }
    // The install said hello to this version's internal server.
    EXPECT_EQ(servers.Installs(), "hello\n");
  }
}

// The new version's internal server stalls or dies in Hello, or never
// serves its class: the run goes on at the limit as if it had answered,
// and the registration, which this version's server answers, decides.
TEST_F(InstallProgramTest, ANewServerThatFailsHelloDoesNotHoldTheRun) {
  const struct {
    const wchar_t* internal;
    // Whether the wait ends at the limit (a dead server's call may fail at
    // once instead).
    bool times_out;
    // What the internal servers record: one that dies before its answer
    // leaves is asked again; one that never serves hears nothing.
    bool hears_hello;
  } cases[] = {
      {L"--stall=hello", true, true},
      {L"--die=hello", false, true},
      {L"--stall=activation", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ConvertWideToUTF8(c.internal));
    // An active server that dies in GetVersion: this version is set up.
    const ServerCase servers;
    RegisterActiveAs(servers.GetVersionServerCommandLine(L"--die-get-version"));
    servers.Die();
    const LogReader log;
    const Outcome outcome = RunInstallWithSetup(
        servers, c.internal, base::Milliseconds(kLimitMilliseconds) + kMargin);
    EXPECT_EQ(outcome.exit_code, 0u) << log.Text();
    EXPECT_EQ(servers.Installs().starts_with("hello\n"), c.hears_hello)
        << servers.Installs();
    if (c.times_out) {
      EXPECT_TRUE(log.Contains(
          "The internal service did not answer Hello within " + Limit()))
          << log.Text();
    }
  }
}

}  // namespace
}  // namespace updater
