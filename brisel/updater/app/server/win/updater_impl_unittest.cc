// The updater and internal-service objects out of process, in the prefix's
// real COM: a test server program (com_test_server.exe, started by COM from
// the fixture's registration, or by the test) serves them over a scripted
// update service; this test calls every member through the type-library
// marshaller and reads what its callbacks and observers heard.
#include <shlobj.h>
#include <windows.h>
#include <wrl/client.h>

#include <functional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/run_test_in_child.h"
#include "base/test/wine.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/util/com_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using test::Recording;
using test::TestAppStatesCallback;
using test::TestCallback;
using test::TestInternalCallback;
using test::TestObserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The client objects implement the scope-neutral interfaces; the scoped
// variants have the same members, so a pointer passes as either.
IUpdaterObserverSystem* Sys(TestObserver* o) {
  return reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(o));
}
IUpdaterCallbackSystem* Sys(TestCallback* c) {
  return reinterpret_cast<IUpdaterCallbackSystem*>(
      static_cast<IUpdaterCallback*>(c));
}
IUpdaterInternalCallbackSystem* Sys(TestInternalCallback* c) {
  return reinterpret_cast<IUpdaterInternalCallbackSystem*>(
      static_cast<IUpdaterInternalCallback*>(c));
}
IUpdaterAppStatesCallbackSystem* Sys(TestAppStatesCallback* c) {
  return reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
      static_cast<IUpdaterAppStatesCallback*>(c));
}
IUpdaterObserverUser* User(TestObserver* o) {
  return reinterpret_cast<IUpdaterObserverUser*>(
      static_cast<IUpdaterObserver*>(o));
}

// Wine's type-library marshaller cannot carry LPWSTR (VT_LPWSTR)
// parameters, and calls that pass observers or callbacks through it fail
// (RPC_S_INVALID_BOUND): under Wine the interfaces of updater_idl go
// through the test proxy/stub DLL that widl made of the same IDL. Windows
// keeps the type-library marshaller that setup registers.
void UseTestProxyUnderWine(test::ScopedComRegistration& registration) {
  if (!base::test::IsRunningUnderWine()) {
    return;
  }
  for (const IID* iid :
       {&IID_IUpdaterUser, &IID_IUpdater2User, &IID_IUpdaterSystem,
        &IID_IUpdater2System, &IID_IFerrowUpdaterUser,
        &IID_IFerrowUpdaterSystem, &IID_IUpdaterObserverUser,
        &IID_IUpdaterObserverSystem, &IID_IUpdateStateUser,
        &IID_IUpdateStateSystem, &IID_ICompleteStatusUser,
        &IID_ICompleteStatusSystem, &IID_IUpdaterCallbackUser,
        &IID_IUpdaterCallbackSystem, &IID_IUpdaterAppStatesCallbackUser,
        &IID_IUpdaterAppStatesCallbackSystem}) {
    registration.UseTestProxyDll(*iid);
  }
}

