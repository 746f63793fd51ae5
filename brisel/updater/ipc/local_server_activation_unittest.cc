#include "brisel/updater/ipc/local_server_activation.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

std::wstring BuiltProgram(const char* path) {
  std::wstring windows_path = base::ConvertUTF8ToWide(path);
  std::replace(windows_path.begin(), windows_path.end(), L'/', L'\\');
  return windows_path;
}

std::wstring BesideTest(const wchar_t* name) {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

std::wstring Quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

// A class id of its own for every case, so a server of an earlier case that
// is still going away never serves it.
CLSID NewClass() {
  CLSID clsid = {};
  EXPECT_EQ(::CoCreateGuid(&clsid), S_OK);
  return clsid;
}

std::wstring ClassKey(const CLSID& clsid) {
  return L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
}

class LocalServerActivationTest : public testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    log_ = temp_dir_.GetPath().Append(L"server.log").value();
  }

  void TearDown() override {
    for (const auto& [root, key] : keys_) {
      base::win::RegistryKey parent(root, L"Software\\Classes", KEY_ALL_ACCESS);
      parent.DeleteKey(key.c_str(), true);
    }
    if (!service_name_.empty())
      DeleteService();
    ::CoUninitialize();
  }

  void WriteKey(HKEY root,
                const std::wstring& path,
                const wchar_t* name,
                const std::wstring& value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(root, path.c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueString(name, value), ERROR_SUCCESS);
    // The top key below Software\Classes, removed at the end.
    const std::wstring below =
        path.substr(std::wstring(L"Software\\Classes\\").size());
    const std::wstring top =
        below.substr(0, below.find(L'\\', below.find(L'\\') + 1));
    keys_.emplace_back(root, top);
  }

  // The test server's command line for `clsid`, with its extra words.
  std::wstring ServerLine(const CLSID& clsid, const std::wstring& extra = L"") {
    return Quoted(BesideTest(L"activation_test_server.exe")) + L" " +
           Quoted(log_) + L" " + StringFromGuid(clsid) + extra;
  }

  // The client program, started without elevation in the user scope (every
  // process under Wine starts elevated); its exit code.
  std::optional<DWORD> RunClient(const CLSID& clsid,
                                 const char* scope,
                                 int timeout_ms = 0,
                                 int threads = 1) {
    std::wstring line = Quoted(BesideTest(L"activation_test_client.exe")) +
                        L" " + StringFromGuid(clsid) + L" " +
                        base::ConvertUTF8ToWide(scope);
    if (timeout_ms > 0 || threads > 1)
      line += L" " + std::to_wstring(timeout_ms);
    if (threads > 1)
      line += L" " + std::to_wstring(threads);
    if (std::string(scope) == "user")
      line = Quoted(BuiltProgram(RUN_NON_ELEVATED)) + L" " + line;
    // Through the start retry: under Wine a start now and then fails
    // (ERROR_INTERNAL_ERROR) and works when tried again. Either failure says
    // which step failed and why, as the missing exit code alone does not.
    base::Process client;
    const testing::AssertionResult started = base::test::LaunchWithRetry(
        L"RunClient", line, base::ProcessLaunchOptions(), client);
    if (!started) {
      ADD_FAILURE() << started.message();
      return std::nullopt;
    }
    int exit_code = 0;
    if (!client.WaitForExitWithTimeout(base::Minutes(2), &exit_code)) {
      ADD_FAILURE() << "no exit code of the client: " << ::GetLastError();
      return std::nullopt;
    }
    return static_cast<DWORD>(exit_code);
  }

  std::string ServerLog() const {
    std::string text;
    base::ReadFileContents(base::FilePath(log_), &text);
    return text;
  }

  // A demand-start service that runs the test server as a service, or
  // `image` when given.
  void CreateTestService(const CLSID& clsid, const std::wstring& image = L"") {
    service_name_ = L"ZemblaActivationTest" +
                    std::to_wstring(::GetCurrentProcessId()) + L"_" +
                    std::to_wstring(++services_made_);
    SC_HANDLE manager =
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    SC_HANDLE service = ::CreateServiceW(
        manager, service_name_.c_str(), service_name_.c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL,
        (image.empty() ? ServerLine(clsid, L" service") : image).c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseServiceHandle(manager);
    ASSERT_TRUE(service) << error;
    ::CloseServiceHandle(service);
  }

  // Registers `clsid` as served by the test service, with `parameters`
  // (none when empty).
  void RegisterLocalService(const CLSID& clsid,
                            const std::wstring& parameters) {
    const std::wstring id = StringFromGuid(clsid);
    WriteKey(HKEY_LOCAL_MACHINE, ClassKey(clsid), L"AppID", id);
    const std::wstring app_id_key = L"Software\\Classes\\AppID\\" + id;
    WriteKey(HKEY_LOCAL_MACHINE, app_id_key, L"LocalService", service_name_);
    if (!parameters.empty())
      WriteKey(HKEY_LOCAL_MACHINE, app_id_key, L"ServiceParameters",
               parameters);
  }

  // Stops the service when it runs (the test server may still wait for its
  // objects' release) and deletes it.
  void DeleteService() {
    SC_HANDLE manager =
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, service_name_.c_str(),
                                                 SERVICE_ALL_ACCESS)
                                : nullptr;
    if (service) {
      SERVICE_STATUS status = {};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    if (manager)
      ::CloseServiceHandle(manager);
    service_name_.clear();
  }

  // The server's log lines that begin with `word`: a word inside a line
  // (the server's path, say) is not an entry.
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = 0; at < text.size();) {
      if (text.compare(at, word.size(), word) == 0) {
        ++n;
      }
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        break;
      }
      at = end + 1;
    }
    return n;
  }

  base::TempDirScope temp_dir_;
  std::wstring log_;
  std::wstring service_name_;
  int services_made_ = 0;
  std::vector<std::pair<HKEY, std::wstring>> keys_;
};

