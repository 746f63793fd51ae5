#include "brisel/updater/app/server/win/in_process_proxy_stubs.h"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/win/access_token.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

TEST(InProcessProxyStubsTest, WineIsToldByItsNtdllExport) {
  // This program's own image exports no wine_get_version.
  EXPECT_FALSE(IsWineNtdll(::GetModuleHandleW(nullptr)));
  EXPECT_FALSE(IsWineNtdll(nullptr));
  // The prefix's own key is there only under Wine.
  HKEY key = nullptr;
  const bool wine_prefix = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine",
                                           0, KEY_READ, &key) == ERROR_SUCCESS;
  if (key) {
    ::RegCloseKey(key);
  }
  EXPECT_EQ(IsWineNtdll(::GetModuleHandleW(L"ntdll.dll")), wine_prefix);
  EXPECT_EQ(IsRunningUnderWine(), wine_prefix);
}

TEST(InProcessProxyStubsTest, CoversEveryRemotableInterfaceOfTheIdl) {
  const std::vector<IID> iids = InProcessProxyStubInterfaces();
  for (const IID* iid :
       {&IID_IUpdaterUser, &IID_IUpdaterSystem, &IID_IUpdater2System,
        &IID_IUpdaterCallbackSystem, &IID_IUpdaterObserverUser,
        &IID_IUpdateStateSystem, &IID_IFerrowUpdaterSystem,
        &IID_IUpdaterInternalSystem, &IID_IUpdaterInternalCallbackUser,
        &IID_IAppBundleWeb, &IID_IPolicyStatus4}) {
    EXPECT_NE(std::find(iids.begin(), iids.end(), *iid), iids.end());
  }
  // The scope-neutral forms are local to a process: no proxy is made.
  EXPECT_EQ(std::find(iids.begin(), iids.end(), IID_IUpdater), iids.end());
}

TEST(InProcessProxyStubsTest, RegistersUnderWineOnly) {
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ScopedInProcessProxyStubs proxy_stubs;
    EXPECT_EQ(proxy_stubs.hr(), IsRunningUnderWine() ? S_OK : S_FALSE);
  }
  ::CoUninitialize();
}

struct RegisterAppCase {
  const wchar_t* app_id;
  const wchar_t* brand_code;
  const wchar_t* brand_path;
  const wchar_t* tag;
  const wchar_t* version;
  const wchar_t* existence_checker_path;
};

std::wstring Describe(const wchar_t* text) {
  return text ? L"[" + std::to_wstring(std::wcslen(text)) + L":" + text + L"]"
              : L"-";
}

// The system update service's interface registered for the type-library
// marshaller as setup registers it, and the user one not at all (Wine reads
// no per-user interface): with the in-process proxy/stubs in both
// processes, a call with string parameters arrives intact in another
// process, and the callback it passes comes back.
class InProcessProxyStubsCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    proxy_stubs_ = std::make_unique<ScopedInProcessProxyStubs>();
    ASSERT_TRUE(SUCCEEDED(proxy_stubs_->hr()));
    ASSERT_EQ(::CoCreateGuid(&clsid_), S_OK);
    registration_ = std::make_unique<test::ScopedComRegistration>();
    for (const IID* iid :
         {&IID_IUpdaterSystem, &IID_IUpdaterCallbackSystem,
          &IID_IUpdaterObserverSystem, &IID_IUpdaterAppStatesCallbackSystem}) {
      registration_->RegisterInterface(*iid, L"4");
    }
    base::FilePath directory;
    ASSERT_TRUE(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
    wchar_t clsid_text[40] = {};
    ASSERT_GT(::StringFromGUID2(clsid_, clsid_text, 40), 0);
    server_ = directory.Append(L"in_process_proxy_stubs_test_server.exe");
    run_non_elevated_ = directory.Append(L"run_non_elevated.exe");
    clsid_text_ = clsid_text;
    registration_->RegisterClass(clsid_, L"\"" + server_.value() +
                                             L"\" --clsid=" + clsid_text_ +
                                             L" --quit-event=" + quit_.name());
  }

  void TearDown() override {
    quit_.Set();
    registration_.reset();
    proxy_stubs_.reset();
    ::CoUninitialize();
  }

  template <typename Interface, typename CallbackInterface>
  void CallRegisterApp(const IID& iid) {
    ComPtr<Interface> updater;
    ASSERT_EQ(
        test::ActivateLocalServer(
            clsid_, iid, reinterpret_cast<void**>(updater.GetAddressOf())),
        S_OK);
    // Static, as the other texts are: a call given up on may still read
    // them.
    static const std::wstring long_path = L"C:\\" + std::wstring(4000, L'd');
    const RegisterAppCase cases[] = {
        {L"{B7C9E2A4-5D3F-4E61-9A28-0C1D2E3F4A5B}", L"BRND",
         L"C:\\Program Files\\Brackenfold Sample\\brand.txt", L"tag=a&b",
         L"1.0.0.0", L"C:\\Program Files\\Brackenfold Sample\\app.exe"},
        // Nulls stay null and empty strings empty.
        {L"app", nullptr, L"", nullptr, L"2.0", nullptr},
        // Text beyond ASCII and a long path.
        {L"Brackenf\u00f6ld \u6e2c\u8a66 \U0001F600", L"\u00e9", nullptr,
         nullptr, nullptr, long_path.c_str()},
    };
    for (const RegisterAppCase& c : cases) {
      ComPtr<test::TestCallback> callback;
      callback.Attach(new test::TestCallback());
      ASSERT_EQ(test::CallWithin(
                    "RegisterApp",
                    [updater, callback, c] {
                      return updater->RegisterApp(
                          c.app_id, c.brand_code, c.brand_path, c.tag,
                          c.version, c.existence_checker_path,
                          reinterpret_cast<CallbackInterface*>(
                              static_cast<IUpdaterCallback*>(callback.Get())));
                    }),
                S_OK);
      LONG characters = 0;
      std::wstring expected;
      for (const wchar_t* text : {c.app_id, c.brand_code, c.brand_path, c.tag,
                                  c.version, c.existence_checker_path}) {
        expected += Describe(text);
        characters += text ? static_cast<LONG>(std::wcslen(text)) : 0;
      }
      // The server's callback came back before RegisterApp returned.
      EXPECT_EQ(callback->recording().lines(),
                std::vector<std::string>{"run=" + std::to_string(characters)});
      auto received = std::make_shared<std::wstring>();
      ASSERT_EQ(test::CallWithin("GetVersion",
                                 [updater, received] {
                                   BSTR version = nullptr;
                                   const HRESULT hr =
                                       updater->GetVersion(&version);
                                   *received = test::TakeBstr(version);
                                   return hr;
                                 }),
                S_OK);
      EXPECT_EQ(*received, expected);
    }
    // Not right after the call on it (ActivateLocalServer).
    test::ReleaseLater(updater.Detach());
  }

  std::unique_ptr<ScopedInProcessProxyStubs> proxy_stubs_;
  test::NamedEvent quit_{L"proxy-stubs-quit"};
  CLSID clsid_ = {};
  std::wstring clsid_text_;
  base::FilePath server_;
  base::FilePath run_non_elevated_;
  std::unique_ptr<test::ScopedComRegistration> registration_;
};