template <typename T>
HRESULT Activate(const CLSID& clsid, ComPtr<T>& object) {
  return test::ActivateLocalServer(
      clsid, __uuidof(T),
      reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
}

// The system-scope active and internal servers, started by COM from HKLM
// entries of the fixture: one active server for the whole suite.
class SystemComServerTest : public ::testing::Test {
 protected:
  static void Register(const std::wstring& extra_switches) {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    registration_ = new test::ScopedComRegistration();
    active_stopped_ = new test::NamedEvent(L"active-stopped");
    active_quit_ = new test::NamedEvent(L"active-quit");
    internal_stopped_ = new test::NamedEvent(L"internal-stopped");
    const std::wstring active = test::ComTestServerCommandLine(
        L"--system --group=ActiveSystem --stopped-event=" +
        active_stopped_->name() + L" --quit-event=" + active_quit_->name() +
        L" " + extra_switches);
    registration_->RegisterClass(CLSID_UpdaterSystemClass, active);
    registration_->RegisterClass(CLSID_FerrowUpdaterSystemClass, active);
    registration_->RegisterClass(
        CLSID_UpdaterInternalSystemClass,
        test::ComTestServerCommandLine(
            L"--system --group=InternalSystem --stopped-event=" +
            internal_stopped_->name() + L" " + extra_switches));
    for (const IID* iid :
         {&IID_IUpdaterSystem, &IID_IUpdater2System,
          &IID_IUpdaterObserverSystem, &IID_IUpdaterCallbackSystem,
          &IID_IUpdateStateSystem, &IID_ICompleteStatusSystem,
          &IID_IUpdaterAppStatesCallbackSystem, &IID_IUpdaterAppStateSystem,
          &IID_IFerrowUpdaterSystem}) {
      registration_->RegisterInterface(*iid, L"4");
    }
    for (const IID* iid :
         {&IID_IUpdaterInternalSystem, &IID_IUpdaterInternalCallbackSystem}) {
      registration_->RegisterInterface(*iid, L"5");
    }
    UseTestProxyUnderWine(*registration_);
  }

  static void SetUpTestSuite() {
    Register(L"");
    ASSERT_EQ(Activate(CLSID_UpdaterSystemClass, updater_), S_OK);
  }

  static void TearDownTestSuite() {
    // The active server stops by itself once its last client has gone, so
    // that the next suite's activation starts a server of its own. The
    // release comes a while after the last case's call (ReleaseLater).
    test::ReleaseLater(updater_.Detach());
    EXPECT_TRUE(active_stopped_->Wait());
    if (!active_stopped_->IsSet()) {
      active_quit_->Set();
      // A server that hangs (a call that never completed) is ended, so
      // that no later suite's activation reaches it.
      if (!active_stopped_->Wait()) {
        EndComTestServer(*active_stopped_);
      }
    }
    delete active_quit_;
    delete registration_;
    delete active_stopped_;
    delete internal_stopped_;
    ::CoUninitialize();
  }

  // Calls CheckForUpdate2 and waits for its completion.
  static std::vector<std::string> CheckForUpdate(const wchar_t* app_id,
                                                 const wchar_t* language,
                                                 LONG priority = 2,
                                                 LONG same_version = 1) {
    ComPtr<TestObserver> observer;
    observer.Attach(new TestObserver());
    const HRESULT hr = updater_->CheckForUpdate2(app_id, priority, same_version,
                                                 language, Sys(observer.Get()));
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) {
      return {};
    }
    EXPECT_TRUE(observer->recording().WaitForEnd());
    return observer->recording().lines();
  }

  // The first of `lines`, which a check that did not end may not have.
  static std::string FirstLine(const std::vector<std::string>& lines) {
    return lines.empty() ? "<no line>" : lines.front();
  }

  static inline test::ScopedComRegistration* registration_ = nullptr;
  static inline test::NamedEvent* active_stopped_ = nullptr;
  static inline test::NamedEvent* active_quit_ = nullptr;
  static inline test::NamedEvent* internal_stopped_ = nullptr;
  static inline ComPtr<IUpdater2System> updater_;
};

TEST_F(SystemComServerTest, AnswersTheSystemVariantsOnly) {
  ComPtr<IUpdaterSystem> updater;
  EXPECT_EQ(updater_.As(&updater), S_OK);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(updater_.As(&unknown), S_OK);
  ComPtr<IUpdaterUser> user;
  EXPECT_EQ(updater_->QueryInterface(IID_PPV_ARGS(&user)), E_NOINTERFACE);
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(updater_->QueryInterface(IID_PPV_ARGS(&dispatch)), E_NOINTERFACE);
}

TEST_F(SystemComServerTest, GetVersionAnswersTheBuildVersion) {
  BSTR version = nullptr;
  ASSERT_EQ(updater_->GetVersion(&version), S_OK);
  EXPECT_STREQ(version, L"152.4.0.30");
  ::SysFreeString(version);
}

struct ArgumentCase {
  const char* name;
  const wchar_t* app_id;
  const wchar_t* language;
  HRESULT expected;
};

