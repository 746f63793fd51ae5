#include "brisel/updater/app/app_server_win.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/launch_with_retry.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/test/scoped_test_process.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/uninstall.h"
#include "brisel/windows_services/service_program/test_service_start.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr wchar_t kInteractiveSid[] = L"S-1-5-4";

using test::BuiltProgram;

// The INTERACTIVE entries of the ClientStateMedium key: their masks and
// flags; none when the key does not open.
std::vector<std::pair<ACCESS_MASK, BYTE>> InteractiveEntries() {
  std::vector<std::pair<ACCESS_MASK, BYTE>> entries;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientStateMediumKey, 0,
                      READ_CONTROL | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return entries;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS &&
      dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace) ||
          static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        continue;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid = nullptr;
      if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
        if (std::wstring(sid) == kInteractiveSid) {
          entries.emplace_back(allowed->Mask, allowed->Header.AceFlags);
        }
        ::LocalFree(sid);
      }
    }
  }
  if (descriptor) {
    ::LocalFree(descriptor);
  }
  ::RegCloseKey(key);
  return entries;
}

bool ClientStateMediumExists() {
  base::win::RegistryKey key;
  return key.Open(HKEY_LOCAL_MACHINE, kClientStateMediumKey,
                  KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS;
}

void DeleteClientStateMedium() {
  ::RegDeleteKeyExW(
      HKEY_LOCAL_MACHINE,
      std::wstring(kClientStateMediumKey)
          .substr(0, std::wstring(kClientStateMediumKey).size() - 1)
          .c_str(),
      KEY_WOW64_32KEY, 0);
}

TEST(AppServerWinTest, GroupNameIsKindThenScope) {
  EXPECT_EQ(GetComServerGroupName(UpdaterScope::kSystem, false),
            L"ActiveSystem");
  EXPECT_EQ(GetComServerGroupName(UpdaterScope::kUser, false), L"ActiveUser");
  EXPECT_EQ(GetComServerGroupName(UpdaterScope::kSystem, true),
            L"InternalSystem");
  EXPECT_EQ(GetComServerGroupName(UpdaterScope::kUser, true), L"InternalUser");
}

// The entry goes on the subkeys alone (inherit-only), with read and write
// access, and a second activation finds it and adds none.
TEST(AppServerWinTest, ClientStateMediumGetsOneInheritOnlyInteractiveEntry) {
  const bool existed = ClientStateMediumExists();
  const size_t before = InteractiveEntries().size();
  ASSERT_LE(before, 1u);
  ASSERT_TRUE(CreateClientStateMedium());
  ASSERT_TRUE(CreateClientStateMedium());
  const auto entries = InteractiveEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first & 0x2001Fu, 0x2001Fu);
  EXPECT_EQ(entries[0].second & ~INHERITED_ACE,
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE);
  if (!existed) {
    DeleteClientStateMedium();
  }
}

// A server left behind holds the scope's preferences lock for the next run.
using ServerProcess = test::ScopedTestProcess;

// The server is made once per process, with the thread that makes it as
// its main sequence: these run in a child process of their own.
TEST(AppServerWinTest, RpcTasksRaiseTheModuleCountWhileTheyRun) {
  EXPECT_EQ(base::test::RunTestInChild(
                L"AppServerWinChildTest.DISABLED_RpcTasksRaiseTheModuleCount"),
            base::test::kChildTestPassed);
}