// A call that its server never answers is given up in time, with
// RPC_E_TIMEOUT, instead of holding the case until the server ends.
TEST_F(InProcessProxyStubsCallTest, AHungCallIsGivenUpInTime) {
  registration_->RegisterClass(
      clsid_, L"\"" + server_.value() + L"\" --clsid=" + clsid_text_ +
                  L" --quit-event=" + quit_.name() + L" --stall-get-version");
  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(test::ActivateLocalServer(
                clsid_, IID_IUpdaterSystem,
                reinterpret_cast<void**>(updater.GetAddressOf())),
            S_OK);
  auto answered = std::make_shared<test::NamedEvent>(L"stalled-call");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::CallWithin(
                "GetVersion",
                [updater, answered] {
                  BSTR version = nullptr;
                  const HRESULT hr = updater->GetVersion(&version);
                  ::SysFreeString(version);
                  answered->Set();
                  return hr;
                },
                std::chrono::seconds(2)),
            RPC_E_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The stalled call answers once the server is told to quit; the last
  // reference goes a while after that.
  quit_.Set();
  EXPECT_TRUE(answered->Wait()) << "the stalled call never answered";
  test::ReleaseLater(updater.Detach());
}

// On Windows the type-library marshaller carries the same call.
TEST_F(InProcessProxyStubsCallTest, SystemInterfaceRegisteredForTypeLibrary) {
  CallRegisterApp<IUpdaterSystem, IUpdaterCallbackSystem>(IID_IUpdaterSystem);
}

TEST_F(InProcessProxyStubsCallTest, UserInterfaceWithoutRegistration) {
  if (!IsRunningUnderWine()) {
    GTEST_SKIP() << "the proxy/stubs are registered in-process under Wine "
                    "only; Windows reads the per-user registration";
  }
  CallRegisterApp<IUpdaterUser, IUpdaterCallbackUser>(IID_IUpdaterUser);
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// The caller check of the administrator-only members reads the calling
// process's token, also under Wine, which gives a COM call no call context:
// an elevated administrator passes, the same user's limited token does not.
TEST_F(InProcessProxyStubsCallTest, CallerCheckReadsTheCallersToken) {
  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(test::ActivateLocalServer(
                clsid_, IID_IUpdaterSystem,
                reinterpret_cast<void**>(updater.GetAddressOf())),
            S_OK);
  const std::optional<base::win::AccessToken> self =
      base::win::AccessToken::FromCurrentProcess();
  ASSERT_TRUE(self);
  const bool elevated_admin = ::IsUserAnAdmin() && self->IsElevated();
  EXPECT_EQ(
      test::CallWithin("CancelInstalls",
                       [updater] { return updater->CancelInstalls(L"app"); }),
      elevated_admin ? S_OK : E_ACCESSDENIED);
  test::ReleaseLater(updater.Detach());

  // The client mode of the test server, started with the linked (limited)
  // token; 5: refused with E_ACCESSDENIED.
  std::wstring command_line = L"\"" + run_non_elevated_.value() + L"\" \"" +
                              server_.value() + L"\" --call --clsid=" +
                              clsid_text_;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process))
      << ::GetLastError();
  ::CloseHandle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 60 * 1000);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
  }
  ::CloseHandle(process.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0)
      << "the limited-token client's CancelInstalls did not end in 60 s";
  EXPECT_EQ(exit_code, 5u);
}

}  // namespace
}  // namespace updater