TEST_F(SystemComServerTest, CheckForUpdateChecksItsArguments) {
  const std::wstring longest_id(256, L'a');
  const std::wstring too_long_id(257, L'a');
  const ArgumentCase cases[] = {
      {"null app id", nullptr, L"en-us", E_INVALIDARG},
      {"empty app id", L"", L"en-us", E_INVALIDARG},
      {"256 bytes", longest_id.c_str(), L"en-us", S_OK},
      {"257 bytes", too_long_id.c_str(), L"en-us", E_INVALIDARG},
      {"slash", L"app/one", L"en-us", E_INVALIDARG},
      {"backslash", L"app\\one", L"en-us", E_INVALIDARG},
      {"leading dot", L".app", L"en-us", E_INVALIDARG},
      {"inner dot", L"app.one", L"en-us", S_OK},
      {"unpaired surrogate in app id", L"app\xD800", L"en-us", E_INVALIDARG},
      {"null language", L"app-one", nullptr, S_OK},
      {"10-byte language", L"app-one", L"zh-hant-tw", S_OK},
      {"11-byte language", L"app-one", L"zh-hant-twx", E_INVALIDARG},
      // Two UTF-8 bytes each: 12 bytes in all.
      {"6 two-byte characters", L"app-one",
       L"\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9", E_INVALIDARG},
      {"unpaired surrogate in language", L"app-one", L"en\xDC00", E_INVALIDARG},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<TestObserver> observer;
    observer.Attach(new TestObserver());
    EXPECT_EQ(updater_->CheckForUpdate2(c.app_id, 0, 0, c.language,
                                        Sys(observer.Get())),
              c.expected);
    if (c.expected == S_OK) {
      ASSERT_TRUE(observer->recording().WaitForEnd());
      EXPECT_EQ(observer->recording().lines().back(), "complete=0 message=");
    }
  }
  EXPECT_EQ(updater_->CheckForUpdate2(L"app-one", 0, 0, L"", nullptr),
            E_INVALIDARG);
}

// States arrive in order before the completion; of a download reported at
// 10, 10, 10 and 20 percent only 10 and 20 arrive, and a report in another
// state at an unchanged percentage does.
TEST_F(SystemComServerTest, CheckForUpdateReportsStatesInOrderAndFilters) {
  const std::string text = " text=priority=2 same_version=1 language=en-us";
  EXPECT_THAT(
      CheckForUpdate(L"app-one", L"en-us"),
      ElementsAre("state=2 downloaded=-1 progress=-1 version=" + text + " cmd=",
                  "state=4 downloaded=10 progress=-1 version=" + text + " cmd=",
                  "state=4 downloaded=20 progress=-1 version=" + text + " cmd=",
                  "state=5 downloaded=20 progress=-1 version=" + text + " cmd=",
                  "complete=0 message="));
  // Priority and the same-version flag (any non-zero value) pass through;
  // the first form forwards with an empty language.
  ComPtr<TestObserver> observer;
  observer.Attach(new TestObserver());
  ASSERT_EQ(updater_->CheckForUpdate(L"app-one", 1, 7, Sys(observer.Get())),
            S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines().front(),
              HasSubstr("text=priority=1 same_version=1 language= cmd="));
}

TEST_F(SystemComServerTest, UpdateReportsItsStateAndResult) {
  ComPtr<TestObserver> observer;
  observer.Attach(new TestObserver());
  ASSERT_EQ(updater_->Update2(L"app-two", L"index-1", 1, 0, L"fr",
                              Sys(observer.Get())),
            S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines(),
              ElementsAre("state=6 downloaded=-1 progress=-1 version= "
                          "text=priority=1 same_version=0 language=fr "
                          "index=index-1 cmd=",
                          "complete=2 message="));
  // A fresh observer: under Wine, handing the server again one that it is
  // letting go just then can fail (RPC_S_INTERNAL_ERROR).
  observer.Attach(new TestObserver());
  EXPECT_EQ(updater_->Update(L"/", nullptr, 0, 0, Sys(observer.Get())),
            E_INVALIDARG);
}

TEST_F(SystemComServerTest, UpdateAllReportsOnlyItsCompletion) {
  ComPtr<TestObserver> observer;
  observer.Attach(new TestObserver());
  ASSERT_EQ(updater_->UpdateAll(Sys(observer.Get())), S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines(),
              ElementsAre("complete=6 message="));
  EXPECT_EQ(updater_->UpdateAll(nullptr), E_INVALIDARG);
}

