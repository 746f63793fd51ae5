// The system scope's COM server as a whole, out of process in the prefix's
// real COM (the test server with the maker's class, started by COM): a
// caller with a limited token, as a person's own programs run, reaches
// none of the operations that only an administrator may ask for, through
// any of the server's classes.
#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/run_test_in_child.h"
#include "base/test/wine.h"
#include "brisel/updater/app/server/test/administrator_only_entries.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using Microsoft::WRL::ComPtr;
using updater::test::kAdministratorOnlyEntries;
using updater::test::NamedEvent;
using updater::test::ScopedComRegistration;
using updater::test::TestCallback;
using updater::test::TestObserver;

constexpr wchar_t kAppId[] = L"admin-only-app";

// The client objects implement the scope-neutral interfaces; the scoped
// variants have the same members.
IUpdaterCallbackSystem* Sys(TestCallback* c) {
  return reinterpret_cast<IUpdaterCallbackSystem*>(
      static_cast<IUpdaterCallback*>(c));
}
IUpdaterObserverSystem* Sys(TestObserver* o) {
  return reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(o));
}

// `iid`: the interface asked for, when it is not T's own (the maker's
// class answers its scope's variant only).
template <typename T>
HRESULT ActivateSystemClass(const CLSID& clsid,
                            ComPtr<T>& object,
                            const IID& iid = __uuidof(T)) {
  return updater::test::ActivateLocalServer(
      clsid, iid, reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
}

// Calls member `name` of `object` late-bound, as a script does; a failing
// member's HRESULT, which reaches the caller as an exception, is answered
// as it is. `result`, when given, must be initialised.
HRESULT InvokeByName(IDispatch* object,
                     const wchar_t* name,
                     std::vector<VARIANT> arguments = {},
                     VARIANT* result = nullptr) {
  LPOLESTR names = const_cast<LPOLESTR>(name);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, &names, 1, 0, &id);
  if (FAILED(hr)) {
    return hr;
  }
  // Arguments go last first.
  std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
  DISPPARAMS params = {reversed.data(), nullptr,
                       static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO exception = {};
  // As a script's call: a method, or a property with arguments (appWeb).
  hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                      &params, result, &exception, nullptr);
  ::SysFreeString(exception.bstrSource);
  ::SysFreeString(exception.bstrDescription);
  ::SysFreeString(exception.bstrHelpFile);
  return hr == DISP_E_EXCEPTION ? exception.scode : hr;
}

// The system-scope server, whose record lists every call that reached its
// service.
class AdministratorOnlyEntriesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    record_ = temp_.GetPath().Append(L"c");
    base::FilePath directory;
    ASSERT_TRUE(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
    // The server ends with this process too, so none outlives a failed
    // test.
    const std::wstring server =
        L"\"" + directory.Append(L"ferrow_com_test_server.exe").value() +
        L"\" --watch-process=" + std::to_wstring(::GetCurrentProcessId()) +
        L" --system --group=ActiveSystem --stopped-event=" + stopped_.name() +
        L" --call-record=\"" + record_.value() + L"\"";
    // Wine starts no local server whose command line exceeds MAX_PATH.
    ASSERT_LT(server.size(), static_cast<size_t>(MAX_PATH));
    for (const CLSID* clsid :
         {&CLSID_UpdaterSystemClass, &CLSID_ZemblaUpdate3WebSystemClass,
          &CLSID_FerrowUpdaterSystemClass}) {
      registration_.RegisterClass(*clsid, server);
    }
    for (const IID* iid :
         {&IID_IUpdaterSystem, &IID_IUpdater2System,
          &IID_IUpdaterObserverSystem, &IID_IUpdaterCallbackSystem,
          &IID_IUpdateStateSystem, &IID_ICompleteStatusSystem,
          &IID_IFerrowUpdaterSystem}) {
      registration_.RegisterInterface(*iid, L"4");
      // Wine's type-library marshaller cannot carry LPWSTR parameters.
      if (base::test::IsRunningUnderWine()) {
        registration_.UseTestProxyDll(*iid);
      }
    }
    // This process starts the server, as an administrator's client would.
    started_ = true;
    ASSERT_EQ(ActivateSystemClass(CLSID_UpdaterSystemClass, updater_), S_OK);
    ASSERT_EQ(ActivateSystemClass(CLSID_FerrowUpdaterSystemClass, ferrow_,
                                  IID_IFerrowUpdaterSystem),
              S_OK);
  }

  void TearDown() override {
    updater_.Reset();
    ferrow_.Reset();
    // The server stops by itself once its last client has gone; one that
    // hangs is ended, so that the next test's activation starts its own.
    if (started_ && !stopped_.Wait()) {
      updater::test::EndComTestServer(stopped_);
    }
  }

  std::vector<std::string> RecordedCalls() {
    std::string text;
    base::ReadFileContents(record_, &text);
    return base::SplitString(text, "\n",
                             base::WhitespaceHandling::kTrimWhitespace,
                             base::SplitResult::kWantNonEmpty);
  }

  base::TempDirScope temp_;
  base::FilePath record_;
  NamedEvent stopped_{L"ao"};
  ScopedComRegistration registration_;
  ComPtr<IUpdater2System> updater_;
  ComPtr<IFerrowUpdater> ferrow_;
  bool started_ = false;
};

