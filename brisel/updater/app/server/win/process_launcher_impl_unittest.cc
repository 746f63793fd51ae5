// The process launcher in process, over system-scope commands registered
// for a unique application in the real HKLM, with programs in a unique
// directory under Program Files. The caller is this process.
#include "brisel/updater/app/server/win/process_launcher_impl.h"

#include <windows.h>

#include <wrl/client.h>

#include <string>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/transient_start.h"
#include "base/test/wine.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

class ProcessLauncherImplTest : public ::testing::Test {
 protected:
  ProcessLauncherImplTest() : stand_(/*redirect_registry=*/false) {}

  void SetUp() override {
    baseline_objects_ = ComServerModule::Get().GetObjectCount();
    ASSERT_NO_FATAL_FAILURE(stand_.SetUp());
    app_id_ = stand_.env().NewAppId();
    base::FilePath program_files;
    ASSERT_TRUE(base::PathRegistry::Get(base::ProgramFiles, &program_files));
    program_dir_ =
        program_files.AppendUTF8("ProcessLauncherTest" + test::NewBracedGuid());
    ASSERT_TRUE(base::CreateDirectory(program_dir_));
    program_ = program_dir_.Append(L"child.exe");
    ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), program_));
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CreateComObject<ProcessLauncherImpl>(&unknown), S_OK);
    ASSERT_EQ(unknown.As(&launcher_), S_OK);
  }

  void TearDown() override {
    launcher_.Reset();
    // The commands' completion tasks have ended before the programs go.
    EXPECT_TRUE(stand_.env().RunUntil([&] {
      return ComServerModule::Get().GetObjectCount() == baseline_objects_;
    }));
    EXPECT_TRUE(base::DeletePathRecursively(program_dir_));
  }

  void WriteCommand(const wchar_t* command_id, const std::wstring& arguments) {
    test::WriteString(HKEY_LOCAL_MACHINE,
                      GetAppCommandKey(app_id(), command_id), L"CommandLine",
                      L"\"" + program_.value() + L"\" " + arguments);
  }

  std::wstring app_id() const { return base::ConvertUTF8ToWide(app_id_); }

  // Starts the program with `arguments`, hidden; a start that Wine fails
  // with ERROR_INTERNAL_ERROR is tried once more (see docs/wine-gaps.md,
  // "Process start").
  void StartProgram(const std::wstring& arguments, PROCESS_INFORMATION* info) {
    std::wstring line = L"\"" + program_.value() + L"\" " + arguments;
    const std::wstring shown = line;
    STARTUPINFOW startup = {sizeof(startup)};
    const BOOL started = transient_start::StartWithRetry(
        L"process_launcher_impl_unittest", shown.c_str(), [&] {
          return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                  info);
        });
    const DWORD error = ::GetLastError();
    ASSERT_TRUE(started) << "cannot start " << shown << ": error " << error;
  }

  // Where the child counts its starts.
  std::wstring CountKey() const {
    return GetAppClientsKey(app_id_) + L"\\Count";
  }
  DWORD Starts() const {
    return test::ReadDword32(HKEY_LOCAL_MACHINE, CountKey(), L"TestStarts")
        .value_or(0);
  }

  test::LegacyServerEnvironment stand_;
  ULONG baseline_objects_ = 0;
  std::string app_id_;
  base::FilePath program_dir_;
  base::FilePath program_;
  ComPtr<IProcessLauncher2> launcher_;
};

// Runs command "run" through `launcher` for this process and answers the
// exit code read through the handle it returned; -1 when that failed.
int64_t RunAndReadExitCode(IProcessLauncher* launcher,
                           const std::wstring& app_id) {
  ULONG_PTR handle_value = 0;
  const HRESULT hr = launcher->LaunchCmdElevated(
      app_id.c_str(), L"run", ::GetCurrentProcessId(), &handle_value);
  EXPECT_EQ(hr, S_OK);
  base::win::ScopedHandle process(reinterpret_cast<HANDLE>(handle_value));
  DWORD exit_code = 0;
  if (FAILED(hr) || !process.IsValid() ||
      ::WaitForSingleObject(process.Get(), 60 * 1000) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.Get(), &exit_code)) {
    return -1;
  }
  return exit_code;
}