TEST_F(SystemComServerTest, InstallPassesTheRequestWithItsCanonicalVersion) {
  ComPtr<TestObserver> observer;
  observer.Attach(new TestObserver());
  ASSERT_EQ(updater_->Install2(L"app-three", L"BRND", nullptr, L"ap-1", L"1.02",
                               nullptr, L"data", L"idx", L"id-1", 2, L"de",
                               Sys(observer.Get())),
            S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines(),
              ElementsAre("state=5 downloaded=-1 progress=-1 version= "
                          "text=priority=2 same_version=0 language=de "
                          "version=1.2 install_id=id-1 data=data index=idx "
                          "cmd=",
                          "complete=10 message="));
  // The first form: an empty install id, which is stored as present.
  observer.Attach(new TestObserver());
  ASSERT_EQ(
      updater_->Install(L"app-three", nullptr, nullptr, nullptr, L"3", nullptr,
                        nullptr, nullptr, 0, Sys(observer.Get())),
      S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines().front(),
              HasSubstr("version=3 install_id= data= index= cmd="));
  observer.Attach(new TestObserver());  // A fresh one (see Update above).
  EXPECT_EQ(updater_->Install2(L"app-three", nullptr, nullptr, nullptr,
                               L"not.a.version", nullptr, nullptr, nullptr,
                               nullptr, 0, nullptr, Sys(observer.Get())),
            E_INVALIDARG);
}

TEST_F(SystemComServerTest, RunInstallerNeedsAnInstallerPath) {
  ComPtr<TestObserver> observer;
  observer.Attach(new TestObserver());
  ASSERT_EQ(updater_->RunInstaller(L"app-four", L"C:\\setup.exe", L"/q",
                                   nullptr, L"{}", Sys(observer.Get())),
            S_OK);
  ASSERT_TRUE(observer->recording().WaitForEnd());
  EXPECT_THAT(observer->recording().lines(),
              ElementsAre("state=5 downloaded=-1 progress=-1 version=2.0.1 "
                          "text=args=/q data= settings={} language= "
                          "cmd=C:\\setup.exe",
                          "complete=0 message="));
  observer.Attach(new TestObserver());  // A fresh one (see Update above).
  EXPECT_EQ(updater_->RunInstaller2(L"app-four", L"", nullptr, nullptr, nullptr,
                                    nullptr, Sys(observer.Get())),
            E_INVALIDARG);
  EXPECT_EQ(updater_->RunInstaller2(L"app-four", nullptr, nullptr, nullptr,
                                    nullptr, nullptr, Sys(observer.Get())),
            E_INVALIDARG);
}

TEST_F(SystemComServerTest, CallbackMembersReplyWithTheServiceResults) {
  struct Case {
    const char* name;
    std::function<HRESULT(IUpdaterCallbackSystem*)> call;
    const char* reply;
  };
  const Case cases[] = {
      // The reason of an on-demand fetch.
      {"FetchPolicies",
       [](IUpdaterCallbackSystem* cb) { return updater_->FetchPolicies(cb); },
       "run=22"},
      {"RunPeriodicTasks",
       [](IUpdaterCallbackSystem* cb) {
         return updater_->RunPeriodicTasks(cb);
       },
       "run=0"},
      {"RegisterApp2",
       [](IUpdaterCallbackSystem* cb) {
         return updater_->RegisterApp2(L"app-five", L"BRND", L"C:\\brand",
                                       L"ap-5", L"1.02", L"C:\\ecp", L"id-5",
                                       cb);
       },
       "run=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<TestCallback> callback;
    callback.Attach(new TestCallback());
    const HRESULT hr = c.call(Sys(callback.Get()));
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->recording().WaitForEnd());
    EXPECT_THAT(callback->recording().lines(), ElementsAre(c.reply));
  }
  EXPECT_EQ(updater_->FetchPolicies(nullptr), E_INVALIDARG);
  EXPECT_EQ(updater_->RunPeriodicTasks(nullptr), E_INVALIDARG);
  ComPtr<TestCallback> callback;
  callback.Attach(new TestCallback());
  EXPECT_EQ(updater_->RegisterApp(L"app-five", nullptr, nullptr, nullptr,
                                  L"1..2", nullptr, Sys(callback.Get())),
            E_INVALIDARG);
  EXPECT_EQ(updater_->RegisterApp(L"app-five", nullptr, nullptr, nullptr,
                                  L"1.0", nullptr, nullptr),
            E_INVALIDARG);
}

