/*
 * Checks how a proxy's connection to a COM local server fails, and how many activations each kind
 * of failure costs. A test leaves the user scope's internal class unregistered or registers a test
 * server for it, connects through TestClient, then compares the HRESULT with the number of log
 * lines that start with a given prefix. The fixture removes the registration before and after each
 * case, so no case activates the server of another.
 */
#include "brisel/updater/ipc/proxy_impl_base.h"

#include <windows.h>

#include <objbase.h>

#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr ComClientIds kInternalIds = {
    "IUpdaterInternal", &CLSID_UpdaterInternalUserClass,
    &CLSID_UpdaterInternalSystemClass, &IID_IUpdaterInternalUser,
    &IID_IUpdaterInternalSystem};

class TestClient : public ProxyImplBase<TestClient, IUpdaterInternal> {
 public:
  explicit TestClient(UpdaterScope scope)
      : ProxyImplBase(scope, kInternalIds) {}

  // ConnectToServer on the client's sequence.
  HRESULT Connect() {
    HRESULT hr = E_UNEXPECTED;
    // The posted task writes through raw pointers to these locals, so Connect must not return
    // before the task has signalled.
    base::WaitableEvent done;
    PostRPCTask(base::BindOnce(
        [](TestClient* client, HRESULT* hr, base::WaitableEvent* done) {
          *hr = client->ConnectToServer();
          // Signal comes last: once the waiting thread wakes, `hr` and `done` may go out of scope.
          done->Signal();
        },
        this, &hr, &done));
    done.Wait(FROM_HERE);
    return hr;
  }

 private:
  // With the destructor private, only the reference count can delete a client.
  friend class base::ThreadSafeRefCounted<TestClient>;
  ~TestClient() = default;
};

// The test server must lie beside the test binary: C:\out\tests.exe gives
// C:\out\dialer_test_server.exe. The + 1 keeps the backslash.
std::wstring ServerPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"dialer_test_server.exe";
}

int CountLines(const base::test::ScopedLogCapture& capture,
               const std::string& prefix) {
  int n = 0;
  // Searching back from position 0 matches only at the start of the line, so a prefix quoted
  // further on adds nothing.
  for (const auto& [severity, text] : capture.lines)
    n += text.rfind(prefix, 0) == 0;
  return n;
}

// The internal class of the user scope, registered under HKLM (where Wine
// finds classes) for the while.
class ProxyImplBaseTest : public testing::Test {
 protected:
  // Clearing here as well removes a key left by a run that ended before its destructor.
  ProxyImplBaseTest() { Unregister(); }
  ~ProxyImplBaseTest() override { Unregister(); }

  void Unregister() {
    base::win::RegistryKey classes(HKEY_LOCAL_MACHINE,
                                   L"Software\\Classes\\CLSID", KEY_ALL_ACCESS);
    classes.DeleteKey(StringFromGuid(CLSID_UpdaterInternalUserClass).c_str(),
                      true);
  }

  void Register(const std::wstring& command_line) {
    // LocalServer32 is where COM looks up the command line that starts an out-of-process server.
    const std::wstring key = L"Software\\Classes\\CLSID\\" +
                             StringFromGuid(CLSID_UpdaterInternalUserClass) +
                             L"\\LocalServer32";
    base::win::RegistryKey server;
    ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(server.WriteValueString(L"", command_line), ERROR_SUCCESS);
  }

  base::test::ScopedThreadPool pool_{
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta};
  base::test::ScopedVerboseLogging verbose_;
};

TEST_F(ProxyImplBaseTest, AnUnregisteredClassFailsAtOnce) {
  base::test::ScopedLogCapture capture;
  auto client = base::MakeSharedRef<TestClient>(UpdaterScope::kUser);
  EXPECT_EQ(client->Connect(), REGDB_E_CLASSNOTREG);
  // One line means one activation: an unregistered class is not tried again.
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 1);
  TestClient::Destroy(std::move(client));
}

TEST_F(ProxyImplBaseTest, AServerThatCannotStartIsActivatedTwice) {
  // The server ends at once without serving the class (its arguments are
  // missing).
  Register(L"\"" + ServerPath() + L"\"");
  base::test::ScopedLogCapture capture;
  auto client = base::MakeSharedRef<TestClient>(UpdaterScope::kUser);
  const HRESULT hr = client->Connect();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, REGDB_E_CLASSNOTREG);
  // A single Connect logs two failures, so the activation was repeated once before the error was
  // returned.
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 2);
  TestClient::Destroy(std::move(client));
}

TEST_F(ProxyImplBaseTest, AFailedQueryIsNotKept) {
  // The test server's objects offer IUnknown only; it ends once both
  // activations' objects are gone, so no later case finds it running.
  Register(L"\"" + ServerPath() + L"\" " +
           StringFromGuid(CLSID_UpdaterInternalUserClass) +
           L" ProxyImplBaseTest" + std::to_wstring(::GetCurrentProcessId()) +
           L" -2 -");
  base::test::ScopedLogCapture capture;
  auto client = base::MakeSharedRef<TestClient>(UpdaterScope::kUser);
  // The -2 makes the server wait for two released objects, one from each Connect below.
  const HRESULT first = client->Connect();
  EXPECT_TRUE(FAILED(first));
  EXPECT_NE(first, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(client->Connect(), first);
  // Both calls activated and queried.
  EXPECT_EQ(CountLines(capture, "Failed to query the interface: "), 2);
  // The activations themselves succeeded; what failed is the query, which the server's object
  // answers with E_NOINTERFACE.
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 0);
  TestClient::Destroy(std::move(client));
}

}  // namespace
}  // namespace updater