TEST_F(ProcessLauncherImplTest, TheCallerWaitsOnTheHandleAndReadsTheExitCode) {
  WriteCommand(L"run", L"--exit=5");
  EXPECT_EQ(RunAndReadExitCode(launcher_.Get(), app_id()), 5);
}

TEST_F(ProcessLauncherImplTest, TheHandleCannotEndTheProcess) {
  SKIP_UNDER_WINE(
      "Handle rights are not enforced: TerminateProcess succeeds through a "
      "handle without PROCESS_TERMINATE.");
  base::win::ScopedHandle release;
  const std::wstring event =
      base::ConvertUTF8ToWide("ProcessLauncherTest" + test::NewBracedGuid());
  release.Set(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
  WriteCommand(L"wait", L"--wait-event=" + event);
  ULONG_PTR handle_value = 0;
  ASSERT_EQ(
      launcher_->LaunchCmdElevated(app_id().c_str(), L"wait",
                                   ::GetCurrentProcessId(), &handle_value),
      S_OK);
  base::win::ScopedHandle process(reinterpret_cast<HANDLE>(handle_value));
  EXPECT_FALSE(::TerminateProcess(process.Get(), 1));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ::SetEvent(release.Get());
  EXPECT_EQ(::WaitForSingleObject(process.Get(), 60 * 1000), WAIT_OBJECT_0);
}

// Each of these starts nothing.
TEST_F(ProcessLauncherImplTest, RefusalsStartNothing) {
  const std::wstring count =
      L"--hive=HKLM --key=" + CountKey() + L" --count-starts";
  WriteCommand(L"count", count);
  WriteCommand(L"placeholder", count + L" --stdout=%1");

  struct Case {
    const char* name;
    const wchar_t* app;
    const wchar_t* command;
    DWORD caller;
    bool with_output;
    HRESULT expected;
  };
  const std::wstring id = app_id();
  const DWORD self = ::GetCurrentProcessId();
  const Case cases[] = {
      {"invalid app id", L"a/b", L"count", self, true, E_INVALIDARG},
      {"null app id", nullptr, L"count", self, true, E_INVALIDARG},
      {"empty command id", id.c_str(), L"", self, true, E_INVALIDARG},
      {"null output", id.c_str(), L"count", self, false, E_INVALIDARG},
      // No command key and no legacy command: refused as invalid.
      {"unregistered command", id.c_str(), L"absent", self, true, E_INVALIDARG},
      {"placeholder without a value", id.c_str(), L"placeholder", self, true,
       E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG_PTR handle = 0;
    const HRESULT hr = launcher_->LaunchCmdElevated(
        c.app, c.command, c.caller, c.with_output ? &handle : nullptr);
    EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(stand_.env().RunUntil([&] {
      return ComServerModule::Get().GetObjectCount() == baseline_objects_ + 1;
    }));
    EXPECT_EQ(Starts(), 0u);
  }
  ASSERT_TRUE(stand_.env().RunUntil([&] {
    return ComServerModule::Get().GetObjectCount() == baseline_objects_ + 1;
  }));
  EXPECT_EQ(Starts(), 0u);

  // The same command starts when asked properly.
  ULONG_PTR handle_value = 0;
  ASSERT_EQ(
      launcher_->LaunchCmdElevated(id.c_str(), L"count", self, &handle_value),
      S_OK);
  base::win::ScopedHandle process(reinterpret_cast<HANDLE>(handle_value));
  ASSERT_EQ(::WaitForSingleObject(process.Get(), 60 * 1000), WAIT_OBJECT_0);
  EXPECT_EQ(Starts(), 1u);
}

TEST_F(ProcessLauncherImplTest, AnEndedCallerStartsNothing) {
  WriteCommand(L"count",
               L"--hive=HKLM --key=" + CountKey() + L" --count-starts");
  // A caller that has ended.
  PROCESS_INFORMATION ended = {};
  ASSERT_NO_FATAL_FAILURE(StartProgram(L"--exit=0", &ended));
  ::WaitForSingleObject(ended.hProcess, 60 * 1000);
  ::CloseHandle(ended.hThread);
  ::CloseHandle(ended.hProcess);

  // Not the calling process, which this one is for a call in process.
  ULONG_PTR handle = 0;
  EXPECT_EQ(launcher_->LaunchCmdElevated(app_id().c_str(), L"count",
                                         ended.dwProcessId, &handle),
            E_ACCESSDENIED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(ProcessLauncherImplTest, UnimplementedMembersAndInterfaces) {
  EXPECT_EQ(launcher_->LaunchCmdLine(L"cmd.exe"), E_NOTIMPL);
  EXPECT_EQ(launcher_->LaunchBrowser(1, L"https://example.com"), E_NOTIMPL);
  ULONG pid = 7;
  ULONG_PTR handle = 9, out = 11;
  EXPECT_EQ(launcher_->LaunchCmdLineEx(L"cmd.exe", &pid, &handle, &out),
            E_NOTIMPL);
  EXPECT_EQ(pid, 7u);
  EXPECT_EQ(handle, 9u);
  EXPECT_EQ(out, 11u);

  const struct {
    const IID* iid;
    bool answered;
  } cases[] = {
      {&IID_IUnknown, true},
      {&IID_IProcessLauncher, true},
      {&IID_IProcessLauncherSystem, true},
      {&IID_IProcessLauncher2, true},
      {&IID_IProcessLauncher2System, true},
      {&IID_IDispatch, false},
      {&IID_IAppCommandWeb, false},
  };
  for (const auto& c : cases) {
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(launcher_->QueryInterface(*c.iid, &face),
              c.answered ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(face != nullptr, c.answered);
    if (face) {
      static_cast<IUnknown*>(face)->Release();
    }
  }
  ComPtr<IProcessLauncher2System> system;
  ASSERT_EQ(launcher_.As(&system), S_OK);
  EXPECT_EQ(system->LaunchCmdLine(nullptr), E_NOTIMPL);
}

// The launcher of the system-scope server that COM starts from the
// fixture's registration, called through the marshaller by this process:
// the handle it returns was made for this process by the server.
class ProcessLauncherComServerTest : public ProcessLauncherImplTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProcessLauncherImplTest::SetUp());
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    const std::wstring switches =
        L"--system --group=ActiveSystem --stopped-event=" + stopped_.name() +
        L" --quit-event=" + quit_.name();
    // The server's log, at verbose level 2, for a case that fails. Wine
    // reads at most MAX_PATH characters of the server's command line, so
    // the log's path is short, and left out where the line would not fit.
    static int logs = 0;
    server_log_ =
        base::FilePath(L"C:\\l" + std::to_wstring(++logs % 10) + L".log");
    base::DeleteFile(server_log_);
    std::wstring command_line = test::ComTestServerCommandLine(
        switches + L" --v=2 --log-file=" + server_log_.value());
    if (command_line.size() >= MAX_PATH) {
      command_line = test::ComTestServerCommandLine(switches);
    }
    registration_.RegisterClass(CLSID_ProcessLauncherClass, command_line);
    for (const IID* iid :
         {&IID_IProcessLauncher, &IID_IProcessLauncherSystem,
          &IID_IProcessLauncher2, &IID_IProcessLauncher2System}) {
      registration_.RegisterInterface(*iid, L"6");
      // Wine's type-library marshaller cannot carry their LPCWSTR
      // parameters.
      if (base::test::IsRunningUnderWine()) {
        registration_.UseTestProxyDll(*iid);
      }
    }
    ASSERT_EQ(test::ActivateLocalServer(CLSID_ProcessLauncherClass,
                                        IID_PPV_ARGS(&remote_launcher_)),
              S_OK);
  }

  void TearDown() override {
    // The server stops by itself once the client and the commands'
    // completion tasks are gone; the release comes a while after the
    // case's last call (ReleaseLater).
    test::ReleaseLater(remote_launcher_.Detach());
    EXPECT_TRUE(stopped_.Wait());
    if (!stopped_.IsSet()) {
      quit_.Set();
      stopped_.Wait();
    }
    ::CoUninitialize();
    std::string log;
    if (HasFailure() && base::ReadFileContents(server_log_, &log)) {
      ADD_FAILURE() << "The server's log:\n" << log;
    }
    base::DeleteFile(server_log_);
    ProcessLauncherImplTest::TearDown();
  }

  test::NamedEvent stopped_{L"launcher-stopped"};
  test::NamedEvent quit_{L"launcher-quit"};
  test::ScopedComRegistration registration_;
  base::FilePath server_log_;
  ComPtr<IProcessLauncher> remote_launcher_;
};

TEST_F(ProcessLauncherComServerTest, TheCallerWaitsOnTheHandleItWasGiven) {
  WriteCommand(L"run", L"--exit=7");
  EXPECT_EQ(RunAndReadExitCode(remote_launcher_.Get(), app_id()), 7);

  // Refusals come back through the marshaller too, as themselves: a fault
  // in the server (an access violation answers 0x800703E6) is no refusal.
  ULONG_PTR none = 0;
  EXPECT_EQ(remote_launcher_->LaunchCmdElevated(app_id().c_str(), L"absent",
                                                ::GetCurrentProcessId(), &none),
            E_INVALIDARG);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(remote_launcher_->LaunchCmdLine(L"cmd.exe"), E_NOTIMPL);
  // No IDispatch: the object is reached through its table only.
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(remote_launcher_.As(&dispatch), E_NOINTERFACE);
  ComPtr<IProcessLauncher2System> second;
  EXPECT_EQ(remote_launcher_.As(&second), S_OK);
}

// The handle goes to the calling process alone: a caller that names
// another process is refused and nothing starts.
TEST_F(ProcessLauncherComServerTest, AnotherProcessThanTheCallerIsRefused) {
  WriteCommand(L"count",
               L"--hive=HKLM --key=" + CountKey() + L" --count-starts");
  const std::wstring event =
      base::ConvertUTF8ToWide("ProcessLauncherTest" + test::NewBracedGuid());
  base::win::ScopedHandle release(
      ::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
  PROCESS_INFORMATION other = {};
  ASSERT_NO_FATAL_FAILURE(StartProgram(L"--wait-event=" + event, &other));
  base::win::ScopedHandle other_process(other.hProcess);
  ::CloseHandle(other.hThread);

  for (const DWORD named :
       {static_cast<DWORD>(other.dwProcessId), static_cast<DWORD>(0)}) {
    SCOPED_TRACE(named);
    ULONG_PTR handle = 0;
    EXPECT_EQ(remote_launcher_->LaunchCmdElevated(app_id().c_str(), L"count",
                                                  named, &handle),
              E_ACCESSDENIED);
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_EQ(Starts(), 0u);
  ::SetEvent(release.Get());
  EXPECT_EQ(::WaitForSingleObject(other_process.Get(), 60 * 1000),
            WAIT_OBJECT_0);

  // Its own id is served.
  ULONG_PTR handle_value = 0;
  ASSERT_EQ(
      remote_launcher_->LaunchCmdElevated(
          app_id().c_str(), L"count", ::GetCurrentProcessId(), &handle_value),
      S_OK);
  base::win::ScopedHandle process(reinterpret_cast<HANDLE>(handle_value));
  ASSERT_EQ(::WaitForSingleObject(process.Get(), 60 * 1000), WAIT_OBJECT_0);
  EXPECT_EQ(Starts(), 1u);
}

}  // namespace
}  // namespace updater