// The registered applications come back as a SAFEARRAY of IDispatch,
// read late-bound by name; the registered version is canonical.
TEST_F(SystemComServerTest, GetAppStatesAnswersApplicationsByDispatch) {
  ComPtr<TestCallback> registered;
  registered.Attach(new TestCallback());
  ASSERT_EQ(updater_->RegisterApp2(L"app-six", L"BR6", L"C:\\brand6", L"ap-6",
                                   L"1.02", L"C:\\ecp6", nullptr,
                                   Sys(registered.Get())),
            S_OK);
  ASSERT_TRUE(registered->recording().WaitForEnd());
  ComPtr<TestAppStatesCallback> callback;
  callback.Attach(new TestAppStatesCallback());
  ASSERT_EQ(updater_->GetAppStates(Sys(callback.Get())), S_OK);
  ASSERT_TRUE(callback->recording().WaitForEnd());
  const std::vector<std::string> lines = callback->recording().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "dims=1 lower=0");
  EXPECT_THAT(lines,
              ::testing::Contains("app-six 1.2 ap-6 BR6 C:\\brand6 C:\\ecp6"));
  EXPECT_EQ(lines.back(), "end");
  EXPECT_EQ(updater_->GetAppStates(nullptr), E_INVALIDARG);
}

TEST_F(SystemComServerTest, CancelInstallsReachesTheService) {
  EXPECT_EQ(updater_->CancelInstalls(L".bad"), E_INVALIDARG);
  ASSERT_EQ(updater_->CancelInstalls(L"app-seven"), S_OK);
  // Calls reach the main sequence in order: the check that follows reads
  // what the cancel left.
  EXPECT_THAT(FirstLine(CheckForUpdate(L"report-cancels", L"")),
              HasSubstr("text=canceled=app-seven"));
}

// A caller with a limited token, as a person's own programs run, in a
// process of its own: it may still check for updates and update, but only
// on demand, whatever priority it claims (an administrator's priority goes
// to the service as it is). The members it may not call at all are the
// table of the administrator-only entries, with the maker's class.
TEST_F(SystemComServerTest, ALimitedCallerChecksAndUpdatesOnDemandOnly) {
  EXPECT_EQ(base::test::RunTestInChild(
                L"LimitedCallerChildTest.DISABLED_CallsTheSystemServer", L"",
                base::ConvertUTF8ToWide(RUN_NON_ELEVATED)),
            base::test::kChildTestPassed);
}

TEST(LimitedCallerChildTest, DISABLED_CallsTheSystemServer) {
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComPtr<IUpdater2System> updater;
    ASSERT_EQ(Activate(CLSID_UpdaterSystemClass, updater), S_OK);
    for (const LONG priority : {LONG{0}, LONG{1}, LONG{2}}) {
      SCOPED_TRACE(priority);
      for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "Update2" : "CheckForUpdate2");
        ComPtr<TestObserver> observer;
        observer.Attach(new TestObserver());
        EXPECT_EQ(
            update ? updater->Update2(L"limited-caller-app", nullptr, priority,
                                      0, L"", Sys(observer.Get()))
                   : updater->CheckForUpdate2(L"limited-caller-app", priority,
                                              0, L"", Sys(observer.Get())),
            S_OK);
        ASSERT_TRUE(observer->recording().WaitForEnd());
        const std::vector<std::string> lines = observer->recording().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), HasSubstr("text=priority=2 "));
      }
    }
    // The observers heard their ends inside the server's last calls on
    // them, whose releases of the completion statuses they carried follow;
    // calls after them let those releases reach the server before the
    // process ends (an unreleased status keeps the server up, for good
    // under Wine).
    for (int i = 0; i < 2; ++i) {
      BSTR version = nullptr;
      EXPECT_EQ(updater->GetVersion(&version), S_OK);
      ::SysFreeString(version);
    }
  }
  ::CoUninitialize();
  base::test::ExitFromChildTest();
}