TEST(AppServerWinChildTest, DISABLED_RpcTasksRaiseTheModuleCount) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool thread_pool;
  EXPECT_EQ(AppServerWin::GetIfExists(), nullptr);
  AppServerWin& server = AppServerWin::Get();
  EXPECT_EQ(AppServerWin::GetIfExists(), &server);
  ComServerModule& module = ComServerModule::Get();
  ASSERT_EQ(module.GetObjectCount(), 0u);

  // Work on another sequence is a server task from before it runs until
  // its completion closure has run, wherever that is.
  base::OnceClosure completion;
  {
    base::RunLoop loop;
    PostRpcTaskOnTaskRunner(
        base::CreateSequenceTaskRunner(base::TaskAttributes()),
        base::BindOnce(
            [](base::OnceClosure* out,
               base::SharedRef<base::SequenceTaskRunner> main,
               base::OnceClosure quit, base::OnceClosure done) {
              *out = std::move(done);
              main->PostTask(FROM_HERE, std::move(quit));
            },
            &completion, base::CurrentSequencedTaskRunner(),
            loop.MakeQuitCallback()));
    loop.Run();
  }
  ASSERT_TRUE(completion);
  EXPECT_EQ(module.GetObjectCount(), 1u);

  // A task on the main sequence is counted while it runs.
  {
    const ULONG before = module.GetObjectCount();
    ULONG during = 0;
    base::RunLoop loop;
    PostRpcTaskToServer(base::BindOnce(
        [](ULONG* during, ComServerModule* module, base::OnceClosure quit) {
          *during = module->GetObjectCount();
          std::move(quit).Run();
        },
        &during, &module, loop.MakeQuitCallback()));
    loop.Run();
    EXPECT_EQ(during, before + 1);
  }
  // Its end is a server task's end: the count stays raised for the
  // keep-alive after the task, not only while it runs.
  const ULONG held = module.GetObjectCount();
  std::move(completion).Run();
  {
    base::RunLoop loop;
    loop.QuitWhenIdle();
    loop.Run();
  }
  EXPECT_EQ(module.GetObjectCount(), held);
  base::test::ExitFromChildTest();
}

// The real program, started as the system starts it. Each run begins and
// ends without an updater in the scope: no active version, no registration.
class ServerProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    client_state_medium_existed_ = ClientStateMediumExists();
    for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
      Clean(scope);
    }
  }
  void TearDown() override {
    for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
      Clean(scope);
    }
    if (!client_state_medium_existed_) {
      DeleteClientStateMedium();
    }
  }

  static void Clean(UpdaterScope scope) {
    UninstallUpdater(scope);
    if (std::optional<base::FilePath> dir = GetInstallDirectory(scope)) {
      base::DeleteFile(dir->Append(L"prefs.json"));
    }
    if (std::optional<base::FilePath> dir =
            GetVersionedInstallDirectory(scope)) {
      base::DeletePathRecursively(*dir);
    }
  }

  static base::Process Start(const std::wstring& command) {
    return base::test::LaunchChild(L"app_server_win_unittest", command,
                                   base::ProcessLaunchOptions());
  }

  // The server of the scope, started unelevated in the user scope (which
  // refuses an elevated administrator).
  static base::Process StartServer(UpdaterScope scope) {
    base::CommandLine server(BuiltProgram(UPDATER_EXE));
    server.AppendSwitch("server");
    if (scope == UpdaterScope::kSystem) {
      server.AppendSwitch("system");
      return Start(server.ToString());
    }
    return Start(base::CommandLine(BuiltProgram(RUN_NON_ELEVATED)).ToString() +
                 L" " + server.ToString());
  }

  static std::optional<int> WaitForExit(const base::Process& process) {
    int exit_code = -1;
    if (!process.WaitForExitWithTimeout(base::Minutes(4), &exit_code)) {
      return std::nullopt;
    }
    return exit_code;
  }

  // GetVersion over the scope's update-service pipe, from a client process.
  std::string AskVersion(UpdaterScope scope) {
    const base::FilePath out = temp_dir_.GetPath().Append(
        scope == UpdaterScope::kSystem ? L"system.txt" : L"user.txt");
    base::DeleteFile(out);
    base::CommandLine client(BuiltProgram(STUB_TEST_CLIENT));
    client.AppendArg("version");
    client.AppendArg(scope == UpdaterScope::kSystem ? "system" : "user");
    client.AppendArg(base::ConvertWideToUTF8(out.value()));
    base::Process process = Start(client.ToString());
    const std::optional<int> exit_code = WaitForExit(process);
    if (exit_code != 0) {
      return "client ended with " +
             (exit_code ? std::to_string(*exit_code) : "nothing");
    }
    std::string text;
    base::ReadFileContents(out, &text);
    return text;
  }

  static std::wstring ReadUpdaterClientState(UpdaterScope scope,
                                             const wchar_t* name) {
    base::win::RegistryKey key;
    std::wstring value;
    if (key.Open(ScopeToRegistryRoot(scope), GetUpdaterClientStateKey().c_str(),
                 KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
      key.ReadValue(name, &value);
    }
    return value;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  bool client_state_medium_existed_ = false;
};

// A first start swaps itself in, serves the update service over its pipe,
// and ends with 0 once the call's keep-alive has passed, long before the
// idle check; a second start finds itself active and does the same.
TEST_F(ServerProgramTest, FirstStartSwapsServesAndEndsAfterTheLastTask) {
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool system = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(system ? "system" : "user");
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      ServerProcess server(StartServer(scope));
      ASSERT_TRUE(server.get().IsValid());
      EXPECT_EQ(AskVersion(scope),
                std::string("GetVersion ") + kUpdaterVersion + "\n");
      EXPECT_EQ(WaitForExit(server.get()), 0);
    }

    base::SharedRef<GlobalPrefs> prefs = CreateGlobalPrefsInternal(
        scope, [](UpdaterScope) { return false; }, base::Seconds(30));
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->GetActiveVersion(), kUpdaterVersion);
    EXPECT_FALSE(prefs->GetSwapping());
    prefs.reset();

    const std::optional<base::FilePath> versioned =
        GetVersionedInstallDirectory(scope);
    ASSERT_TRUE(versioned);
    EXPECT_EQ(ReadUpdaterClientState(scope, L"UninstallString"),
              versioned->Append(GetUpdaterExeName()).value());
    EXPECT_EQ(ReadUpdaterClientState(scope, L"UninstallArguments"),
              system ? L"--uninstall --system" : L"--uninstall");
    if (system) {
      EXPECT_EQ(InteractiveEntries().size(), 1u);
    }
    Clean(scope);
  }
}