TEST_F(LocalServerActivationTest, PerUserClassStartsItsServerWithEmbedding) {
  const CLSID clsid = NewClass();
  WriteKey(HKEY_CURRENT_USER, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(clsid));
  EXPECT_EQ(RunClient(clsid, "user"), 0u);
  const std::string log = ServerLog();
  // Started once, as COM starts a local server, and the call reached it.
  EXPECT_EQ(Count(log, "start "), 1) << log;
  EXPECT_NE(log.find(" -Embedding"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "call"), 1) << log;
}

TEST_F(LocalServerActivationTest, ConcurrentActivationsStartOneServer) {
  const CLSID clsid = NewClass();
  WriteKey(HKEY_CURRENT_USER, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(clsid));
  EXPECT_EQ(RunClient(clsid, "user", 0, /*threads=*/3), 0u);
  const std::string log = ServerLog();
  EXPECT_EQ(Count(log, "start "), 1) << log;
  EXPECT_EQ(Count(log, "call"), 3) << log;
}

// Under Wine, threads of one process that make and drop proxies of one
// server at once can free a proxy twice and crash the process; so there the
// activations of a process do not overlap, even where the platform finds the
// class itself (HKLM) and the server already serves, so that no start puts
// them in a row.
TEST_F(LocalServerActivationTest, ActivationsOfOneProcessDoNotOverlap) {
  if (!IsRunningUnderWine())
    GTEST_SKIP() << "only Wine's activations pass one at a time (its double "
                    "free of a proxy)";
  const CLSID clsid = NewClass();
  WriteKey(HKEY_LOCAL_MACHINE, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(clsid));
  Microsoft::WRL::ComPtr<IUnknown> serving;
  ASSERT_HRESULT_SUCCEEDED(
      CreateLocalServerInstance(clsid, UpdaterScope::kSystem, &serving));
  EXPECT_EQ(RunClient(clsid, "system", 0, /*threads=*/4), 0u);
  serving.Reset();
  const std::string log = ServerLog();
  EXPECT_EQ(Count(log, "start "), 1) << log;
  EXPECT_EQ(Count(log, "call"), 4) << log;
  EXPECT_EQ(Count(log, "created"), 5) << log;
  int making = 0;
  int most = 0;
  for (size_t at = 0; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.rfind("created", 0) == 0)
      --making;
    else if (line.rfind("create", 0) == 0)
      most = std::max(most, ++making);
    at = end + 1;
  }
  EXPECT_EQ(most, 1) << "activations made objects at the same time:\n" << log;
}