// A priority the service does not know is refused before anything is
// posted, by every member that takes one.
TEST_F(SystemComServerTest, PrioritiesOutsideTheServicesAreRefused) {
  for (const LONG priority : {LONG{3}, LONG{-1}, LONG{0x7fffffff}}) {
    SCOPED_TRACE(priority);
    ComPtr<TestObserver> observer;
    observer.Attach(new TestObserver());
    EXPECT_EQ(updater_->CheckForUpdate2(L"app-one", priority, 0, L"",
                                        Sys(observer.Get())),
              E_INVALIDARG);
    EXPECT_EQ(updater_->Update2(L"app-one", nullptr, priority, 0, L"",
                                Sys(observer.Get())),
              E_INVALIDARG);
    EXPECT_EQ(updater_->Install2(L"app-one", nullptr, nullptr, nullptr, L"1",
                                 nullptr, nullptr, nullptr, nullptr, priority,
                                 nullptr, Sys(observer.Get())),
              E_INVALIDARG);
    EXPECT_TRUE(observer->recording().lines().empty());
  }
  // Every priority of the service passes.
  for (const LONG priority : {LONG{0}, LONG{1}, LONG{2}}) {
    SCOPED_TRACE(priority);
    EXPECT_THAT(FirstLine(CheckForUpdate(L"app-one", L"", priority)),
                HasSubstr("text=priority=" + std::to_string(priority)));
  }
}

TEST_F(SystemComServerTest, InternalServiceAnswersRunAndHello) {
  ComPtr<IUpdaterInternalSystem> internal;
  ASSERT_EQ(Activate(CLSID_UpdaterInternalSystemClass, internal), S_OK);
  for (const bool hello : {true, false}) {
    ComPtr<TestInternalCallback> callback;
    callback.Attach(new TestInternalCallback());
    ASSERT_EQ(hello ? internal->Hello(Sys(callback.Get()))
                    : internal->Run(Sys(callback.Get())),
              S_OK);
    ASSERT_TRUE(callback->recording().WaitForEnd());
    EXPECT_THAT(callback->recording().lines(), ElementsAre("run=0"));
  }
  EXPECT_EQ(internal->Run(nullptr), E_INVALIDARG);
  ComPtr<IUpdaterInternalUser> user;
  EXPECT_EQ(internal->QueryInterface(IID_PPV_ARGS(&user)), E_NOINTERFACE);
  test::ReleaseLater(internal.Detach());
  EXPECT_TRUE(internal_stopped_->Wait());
  internal_stopped_->Reset();
}

// A server without an update service still answers every call.
class SystemComServerWithoutServiceTest : public SystemComServerTest {
 protected:
  static void SetUpTestSuite() {
    Register(L"--no-service");
    ASSERT_EQ(Activate(CLSID_UpdaterSystemClass, updater_), S_OK);
  }
};

TEST_F(SystemComServerWithoutServiceTest, RepliesWithTheFallbackValues) {
  EXPECT_THAT(CheckForUpdate(L"app-one", L""),
              ElementsAre("complete=13 message="));
  for (const bool fetch : {true, false}) {
    ComPtr<TestCallback> callback;
    callback.Attach(new TestCallback());
    const HRESULT hr =
        fetch ? updater_->FetchPolicies(Sys(callback.Get()))
              : updater_->RegisterApp2(L"app", nullptr, nullptr, nullptr, L"1",
                                       nullptr, nullptr, Sys(callback.Get()));
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->recording().WaitForEnd());
    EXPECT_THAT(callback->recording().lines(), ElementsAre("run=-1"));
  }
  ComPtr<TestCallback> periodic;
  periodic.Attach(new TestCallback());
  ASSERT_EQ(updater_->RunPeriodicTasks(Sys(periodic.Get())), S_OK);
  ASSERT_TRUE(periodic->recording().WaitForEnd());
  EXPECT_THAT(periodic->recording().lines(), ElementsAre("run=0"));
  ComPtr<TestAppStatesCallback> states;
  states.Attach(new TestAppStatesCallback());
  ASSERT_EQ(updater_->GetAppStates(Sys(states.Get())), S_OK);
  ASSERT_TRUE(states->recording().WaitForEnd());
  EXPECT_THAT(states->recording().lines(), ElementsAre("empty"));
  EXPECT_EQ(updater_->CancelInstalls(L"app"), S_OK);
}