// A client's activation of the system scope's classes reaches the running
// server; the object holds the server past its last task's keep-alive, and
// releasing it ends the server with 0 (long before the idle check).
TEST_F(ServerProgramTest, SystemClassObjectHoldsTheServerUntilReleased) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  struct Case {
    const char* kind;
    bool internal;
  } const cases[] = {{"active", false}, {"internal", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    base::CommandLine command_line(BuiltProgram(UPDATER_EXE));
    command_line.AppendSwitch("server");
    command_line.AppendSwitch("system");
    if (c.internal) {
      // Only a version that is active serves its internal service's full
      // form; the first start makes it active.
      ServerProcess first(StartServer(UpdaterScope::kSystem));
      EXPECT_EQ(AskVersion(UpdaterScope::kSystem),
                std::string("GetVersion ") + kUpdaterVersion + "\n");
      EXPECT_EQ(WaitForExit(first.get()), 0);
      command_line.AppendSwitchUTF8("service", "update-internal");
      // Setup registers the internal classes (the activation registers the
      // active ones); their service is this version's executable.
      installer::WorkItemList list;
      AppendComServiceRegistration(
          GetVersionedInstallDirectory(UpdaterScope::kSystem)
              ->Append(GetUpdaterExeName()),
          /*is_internal=*/true, &list);
      ASSERT_TRUE(installer::ExecuteWorkItem(&list));
    }
    ServerProcess server(Start(command_line.ToString()));
    ASSERT_TRUE(server.get().IsValid());
    if (!c.internal) {
      // Serving: its pipe answers, and its class objects are registered.
      EXPECT_EQ(AskVersion(UpdaterScope::kSystem),
                std::string("GetVersion ") + kUpdaterVersion + "\n");
    }
    const CLSID clsid = c.internal
                            ? GetInternalServerClasses(UpdaterScope::kSystem)[0]
                            : GetActiveServerClasses(UpdaterScope::kSystem)[0];
    // The class object is registered once the server has chosen its role;
    // until then activation does not find it. Activated as CoCreateInstance
    // does, but with the class factory released later: under Wine its
    // release right after CreateInstance can leave the server's RPC waiting
    // until the server ends.
    IUnknown* object = nullptr;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 600 && FAILED(hr); ++attempt) {
      hr = test::ActivateLocalServer(clsid, IID_IUnknown,
                                     reinterpret_cast<void**>(&object));
      if (FAILED(hr)) {
        ::Sleep(100);
      }
    }
    ASSERT_HRESULT_SUCCEEDED(hr);
    if (!c.internal) {
      // The program serves the maker's class beside its own (its creator is
      // installed at start-up; without it activation answers
      // CLASS_E_CLASSNOTAVAILABLE).
      IUnknown* maker = nullptr;
      EXPECT_HRESULT_SUCCEEDED(test::ActivateLocalServer(
          GetActiveServerClasses(UpdaterScope::kSystem).back(), IID_IUnknown,
          reinterpret_cast<void**>(&maker)));
      if (maker) {
        maker->Release();
      }
    }
    // Held past the keep-alive of any task (10 seconds): still serving.
    int exit_code = -1;
    EXPECT_FALSE(
        server.get().WaitForExitWithTimeout(base::Seconds(15), &exit_code))
        << exit_code;
    object->Release();
    EXPECT_EQ(WaitForExit(server.get()), 0);
    Clean(UpdaterScope::kSystem);
  }
}