// An activation that waits for a server that is slow to serve holds the
// process's other activations for a moment at most, not for its whole wait.
TEST_F(LocalServerActivationTest, AWaitingActivationHoldsNoOtherForLong) {
  const CLSID clsid = NewClass();
  WriteKey(HKEY_LOCAL_MACHINE, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(clsid));
  const CLSID late = NewClass();
  WriteKey(HKEY_LOCAL_MACHINE, ClassKey(late) + L"\\LocalServer32", L"",
           ServerLine(late, L" late"));
  Microsoft::WRL::ComPtr<IUnknown> serving;
  ASSERT_HRESULT_SUCCEEDED(
      CreateLocalServerInstance(clsid, UpdaterScope::kSystem, &serving));
  HRESULT late_hr = E_FAIL;
  std::thread waiting([&late_hr, late] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      Microsoft::WRL::ComPtr<IUnknown> object;
      late_hr = CreateLocalServerInstance(late, UpdaterScope::kSystem, &object);
    }
    ::CoUninitialize();
  });
  // The late server has started: that activation waits inside COM.
  const base::TimeTicks started = base::TimeTicks::Now();
  while (Count(ServerLog(), "start ") < 2 &&
         base::TimeTicks::Now() - started < base::Seconds(30)) {
    ::Sleep(50);
  }
  EXPECT_EQ(Count(ServerLog(), "start "), 2)
      << "the late server did not start within 30 s:\n"
      << ServerLog();
  const base::TimeTicks start = base::TimeTicks::Now();
  Microsoft::WRL::ComPtr<IUnknown> object;
  std::vector<std::string> went_ahead;
  {
    base::test::ScopedLogCapture log;
    EXPECT_HRESULT_SUCCEEDED(
        CreateLocalServerInstance(clsid, UpdaterScope::kSystem, &object));
    went_ahead = log.LinesWith("Activating beside an activation");
  }
  const base::TimeDelta took = base::TimeTicks::Now() - start;
  // Under Wine it passed the gate that the waiting one still held, and said
  // so; Windows has no gate.
  EXPECT_EQ(went_ahead.size(), IsRunningUnderWine() ? 1u : 0u);
  object.Reset();
  waiting.join();
  serving.Reset();
  // The late server serves 15 s after its start; the gate holds for 3 s.
  EXPECT_LT(took, kActivationGateHold + base::Seconds(5))
      << "the activation of a serving class waited for the late one";
  EXPECT_HRESULT_SUCCEEDED(late_hr) << ServerLog();
}

TEST_F(LocalServerActivationTest, ElevatedProcessDoesNotRunPerUserCommandLine) {
  const CLSID clsid = NewClass();
  WriteKey(HKEY_CURRENT_USER, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(clsid));
  // This test process is elevated (every process under Wine is, and the
  // suite runs as an administrator on Windows).
  Microsoft::WRL::ComPtr<IUnknown> object;
  const HRESULT hr =
      CreateLocalServerInstance(clsid, UpdaterScope::kUser, &object);
  if (SUCCEEDED(hr)) {
    // Windows found the class itself: nothing to compare.
    GTEST_SKIP() << "the platform serves per-user classes to this process";
  }
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(base::PathExists(base::FilePath(log_)));
}

struct FailureCase {
  const char* name;
  // The LocalServer32 line below HKCU; none when empty.
  const wchar_t* server;
  HRESULT expected;
};

TEST_F(LocalServerActivationTest, PerUserFailuresAnswerClearlyAndAtOnce) {
  const FailureCase kCases[] = {
      {"no registration", L"", REGDB_E_CLASSNOTREG},
      {"program missing", L"\"C:\\no such dir\\server.exe\"",
       CO_E_SERVER_EXEC_FAILURE},
      // The test server ends at once without its arguments.
      {"server that never serves", nullptr, CO_E_SERVER_EXEC_FAILURE},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const CLSID clsid = NewClass();
    const std::wstring line =
        c.server ? std::wstring(c.server)
                 : Quoted(BesideTest(L"activation_test_server.exe"));
    if (!line.empty()) {
      WriteKey(HKEY_CURRENT_USER, ClassKey(clsid) + L"\\LocalServer32", L"",
               line);
    }
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_EQ(RunClient(clsid, "user"), static_cast<DWORD>(c.expected));
    // Well before the wait for a server that runs but does not register.
    EXPECT_LT(base::TimeTicks::Now() - start, kLocalServerStartTimeout);
  }
}