TEST_F(AdministratorOnlyEntriesTest, ALimitedCallerReachesNone) {
  EXPECT_EQ(base::test::RunTestInChild(
                L"AdministratorOnlyEntriesChildTest.DISABLED_CallsEach", L"",
                base::ConvertUTF8ToWide(RUN_NON_ELEVATED)),
            base::test::kChildTestPassed);
  // An administrator's calls still reach the service, in order: the
  // record would have shown the child's.
  ASSERT_EQ(updater_->CancelInstalls(kAppId), S_OK);
  ComPtr<TestCallback> logged;
  logged.Attach(new TestCallback());
  ASSERT_EQ(
      ferrow_->SendLogMessages(L"[{\"str\":\"admin\"}]",
                               static_cast<IUpdaterCallback*>(logged.Get())),
      S_OK);
  ASSERT_TRUE(logged->recording().WaitForEnd());
  EXPECT_EQ(RecordedCalls(),
            (std::vector<std::string>{"CancelInstalls admin-only-app",
                                      "FerrowSendLogMessages 1"}));
}

TEST(AdministratorOnlyEntriesChildTest, DISABLED_CallsEach) {
  {
    ComPtr<IUpdater2System> updater;
    ASSERT_EQ(ActivateSystemClass(CLSID_UpdaterSystemClass, updater), S_OK);
    ComPtr<IFerrowUpdater> ferrow;
    ASSERT_EQ(ActivateSystemClass(CLSID_FerrowUpdaterSystemClass, ferrow,
                                  IID_IFerrowUpdaterSystem),
              S_OK);
    // The legacy objects, late-bound as the scripts that use them: a
    // bundle with an installed application needs no rights.
    ComPtr<IDispatch> web;
    ASSERT_EQ(ActivateSystemClass(CLSID_ZemblaUpdate3WebSystemClass, web),
              S_OK);
    VARIANT made;
    ::VariantInit(&made);
    ASSERT_EQ(InvokeByName(web.Get(), L"createAppBundleWeb", {}, &made), S_OK);
    ASSERT_EQ(V_VT(&made), VT_DISPATCH);
    ComPtr<IDispatch> bundle(V_DISPATCH(&made));
    ::VariantClear(&made);
    VARIANT app_id;
    ::VariantInit(&app_id);
    V_VT(&app_id) = VT_BSTR;
    V_BSTR(&app_id) = ::SysAllocString(kAppId);
    ASSERT_EQ(InvokeByName(bundle.Get(), L"createInstalledApp", {app_id}),
              S_OK);
    ::VariantClear(&app_id);
    VARIANT index;
    ::VariantInit(&index);
    V_VT(&index) = VT_I4;
    V_I4(&index) = 0;
    ASSERT_EQ(InvokeByName(bundle.Get(), L"appWeb", {index}, &made), S_OK);
    ASSERT_EQ(V_VT(&made), VT_DISPATCH);
    ComPtr<IDispatch> app(V_DISPATCH(&made));
    ::VariantClear(&made);

    ComPtr<TestCallback> callback;
    callback.Attach(new TestCallback());
    ComPtr<TestObserver> observer;
    observer.Attach(new TestObserver());
    IUpdaterCallback* const neutral_callback =
        static_cast<IUpdaterCallback*>(callback.Get());
    const std::map<std::string, std::function<HRESULT()>> calls = {
        {"IUpdater::CancelInstalls",
         [&] { return updater->CancelInstalls(kAppId); }},
        {"IAppBundleWeb::cancel",
         [&] { return InvokeByName(bundle.Get(), L"cancel"); }},
        {"IAppWeb::cancel", [&] { return InvokeByName(app.Get(), L"cancel"); }},
        {"IUpdater::RegisterApp2",
         [&] {
           return updater->RegisterApp2(kAppId, nullptr, nullptr, nullptr, L"1",
                                        nullptr, nullptr, Sys(callback.Get()));
         }},
        {"IUpdater::Install2",
         [&] {
           return updater->Install2(kAppId, nullptr, nullptr, nullptr, L"1",
                                    nullptr, nullptr, nullptr, nullptr, 0,
                                    nullptr, Sys(observer.Get()));
         }},
        {"IUpdater::RunInstaller2",
         [&] {
           return updater->RunInstaller2(kAppId, L"C:\\setup.exe", nullptr,
                                         nullptr, nullptr, nullptr,
                                         Sys(observer.Get()));
         }},
        {"IFerrowUpdater::SetPrefs",
         [&] { return ferrow->SetPrefs(L"{\"a\":1}", neutral_callback); }},
        {"IFerrowUpdater::SendLogMessages",
         [&] {
           return ferrow->SendLogMessages(L"[{\"str\":\"limited\"}]",
                                          neutral_callback);
         }},
    };
    for (const auto& entry : kAdministratorOnlyEntries) {
      SCOPED_TRACE(entry.com_entry);
      const auto call = calls.find(entry.com_entry);
      if (call == calls.end()) {
        ADD_FAILURE() << "no call for this entry";
        continue;
      }
      EXPECT_EQ(call->second(), E_ACCESSDENIED);
    }
    // Nothing reached the observer or the callback.
    EXPECT_TRUE(observer->recording().lines().empty());
    EXPECT_TRUE(callback->recording().lines().empty());
  }
  base::test::ExitFromChildTest();
}

}  // namespace
}  // namespace ferrow