// The `windows-service` mode as the Service Control Manager runs it.
class WindowsServiceTest : public ServerProgramTest {
 protected:
  void SetUp() override {
    ServerProgramTest::SetUp();
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_) << ::GetLastError();
  }
  void TearDown() override {
    if (service_) {
      SERVICE_STATUS status = {};
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(SERVICE_STOPPED);
      EXPECT_TRUE(::DeleteService(service_));
      ::CloseServiceHandle(service_);
    }
    if (manager_) {
      ::CloseServiceHandle(manager_);
    }
    ServerProgramTest::TearDown();
  }

  void CreateTestService(const std::wstring& switches) {
    base::CommandLine command_line(BuiltProgram(UPDATER_EXE));
    const std::wstring binary =
        command_line.ToString() + L" --system --windows-service" + switches;
    const std::wstring name =
        L"QuorviaUpdaterServiceTest" +
        base::ConvertUTF8ToWide(base::GenerateRandomUuidString());
    service_ = ::CreateServiceW(
        manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service_) << ::GetLastError();
  }

  // A run that ends at once may have reported its stop before Wine's
  // manager looks (test_service_start.h).
  bool Start(const std::vector<std::wstring>& parameters) {
    return windows_services::test::StartServiceForTest(service_, parameters);
  }

  // Polls the manager's view of the service, for at most four minutes.
  SERVICE_STATUS WaitForState(DWORD state) {
    SERVICE_STATUS status = {};
    for (int i = 0; i < 2400; ++i) {
      if (!::QueryServiceStatus(service_, &status) ||
          status.dwCurrentState == state) {
        break;
      }
      ::Sleep(100);
    }
    return status;
  }

  std::string SystemLog() {
    std::string text;
    if (std::optional<base::FilePath> log =
            GetLogFilePath(UpdaterScope::kSystem)) {
      base::ReadFileContents(*log, &text);
    }
    return text;
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(WindowsServiceTest, WithoutServiceSwitchesEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(CreateTestService(L""));
  ASSERT_TRUE(Start({})) << ::GetLastError();
  const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

TEST_F(WindowsServiceTest, InternalServiceStartsASystemWakeAndEnds) {
  ASSERT_NO_FATAL_FAILURE(CreateTestService(L" --service=update-internal"));
  const size_t log_before = SystemLog().size();
  ASSERT_TRUE(Start({})) << ::GetLastError();
  const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  const std::string log = SystemLog();
  ASSERT_GE(log.size(), log_before);
  const std::string added = log.substr(log_before);
  const size_t line = added.find("Launching Wake command: ");
  ASSERT_NE(line, std::string::npos) << added;
  const std::string wake = added.substr(line, added.find('\n', line) - line);
  EXPECT_NE(wake.find("--wake --system"), std::string::npos) << wake;
}

// With the COM service parameter the whole server runs inside the service:
// it serves the update service and stops, with 0, after its last task.
TEST_F(WindowsServiceTest, ComServiceRunsTheServerUntilItsLastTaskEnds) {
  ASSERT_NO_FATAL_FAILURE(CreateTestService(L""));
  ASSERT_TRUE(Start({L"--com-service"})) << ::GetLastError();
  EXPECT_EQ(AskVersion(UpdaterScope::kSystem),
            std::string("GetVersion ") + kUpdaterVersion + "\n");
  const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

// A stop request takes the server's own way out: stop pending, then
// stopped with 0.
TEST_F(WindowsServiceTest, StopRequestEndsTheServerWithZero) {
  ASSERT_NO_FATAL_FAILURE(CreateTestService(L""));
  ASSERT_TRUE(Start({L"--com-service"})) << ::GetLastError();
  // Serving: its pipe answers.
  EXPECT_EQ(AskVersion(UpdaterScope::kSystem),
            std::string("GetVersion ") + kUpdaterVersion + "\n");
  SERVICE_STATUS status = {};
  if (::ControlService(service_, SERVICE_CONTROL_STOP, &status)) {
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
                status.dwCurrentState == SERVICE_STOPPED)
        << status.dwCurrentState;
  } else {
    // The keep-alive may have ended the run first.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  }
  status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

}  // namespace
}  // namespace updater