TEST_F(LocalServerActivationTest, ServerThatNeverRegistersEndsAtTheDeadline) {
  const CLSID clsid = NewClass();
  // The server serves another class and keeps running.
  WriteKey(HKEY_CURRENT_USER, ClassKey(clsid) + L"\\LocalServer32", L"",
           ServerLine(NewClass()));
  EXPECT_EQ(RunClient(clsid, "user", /*timeout_ms=*/1500),
            static_cast<DWORD>(CO_E_SERVER_EXEC_FAILURE));
  const std::string log = ServerLog();
  ASSERT_EQ(Count(log, "start "), 1) << log;
  // Ends the server, which would wait 20 seconds for objects it never makes.
  const DWORD pid = std::stoul(log.substr(log.find("start ") + 6));
  base::Process server = base::Process::OpenForTermination(pid);
  ASSERT_TRUE(server.IsValid());
  EXPECT_TRUE(server.Terminate(0, true));
}

TEST_F(LocalServerActivationTest, ServiceStartsWithItsParameters) {
  const CLSID clsid = NewClass();
  CreateTestService(clsid);
  RegisterLocalService(clsid, L"--com-service --extra=\"a b\"");
  EXPECT_EQ(RunClient(clsid, "system"), 0u);
  const std::string log = ServerLog();
  // The service was started once, with its parameters as start arguments,
  // as COM gives them, and never bare.
  EXPECT_EQ(Count(log, "arguments"), 1) << log;
  EXPECT_NE(log.find("arguments --com-service --extra=a b"), std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "call"), 1) << log;
}

TEST_F(LocalServerActivationTest,
       ServiceWithoutParametersKeepsThePlatformsAnswer) {
  const CLSID clsid = NewClass();
  CreateTestService(clsid);
  RegisterLocalService(clsid, L"");
  // The service stops at once without "--com-service": nothing serves.
  const std::optional<DWORD> exit_code = RunClient(clsid, "system");
  ASSERT_TRUE(exit_code);
  EXPECT_TRUE(FAILED(static_cast<HRESULT>(*exit_code))) << *exit_code;
  EXPECT_EQ(Count(ServerLog(), "call"), 0);
}

TEST_F(LocalServerActivationTest, SystemFailuresAnswerClearlyAndAtOnce) {
  struct Case {
    const char* name;
    bool registered;
    const wchar_t* image;
    HRESULT expected;
  };
  const Case kCases[] = {
      {"no registration", false, nullptr, REGDB_E_CLASSNOTREG},
      {"service program missing", true, L"\"C:\\no such dir\\service.exe\"",
       CO_E_SERVER_EXEC_FAILURE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CLSID clsid = NewClass();
    if (c.registered) {
      CreateTestService(clsid, c.image);
      RegisterLocalService(clsid, L"--com-service");
    }
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_EQ(RunClient(clsid, "system"), static_cast<DWORD>(c.expected));
    EXPECT_LT(base::TimeTicks::Now() - start, kLocalServerStartTimeout);
    if (c.registered)
      DeleteService();
  }
}

TEST_F(LocalServerActivationTest, RunningServerServesWhereItsServiceCannot) {
  const CLSID clsid = NewClass();
  CreateTestService(clsid, L"\"C:\\no such dir\\service.exe\"");
  RegisterLocalService(clsid, L"--com-service");
  // A server of the class started by hand, as a person or a test does.
  base::Process server =
      base::test::LaunchChild(L"local_server_activation_unittest",
                              ServerLine(clsid), base::ProcessLaunchOptions());
  ASSERT_TRUE(server.IsValid());
  // Until its class objects are registered.
  for (int i = 0; i < 1000 && Count(ServerLog(), "serving") == 0; ++i)
    ::Sleep(10);
  ASSERT_EQ(Count(ServerLog(), "serving"), 1);
  EXPECT_EQ(RunClient(clsid, "system"), 0u);
  EXPECT_EQ(Count(ServerLog(), "call"), 1);
  int exit_code = -1;
  EXPECT_TRUE(server.WaitForExitWithTimeout(base::Minutes(1), &exit_code));
}

TEST_F(LocalServerActivationTest, UserScopeNeverStartsAService) {
  const CLSID clsid = NewClass();
  CreateTestService(clsid);
  RegisterLocalService(clsid, L"--com-service");
  // Without a user's registration the user scope does not turn to the
  // machine's service with its parameters.
  const std::optional<DWORD> exit_code = RunClient(clsid, "user");
  ASSERT_TRUE(exit_code);
  EXPECT_TRUE(FAILED(static_cast<HRESULT>(*exit_code))) << *exit_code;
  EXPECT_EQ(ServerLog().find("arguments --com-service"), std::string::npos);
}

}  // namespace
}  // namespace updater