TEST_F(SystemComServerWithoutServiceTest, InternalRunStillAnswers) {
  ComPtr<IUpdaterInternalSystem> internal;
  ASSERT_EQ(Activate(CLSID_UpdaterInternalSystemClass, internal), S_OK);
  ComPtr<TestInternalCallback> callback;
  callback.Attach(new TestInternalCallback());
  ASSERT_EQ(internal->Run(Sys(callback.Get())), S_OK);
  ASSERT_TRUE(callback->recording().WaitForEnd());
  EXPECT_THAT(callback->recording().lines(), ElementsAre("run=0"));
  test::ReleaseLater(internal.Detach());
  EXPECT_TRUE(internal_stopped_->Wait());
  internal_stopped_->Reset();
}

// The user scope: COM does not find per-user classes under Wine, so the
// test starts the server itself; a running server needs no class entry.
class UserComServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const IID* iid : {&IID_IUpdaterUser, &IID_IUpdater2User,
                           &IID_IUpdaterObserverUser, &IID_IUpdaterCallbackUser,
                           &IID_IUpdateStateUser, &IID_ICompleteStatusUser}) {
      registration_.RegisterInterface(*iid, L"1");
    }
    UseTestProxyUnderWine(registration_);
  }
  void TearDown() override { ::CoUninitialize(); }

  test::ScopedComRegistration registration_;
};

TEST_F(UserComServerTest, ActivatesFromThePerUserClassEntry) {
  SKIP_UNDER_WINE(
      "per-user COM classes (HKCU\\Software\\Classes) are not found by "
      "activation");
  const std::wstring key = L"Software\\Classes\\CLSID\\" +
                           StringFromGuid(CLSID_UpdaterUserClass) +
                           L"\\LocalServer32";
  HKEY hkey = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &hkey, nullptr),
            ERROR_SUCCESS);
  const std::wstring command =
      test::ComTestServerCommandLine(L"--group=ActiveUser");
  ::RegSetValueExW(hkey, nullptr, 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(hkey);
  ComPtr<IUpdaterUser> updater;
  EXPECT_EQ(Activate(CLSID_UpdaterUserClass, updater), S_OK);
  updater.Reset();
  ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\CLSID\\" +
                                       StringFromGuid(CLSID_UpdaterUserClass))
                                          .c_str());
}

TEST_F(UserComServerTest, ServesTheUserVariantsFromARunningServer) {
  test::NamedEvent ready(L"user-ready");
  test::NamedEvent stopped(L"user-stopped");
  test::NamedEvent quit(L"user-quit");
  std::wstring command = test::ComTestServerCommandLine(
      L"--group=ActiveUser --ready-event=" + ready.name() +
      L" --stopped-event=" + stopped.name() + L" --quit-event=" + quit.name());
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(base::test::CreateProcessWithRetry(L"updater_impl_unittest",
                                                 command, 0, process));
  ::CloseHandle(process.hThread);
  ASSERT_TRUE(ready.Wait());
  {
    ComPtr<IUpdater2User> updater;
    ASSERT_EQ(Activate(CLSID_UpdaterUserClass, updater), S_OK);
    ComPtr<IUpdaterSystem> system;
    EXPECT_EQ(updater->QueryInterface(IID_PPV_ARGS(&system)), E_NOINTERFACE);
    ComPtr<TestObserver> observer;
    observer.Attach(new TestObserver());
    ASSERT_EQ(updater->Install2(L"app-user", nullptr, nullptr, nullptr, L"2",
                                nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                User(observer.Get())),
              S_OK);
    ASSERT_TRUE(observer->recording().WaitForEnd());
    EXPECT_EQ(observer->recording().lines().back(), "complete=10 message=");
  }
  // As in the system scope, the server stops once its client has gone.
  EXPECT_TRUE(stopped.Wait());
  if (!stopped.IsSet()) {
    quit.Set();
    stopped.Wait();
  }
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  EXPECT_EQ(exit_code, 0u);
  ::CloseHandle(process.hProcess);
}

// The process's multithreaded apartment lives for the whole run: Wine
// does not always serve callbacks again in an apartment made anew.
class ComApartmentEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { ::CoUninitialize(); }
};

[[maybe_unused]] ::testing::Environment* const kComApartment =
    ::testing::AddGlobalTestEnvironment(new ComApartmentEnvironment());

}  // namespace
}  // namespace updater
