// The legacy entry object, app bundle and application in process, over the
// real configurator and persisted data and a recording update service: the
// registration of a new install and its removal at release, checks,
// updates and installs with the states a polling client reads, the version
// objects and the members' edge cases. Calls that wait for the main
// sequence are made from a thread of their own, as COM's RPC threads would.
#include "brisel/updater/app/server/win/app_bundle_web_impl.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_thread_pool.h"
#include "base/version.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app/server/win/test/fake_update_service.h"
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"
#include "brisel/updater/app/server/win/test/test_app_server.h"
#include "brisel/updater/app/server/win/update3_web_impl.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using test::TakeBstr;
using State = UpdateState::State;
using Result = UpdateService::Result;

// An owned BSTR for the call arguments.
class Bstr {
 public:
  // The length is passed explicitly, so an empty text becomes an empty but non-null BSTR. A test
  // that wants a null argument has to pass nullptr itself.
  explicit Bstr(const std::wstring& text)
      : text_(
            ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  // The destructor frees the string, so a copy would free it a second time.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(text_); }
  // Lends the string without giving it up. A temporary Bstr in a call lives until the full
  // expression ends, which covers the whole call.
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

// The values of one state snapshot. The defaults remain where a read failed, and 0 is not a state
// that the tests wait for.
struct StateReading {
  LONG state = 0;
  LONG error = 0;
  std::wstring available_version;
};

// Asks for one snapshot and reads all three values from it, so they belong to the same moment. A
// failed step is recorded as a test failure and the defaults are returned, which keeps the polling
// helpers from using a null pointer.
StateReading ReadState(IAppWeb* app) {
  StateReading reading;
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(app->get_currentState(&dispatch), S_OK);
  ComPtr<ICurrentState> state;
  if (!dispatch || FAILED(dispatch.As(&state))) {
    ADD_FAILURE() << "no state";
    return reading;
  }
  EXPECT_EQ(state->get_stateValue(&reading.state), S_OK);
  EXPECT_EQ(state->get_errorCode(&reading.error), S_OK);
  BSTR text = nullptr;
  EXPECT_EQ(state->get_availableVersion(&text), S_OK);
  reading.available_version = TakeBstr(text);
  return reading;
}

// Answers a marker instead of failing the test when there is no version object, so that it can
// serve inside a polling condition. The marker matches no version text that the tests expect.
std::wstring VersionText(IDispatch* dispatch) {
  ComPtr<IAppVersionWeb> version;
  if (!dispatch || FAILED(dispatch->QueryInterface(IID_PPV_ARGS(&version)))) {
    return L"<none>";
  }
  BSTR text = nullptr;
  EXPECT_EQ(version->get_version(&text), S_OK);
  return TakeBstr(text);
}

// Builds what the update service would send through `state_update`. Fields not set here keep their
// defaults, and an empty `next_version` stands for a report that names no version.
UpdateState Report(const std::string& app_id,
                   State state,
                   const std::string& next_version = "") {
  UpdateState report;
  report.app_id = app_id;
  report.state = state;
  report.next_version = next_version;
  return report;
}

class AppBundleWebImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the entry object is made, so that TearDown can demand that the entry object,
    // too, is gone.
    baseline_objects_ = ComServerModule::Get().GetObjectCount();
    service_ = base::MakeSharedRef<test::FakeUpdateService>();
    ASSERT_NO_FATAL_FAILURE(stand_.SetUp({}, service_));
    app_id_ = stand_.env().NewAppId();
    ComPtr<IUnknown> unknown;
    // `unknown` is released at the end of SetUp; from then on `entry_` is what keeps the entry
    // object alive.
    ASSERT_EQ(CreateComObject<Update3WebImpl>(&unknown), S_OK);
    ASSERT_EQ(unknown.As(&entry_), S_OK);
    bundle_ = NewBundle();
    ASSERT_TRUE(bundle_);
  }

  void TearDown() override {
    // The service ends what it was given, the client drops its objects; a
    // new install's removal waits for the main sequence, which runs here.
    for (test::FakeUpdateService::Call& call : service_->calls()) {
      // Callbacks that a test already moved out and ran are empty and are skipped. The others are
      // still owed an answer, for example when a test ends in the middle of a check.
      if (call.callback) {
        std::move(call.callback).Run(Result::kUpdateCanceled);
      }
    }
    // Dropping the records also drops their `state_update` callbacks, so no reference that these
    // may hold is left when the objects are counted.
    service_->calls().clear();
    ASSERT_TRUE(stand_.CallOnRpcThread([&] {
      app_.Reset();
      bundle_.Reset();
      entry_.Reset();
    }));
    // The last releases can follow the client's own by some tasks, so the count is polled and not
    // compared once. An object that leaks shows up here as a timeout, with both counts printed.
    EXPECT_TRUE(stand_.env().RunUntil([&] {
      return ComServerModule::Get().GetObjectCount() == baseline_objects_;
    })) << ComServerModule::Get().GetObjectCount()
        << " " << baseline_objects_;
  }

  // Returns null after recording a failure, so a caller that goes on to use the bundle has to
  // check it first, as SetUp does.
  ComPtr<IAppBundleWeb> NewBundle() {
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(entry_->createAppBundleWeb(&dispatch), S_OK);
    ComPtr<IAppBundleWeb> bundle;
    if (dispatch) {
      EXPECT_EQ(dispatch.As(&bundle), S_OK);
    }
    return bundle;
  }

  std::wstring app_id() const { return base::ConvertUTF8ToWide(app_id_); }

  // createApp on an RPC thread (it may wait for the registration); on
  // success `app_` is the bundle's application.
  HRESULT CreateApp(const std::wstring& brand,
                    const std::wstring& language,
                    const std::wstring& ap) {
    // Stays E_UNEXPECTED if the lambda never runs, so a failed thread call cannot pass for a
    // successful creation. The lambda writes to this local by reference and must therefore have
    // ended before CreateApp returns.
    HRESULT hr = E_UNEXPECTED;
    EXPECT_TRUE(stand_.CallOnRpcThread([&] {
      hr = bundle_->createApp(Bstr(app_id()), Bstr(brand), Bstr(language),
                              Bstr(ap));
    }));
    if (SUCCEEDED(hr)) {
      TakeApp();
    }
    return hr;
  }
  // Called on the test's own thread, unlike CreateApp: an installed application is not registered,
  // so its creation does not wait for the main sequence.
  void CreateInstalledApp() {
    ASSERT_EQ(bundle_->createInstalledApp(Bstr(app_id())), S_OK);
    TakeApp();
  }
  // Replaces `app_` with whatever the bundle now holds. The ASSERTs return from this helper only,
  // so after a failure the calling test still runs on.
  void TakeApp() {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(bundle_->get_appWeb(0, &dispatch), S_OK);
    ASSERT_EQ(dispatch.As(&app_), S_OK);
  }

  // The latest call that reached the service.
  test::FakeUpdateService::Call* WaitForCall(size_t count) {
    // `count` is the number of calls expected since the start of the test, so WaitForCall(2) waits
    // for two records and returns the one at index 1. The pointer leads into the service's own
    // list; the tests finish with one record before they start the next operation.
    if (!stand_.env().RunUntil(
            [&] { return service_->calls().size() >= count; })) {
      ADD_FAILURE() << "no call " << count;
      return nullptr;
    }
    return &service_->calls()[count - 1];
  }
  // Each round takes a new snapshot. A state that passes between two rounds would be missed, so
  // the tests hold the service at a state by sending the next report only after this one has been
  // read.
  bool WaitForState(LONG state) {
    return stand_.env().RunUntil(
        [&] { return ReadState(app_.Get()).state == state; });
  }
  // A report is stored once the next version it carries is readable.
  bool WaitForNextVersion(const std::wstring& version) {
    // Until a usable version is stored, get_nextVersionWeb fails, and the round counts as not yet.
    return stand_.env().RunUntil([&] {
      ComPtr<IDispatch> next;
      return SUCCEEDED(app_->get_nextVersionWeb(&next)) &&
             VersionText(next.Get()) == version;
    });
  }

  // Lets go of the application and the bundle but keeps `entry_`, so a test can look at the
  // registration afterwards and make another bundle. The main sequence has to run meanwhile, since
  // the removal of a new install waits for it.
  void ReleaseOnRpcThread() {
    ASSERT_TRUE(stand_.CallOnRpcThread([&] {
      app_.Reset();
      bundle_.Reset();
    }));
    // Waiting for the count makes sure that the application is really gone, and its removal with
    // it, before the test reads the persisted data.
    ASSERT_TRUE(stand_.env().RunUntil([&] {
      return ComServerModule::Get().GetObjectCount() ==
             baseline_objects_ + 1;  // The entry object.
    }));
  }

  PersistedData& persisted_data() { return stand_.env().persisted_data(); }

  // Members are destroyed in reverse order, so the environment declared first outlives the service
  // and the COM pointers below it.
  test::LegacyServerEnvironment stand_;
  base::SharedRef<test::FakeUpdateService> service_;
  ULONG baseline_objects_ = 0;
  std::string app_id_;
  ComPtr<IZemblaUpdate3Web> entry_;
  ComPtr<IAppBundleWeb> bundle_;
  ComPtr<IAppWeb> app_;
};

TEST_F(AppBundleWebImplTest, EntryObjectMakesIndependentBundles) {
  EXPECT_EQ(entry_->createAppBundleWeb(nullptr), E_INVALIDARG);
  ComPtr<IAppBundleWeb> other = NewBundle();
  ASSERT_TRUE(other);
  EXPECT_NE(other.Get(), bundle_.Get());
  // An application in one bundle is not in the other.
  CreateInstalledApp();
  ComPtr<IDispatch> none;
  // The valid index gets past the argument check, so E_UNEXPECTED shows that the second bundle has
  // no application of its own.
  EXPECT_EQ(other->get_appWeb(0, &none), E_UNEXPECTED);

  // The process's scope (user here) decides the variant it answers.
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(entry_->QueryInterface(IID_IZemblaUpdate3WebUser, &unknown), S_OK);
  unknown.Reset();
  EXPECT_EQ(entry_->QueryInterface(IID_IZemblaUpdate3WebSystem, &unknown),
            E_NOINTERFACE);
  EXPECT_EQ(bundle_->QueryInterface(IID_IAppBundleWebUser, &unknown), S_OK);
  unknown.Reset();
  EXPECT_EQ(app_->QueryInterface(IID_IAppWebUser, &unknown), S_OK);

  // The three entry classes make this object.
  int entry_classes = 0;
  // The table is searched by class id, so the test does not depend on the order of its entries.
  // The count at the end catches a class that is absent or listed twice in place of another.
  for (const ClassObjectEntry& entry : kClassObjects) {
    if (::IsEqualCLSID(*entry.clsid, CLSID_ZemblaUpdate3WebUserClass) ||
        ::IsEqualCLSID(*entry.clsid, CLSID_ZemblaUpdate3WebSystemClass) ||
        ::IsEqualCLSID(*entry.clsid, CLSID_ZemblaUpdate3WebServiceClass)) {
      ++entry_classes;
      ASSERT_TRUE(entry.create);
      ComPtr<IUnknown> made;
      ASSERT_EQ(entry.create(&made), S_OK);
      ComPtr<IZemblaUpdate3Web> web;
      EXPECT_EQ(made.As(&web), S_OK);
    }
  }
  EXPECT_EQ(entry_classes, 3);
}

TEST_F(AppBundleWebImplTest, EmptyBundleAndUnsupportedMembers) {
  // With nothing created yet, each forwarding member has to answer without touching a null
  // application.
  EXPECT_EQ(bundle_->checkForUpdate(), E_UNEXPECTED);
  EXPECT_EQ(bundle_->download(), E_UNEXPECTED);
  EXPECT_EQ(bundle_->install(), E_UNEXPECTED);
  EXPECT_EQ(bundle_->cancel(), E_UNEXPECTED);
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(bundle_->get_appWeb(0, &dispatch), E_UNEXPECTED);
  // The null output is refused as an argument error although the bundle is empty too: arguments
  // are checked first.
  EXPECT_EQ(bundle_->get_appWeb(0, nullptr), E_INVALIDARG);
  CreateInstalledApp();
  // Both sides of the only valid index, 0, tried while the bundle does hold an application, so
  // that emptiness cannot be the cause.
  EXPECT_EQ(bundle_->get_appWeb(1, &dispatch), E_INVALIDARG);
  EXPECT_EQ(bundle_->get_appWeb(-1, &dispatch), E_INVALIDARG);

  INT length = 0;
  EXPECT_EQ(bundle_->get_length(&length), E_NOTIMPL);
  EXPECT_EQ(bundle_->createAllInstalledApps(), E_NOTIMPL);
  BSTR text = nullptr;
  EXPECT_EQ(bundle_->get_displayLanguage(&text), E_NOTIMPL);
  EXPECT_EQ(bundle_->pause(), E_NOTIMPL);
  EXPECT_EQ(bundle_->resume(), E_NOTIMPL);
  EXPECT_EQ(bundle_->downloadPackage(Bstr(app_id()), Bstr(L"p")), E_NOTIMPL);
  VARIANT state;
  ::VariantInit(&state);
  EXPECT_EQ(bundle_->get_currentState(&state), E_NOTIMPL);
  // These three succeed without storing anything, so a client that sets them before its real work
  // is not stopped. The language set here is not the one that a check or an install uses; that one
  // comes from createApp.
  EXPECT_EQ(bundle_->put_displayLanguage(Bstr(L"de")), S_OK);
  EXPECT_EQ(bundle_->put_parentHWND(0x1234), S_OK);
  EXPECT_EQ(bundle_->initialize(), S_OK);
  EXPECT_EQ(app_->launch(), E_NOTIMPL);
  EXPECT_EQ(app_->uninstall(), E_NOTIMPL);
  // download alone starts nothing.
  EXPECT_EQ(bundle_->download(), S_OK);
  // Runs whatever was posted first; otherwise an empty list could merely mean that a call had not
  // arrived yet.
  stand_.env().RunUntilIdle();
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(AppBundleWebImplTest, CreationRefusesBadArguments) {
  // Long enough to be refused, both as a brand and as an ap.
  const std::wstring long_text(16385, L'x');
  // Application ids that neither creation takes.
  for (const wchar_t* bad_id :
       {static_cast<const wchar_t*>(nullptr), L"", L"a/b", L".app", L"a\\b"}) {
    SCOPED_TRACE(testing::Message() << (bad_id ? bad_id : L"<null>"));
    // The null case passes a null BSTR through to both creations, and SysFreeString below accepts
    // null.
    BSTR id = bad_id ? ::SysAllocString(bad_id) : nullptr;
    ASSERT_TRUE(stand_.CallOnRpcThread([&] {
      // The other arguments are null throughout. That is allowed, so the refusal comes from the id
      // alone.
      EXPECT_EQ(bundle_->createApp(id, nullptr, nullptr, nullptr),
                E_INVALIDARG);
      EXPECT_EQ(bundle_->createInstalledApp(id), E_INVALIDARG);
    }));
    ::SysFreeString(id);
  }
  struct Case {
    std::wstring brand;
    std::wstring language;
    std::wstring ap;
  };
  // Each case breaks one argument and leaves the others empty. The language is measured in UTF-8
  // bytes: "de-" takes 3 and each of the four umlauts takes 2, which makes 3 + 4 * 2 = 11, one
  // more than the 10 bytes that are accepted further down.
  const Case cases[] = {
      {long_text, L"", L""},
      {L"", L"de-de-de-de", L""},                  // 11 bytes.
      {L"", L"de-\u00e4\u00e4\u00e4\u00e4", L""},  // 7 characters, 11 bytes.
      {L"", L"", long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.brand.size() << " " << c.language << " " << c.ap.size());
    EXPECT_EQ(CreateApp(c.brand, c.language, c.ap), E_INVALIDARG);
  }
  // Nothing was made.
  ComPtr<IDispatch> dispatch;
  // The refused calls must also leave the bundle free: the creation that follows succeeds in this
  // same bundle.
  EXPECT_EQ(bundle_->get_appWeb(0, &dispatch), E_UNEXPECTED);
  // A null brand, language and ap count as empty; 10 bytes of language fit.
  EXPECT_EQ(CreateApp(L"", L"de-de-de-d", L""), S_OK);
  // One application per bundle.
  EXPECT_EQ(CreateApp(L"", L"", L""), E_UNEXPECTED);
  EXPECT_EQ(bundle_->createInstalledApp(Bstr(app_id())), E_UNEXPECTED);
  ComPtr<IDispatch> first;
  // The same pointer as the one taken after the first creation shows that the refused ones did not
  // replace the application.
  ASSERT_EQ(bundle_->get_appWeb(0, &first), S_OK);
  ComPtr<IDispatch> same;
  ASSERT_EQ(app_.As(&same), S_OK);
  EXPECT_EQ(first.Get(), same.Get());
}

TEST_F(AppBundleWebImplTest, NewInstallIsRegisteredAndRemovedWithoutAVersion) {
  ASSERT_EQ(CreateApp(L"BRND", L"de", L"beta"), S_OK);
  // Registered on the main sequence with the null version, brand and ap.
  EXPECT_EQ(persisted_data().GetProductVersion(app_id_),
            base::Version("0.0.0.0"));
  EXPECT_EQ(persisted_data().GetBrandCode(app_id_), "BRND");
  EXPECT_EQ(persisted_data().GetAp(app_id_), "beta");
  ReleaseOnRpcThread();
  EXPECT_FALSE(persisted_data().GetProductVersion(app_id_).IsValid());
  EXPECT_FALSE(persisted_data().HasApp(app_id_));
}

TEST_F(AppBundleWebImplTest, NewInstallThatGotAVersionStays) {
  ASSERT_EQ(CreateApp(L"BRND", L"", L""), S_OK);
  // The installer registered its version meanwhile.
  persisted_data().SetProductVersion(app_id_, base::Version("1.0.2"));
  ReleaseOnRpcThread();
  EXPECT_EQ(persisted_data().GetProductVersion(app_id_),
            base::Version("1.0.2"));
}

TEST_F(AppBundleWebImplTest, AppKnownToThePersistedDataKeepsItsRegistration) {
  // Known before createApp, so the registration meets an existing version and brand. Of the new
  // values only the ap is taken over.
  persisted_data().SetProductVersion(app_id_, base::Version("3.0"));
  persisted_data().SetBrandCode(app_id_, "OLD1");
  ASSERT_EQ(CreateApp(L"NEW1", L"", L"stable"), S_OK);
  // Registered again, but a known version keeps its version and brand.
  EXPECT_EQ(persisted_data().GetProductVersion(app_id_), base::Version("3.0"));
  EXPECT_EQ(persisted_data().GetBrandCode(app_id_), "OLD1");
  EXPECT_EQ(persisted_data().GetAp(app_id_), "stable");
  ReleaseOnRpcThread();
  // 3.0 is not the null version, so releasing the application removes nothing.
  EXPECT_EQ(persisted_data().GetProductVersion(app_id_), base::Version("3.0"));
}

TEST_F(AppBundleWebImplTest, AppRegisteredInTheRegistryIsLeftAlone) {
  // Its installer wrote "pv": nothing is registered, the ap is rewritten.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(app_id_), kRegValuePv,
                    L"1.0");
  test::WriteString(HKEY_CURRENT_USER, GetAppClientStateKey(app_id_),
                    kRegValueAp, L"old");
  ASSERT_EQ(CreateApp(L"", L"", L"new"), S_OK);
  EXPECT_EQ(test::ReadString32(HKEY_CURRENT_USER, GetAppClientStateKey(app_id_),
                               kRegValueAp),
            L"new");
  // The persisted data must not learn of the application. If it did, the release below could take
  // it for an unfinished new install.
  EXPECT_FALSE(persisted_data().HasApp(app_id_));
  ReleaseOnRpcThread();
  // No removal: the ClientState key stays.
  EXPECT_EQ(test::ReadString32(HKEY_CURRENT_USER, GetAppClientStateKey(app_id_),
                               kRegValueAp),
            L"new");

  // Without an ap, the stored one stays.
  bundle_ = NewBundle();
  ASSERT_EQ(CreateApp(L"", L"", L""), S_OK);
  EXPECT_EQ(test::ReadString32(HKEY_CURRENT_USER, GetAppClientStateKey(app_id_),
                               kRegValueAp),
            L"new");
}

TEST_F(AppBundleWebImplTest, CheckThenDownloadThenUpdate) {
  CreateInstalledApp();
  // State 1 is what an application reads before any operation has started.
  EXPECT_EQ(ReadState(app_.Get()).state, 1);
  ASSERT_EQ(bundle_->checkForUpdate(), S_OK);
  test::FakeUpdateService::Call* check = WaitForCall(1);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, "check");
  EXPECT_EQ(check->app_id, app_id_);
  EXPECT_EQ(check->priority, UpdateService::Priority::kForeground);
  // Follows from createInstalledApp: an installed application is not offered the version it
  // already has.
  EXPECT_EQ(check->policy, UpdateService::PolicySameVersionUpdate::kNotAllowed);
  EXPECT_EQ(check->language, "");

  check->state_update.Run(Report(app_id_, State::kCheckingForUpdates));
  ASSERT_TRUE(WaitForState(3));
  // The service reports the update before the check has ended.
  check->state_update.Run(Report(app_id_, State::kUpdateAvailable, "2.0"));
  ASSERT_TRUE(WaitForNextVersion(L"2.0"));
  EXPECT_EQ(ReadState(app_.Get()).state, 3);
  EXPECT_EQ(ReadState(app_.Get()).available_version, L"2.0");
  std::move(check->callback).Run(Result::kSuccess);
  ASSERT_TRUE(WaitForState(4));
  // Changes just the state that the client reads, to 11. The install below is the second recorded
  // call, so the download made none.
  ASSERT_EQ(bundle_->download(), S_OK);
  EXPECT_EQ(ReadState(app_.Get()).state, 11);

  // An installed application is updated, with the install data index set
  // before.
  ASSERT_EQ(app_->put_serverInstallDataIndex(Bstr(L"index-7")), S_OK);
  ASSERT_EQ(bundle_->install(), S_OK);
  test::FakeUpdateService::Call* update = WaitForCall(2);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->kind, "update");
  EXPECT_EQ(update->install_data_index, "index-7");
  EXPECT_EQ(update->policy,
            UpdateService::PolicySameVersionUpdate::kNotAllowed);
  update->state_update.Run(Report(app_id_, State::kInstalling, "2.0"));
  ASSERT_TRUE(WaitForState(13));
  // The check's result is still stored: installed reads 14 at once.
  update->state_update.Run(Report(app_id_, State::kUpdated, "2.0"));
  ASSERT_TRUE(WaitForState(14));
  std::move(update->callback).Run(Result::kSuccess);
  // Lets the callback's effects arrive, so that the last line shows the final result leaving 14 in
  // place.
  stand_.env().RunUntilIdle();
  EXPECT_EQ(ReadState(app_.Get()).state, 14);
}

TEST_F(AppBundleWebImplTest, NewInstallIsInstalled) {
  // The three values come back below in the registration and in the language of the install call.
  ASSERT_EQ(CreateApp(L"BRND", L"fr", L"canary"), S_OK);
  ASSERT_EQ(app_->put_serverInstallDataIndex(Bstr(L"ix")), S_OK);
  ASSERT_EQ(bundle_->install(), S_OK);
  test::FakeUpdateService::Call* install = WaitForCall(1);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->kind, "install");
  EXPECT_EQ(install->registration.app_id, app_id_);
  EXPECT_EQ(install->registration.brand_code, "BRND");
  EXPECT_EQ(install->registration.ap, "canary");
  // Sent with the null version, since no installer has registered a real one yet.
  EXPECT_EQ(install->registration.version, "0.0.0.0");
  EXPECT_FALSE(install->registration.install_id.has_value());
  EXPECT_EQ(install->install_data_index, "ix");
  EXPECT_EQ(install->priority, UpdateService::Priority::kForeground);
  EXPECT_EQ(install->language, "fr");
  // An error without any state report.
  std::move(install->callback).Run(Result::kInstallFailed);
  ASSERT_TRUE(WaitForState(17));
  EXPECT_EQ(ReadState(app_.Get()).error, -1);

  // A check of a new install may offer the installed version again.
  ASSERT_EQ(bundle_->checkForUpdate(), S_OK);
  test::FakeUpdateService::Call* check = WaitForCall(2);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, "check");
  EXPECT_EQ(check->policy, UpdateService::PolicySameVersionUpdate::kAllowed);
  EXPECT_EQ(check->language, "fr");
  // The check's own callback is not run here; state 16 has to appear without it. TearDown ends the
  // check afterwards.
  check->state_update.Run(Report(app_id_, State::kNoUpdate));
  // The earlier result is still stored, so no update reads 16 at once.
  ASSERT_TRUE(WaitForState(16));
}

TEST_F(AppBundleWebImplTest, NoUpdateReadsCheckingUntilTheResult) {
  CreateInstalledApp();
  // The application's first operation, so no earlier result is stored. That is the difference from
  // the second check in NewInstallIsInstalled, where the same report reads 16 at once.
  ASSERT_EQ(bundle_->checkForUpdate(), S_OK);
  test::FakeUpdateService::Call* check = WaitForCall(1);
  ASSERT_TRUE(check);
  check->state_update.Run(Report(app_id_, State::kNoUpdate, "1.0"));
  ASSERT_TRUE(WaitForNextVersion(L"1.0"));
  // The report has arrived, as its version shows, and still the client reads 3 until the callback
  // runs.
  EXPECT_EQ(ReadState(app_.Get()).state, 3);
  std::move(check->callback).Run(Result::kSuccess);
  ASSERT_TRUE(WaitForState(16));
}

TEST_F(AppBundleWebImplTest, WithoutAnUpdateServiceTheOperationStops) {
  CreateInstalledApp();
  // Takes the service away after the application was made, so the check starts and then finds
  // nothing to call.
  test::TestAppServer::Get().Serve(nullptr, nullptr);
  // The call itself still succeeds. The failure reaches the client through the state it polls, as
  // 17 with error -1.
  ASSERT_EQ(bundle_->checkForUpdate(), S_OK);
  ASSERT_TRUE(WaitForState(17));
  EXPECT_EQ(ReadState(app_.Get()).error, -1);
  // cancel has nothing to reach and still answers.
  EXPECT_EQ(bundle_->cancel(), S_OK);
  stand_.env().RunUntilIdle();
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(AppBundleWebImplTest, CancelReachesTheService) {
  CreateInstalledApp();
  EXPECT_EQ(bundle_->cancel(), S_OK);
  EXPECT_EQ(app_->cancel(), S_OK);
  // The bundle forwards to the same application, so both ways of cancelling arrive with the same
  // id, and neither needs a running operation.
  ASSERT_TRUE(
      stand_.env().RunUntil([&] { return service_->canceled().size() == 2; }));
  EXPECT_EQ(service_->canceled()[0], app_id_);
  EXPECT_EQ(service_->canceled()[1], app_id_);
}

TEST_F(AppBundleWebImplTest, VersionObjects) {
  CreateInstalledApp();
  ComPtr<IDispatch> version;
  // get_currentVersionWeb reads the persisted data and waits for the main sequence, so it is
  // called from the other thread. get_nextVersionWeb below only reads the stored report and is
  // called directly.
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    EXPECT_EQ(app_->get_currentVersionWeb(nullptr), E_INVALIDARG);
    // Not registered: no version.
    EXPECT_EQ(app_->get_currentVersionWeb(&version), E_FAIL);
    EXPECT_FALSE(version);
  }));
  persisted_data().SetProductVersion(app_id_, base::Version("1.2.3.4"));
  ASSERT_TRUE(stand_.CallOnRpcThread(
      [&] { EXPECT_EQ(app_->get_currentVersionWeb(&version), S_OK); }));
  EXPECT_EQ(VersionText(version.Get()), L"1.2.3.4");

  EXPECT_EQ(app_->get_nextVersionWeb(nullptr), E_INVALIDARG);
  version.Reset();
  // No report has arrived yet, so there is no next version to give.
  EXPECT_EQ(app_->get_nextVersionWeb(&version), E_FAIL);
  ASSERT_EQ(bundle_->checkForUpdate(), S_OK);
  test::FakeUpdateService::Call* check = WaitForCall(1);
  ASSERT_TRUE(check);
  // "abc" is passed on as text in the snapshot, but it does not parse as a version, so no version
  // object is made from it. The empty text below fails in the same way.
  check->state_update.Run(Report(app_id_, State::kCheckingForUpdates, "abc"));
  ASSERT_TRUE(stand_.env().RunUntil(
      [&] { return ReadState(app_.Get()).available_version == L"abc"; }));
  EXPECT_EQ(app_->get_nextVersionWeb(&version), E_FAIL);
  check->state_update.Run(Report(app_id_, State::kCheckingForUpdates, ""));
  ASSERT_TRUE(stand_.env().RunUntil(
      [&] { return ReadState(app_.Get()).available_version.empty(); }));
  EXPECT_EQ(app_->get_nextVersionWeb(&version), E_FAIL);
  check->state_update.Run(Report(app_id_, State::kUpdateAvailable, "1.2"));
  ASSERT_TRUE(WaitForNextVersion(L"1.2"));
  // Each read makes a new object.
  ComPtr<IDispatch> again;
  ASSERT_EQ(app_->get_nextVersionWeb(&version), S_OK);
  ASSERT_EQ(app_->get_nextVersionWeb(&again), S_OK);
  // `version` still holds the first object, so its address cannot have been reused for the second
  // one.
  EXPECT_NE(version.Get(), again.Get());
}

TEST_F(AppBundleWebImplTest, AppMembers) {
  CreateInstalledApp();
  BSTR text = nullptr;
  EXPECT_EQ(app_->get_appId(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), app_id());
  EXPECT_EQ(app_->get_appId(nullptr), E_INVALIDARG);

  EXPECT_EQ(app_->get_serverInstallDataIndex(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"");
  EXPECT_EQ(app_->put_serverInstallDataIndex(nullptr), E_INVALIDARG);
  // Refused for its length. The check two lines below reads back a later value, so neither refused
  // call has spoiled the member.
  EXPECT_EQ(app_->put_serverInstallDataIndex(Bstr(std::wstring(16385, L'i'))),
            E_INVALIDARG);
  // Text outside ASCII has to survive the way in and out unchanged.
  EXPECT_EQ(app_->put_serverInstallDataIndex(Bstr(L"\u00e9t\u00e9")), S_OK);
  EXPECT_EQ(app_->get_serverInstallDataIndex(nullptr), E_INVALIDARG);
  EXPECT_EQ(app_->get_serverInstallDataIndex(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"\u00e9t\u00e9");

  ComPtr<IDispatch> command;
  // An empty id, a null id and a null output are refused as arguments, before the registry
  // matters.
  EXPECT_EQ(app_->get_command(Bstr(L""), &command), E_INVALIDARG);
  EXPECT_EQ(app_->get_command(nullptr, &command), E_INVALIDARG);
  EXPECT_EQ(app_->get_command(Bstr(L"run"), nullptr), E_INVALIDARG);
  // Not registered: the loading error.
  const HRESULT missing = app_->get_command(Bstr(L"run"), &command);
  // Any failure will do here, because the code comes from loading the command; what counts is that
  // no object is handed out.
  EXPECT_TRUE(FAILED(missing)) << std::hex << missing;
  EXPECT_FALSE(command);
  // The path is quoted because it may contain spaces. The command is never run in this test, so
  // its exit code 3 plays no part, and status 1 is that of a command not yet started.
  test::WriteString(HKEY_CURRENT_USER, GetAppCommandKey(app_id(), L"run"),
                    L"CommandLine",
                    L"\"" + test::WinTestChildPath().value() + L"\" exit 3");
  ASSERT_EQ(app_->get_command(Bstr(L"run"), &command), S_OK);
  ComPtr<IAppCommandWeb> web;
  ASSERT_EQ(command.As(&web), S_OK);
  UINT status = 0;
  EXPECT_EQ(web->get_status(&status), S_OK);
  EXPECT_EQ(status, 1u);
}

// The script host's way: names looked up and invoked through IDispatch.
TEST_F(AppBundleWebImplTest, LateBound) {
  // GetIDsOfNames takes an array of names that are not const, hence the cast and the address of a
  // single local. On failure DISPID_UNKNOWN is returned, which no member answers to.
  const auto id_of = [](IDispatch* dispatch, const wchar_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names = const_cast<LPOLESTR>(name);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &names, 1, 0, &id), S_OK)
        << name;
    return id;
  };
  ComPtr<IDispatch> bundle;
  ASSERT_EQ(bundle_.As(&bundle), S_OK);
  VARIANT argument;
  ::VariantInit(&argument);
  V_VT(&argument) = VT_BSTR;
  V_BSTR(&argument) = ::SysAllocString(app_id().c_str());
  // One positional argument and no named ones. `params` points at `argument`, so the variant has
  // to stay alive and unchanged until Invoke returns.
  DISPPARAMS params = {&argument, nullptr, 1, 0};
  VARIANT result;
  ::VariantInit(&result);
  ASSERT_EQ(
      bundle->Invoke(id_of(bundle.Get(), L"createInstalledApp"), IID_NULL, 0,
                     DISPATCH_METHOD, &params, &result, nullptr, nullptr),
      S_OK);
  ::VariantClear(&argument);

  // appWeb(0) is the default member.
  V_VT(&argument) = VT_I4;
  V_I4(&argument) = 0;
  params = {&argument, nullptr, 1, 0};
  ASSERT_EQ(bundle->Invoke(DISPID_VALUE, IID_NULL, 0,
                           DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                           &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(V_VT(&result), VT_DISPATCH);
  // The ComPtr takes its own reference before VariantClear releases the one held by the result;
  // the other order could leave a dangling pointer.
  ComPtr<IDispatch> app(V_DISPATCH(&result));
  ::VariantClear(&result);
  // A failing member reaches the caller as an exception carrying its
  // HRESULT.
  V_I4(&argument) = 1;
  EXCEPINFO exception = {};
  EXPECT_EQ(bundle->Invoke(DISPID_VALUE, IID_NULL, 0,
                           DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                           &result, &exception, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, E_INVALIDARG);
  ::SysFreeString(exception.bstrSource);
  ::SysFreeString(exception.bstrDescription);
  ::SysFreeString(exception.bstrHelpFile);

  DISPPARAMS none = {};
  ASSERT_EQ(test::GetPropertyByName(app.Get(), L"appId", &result), S_OK);
  ASSERT_EQ(V_VT(&result), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&result)), app_id());
  ::VariantClear(&result);

  ASSERT_EQ(bundle->Invoke(id_of(bundle.Get(), L"checkForUpdate"), IID_NULL, 0,
                           DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  test::FakeUpdateService::Call* check = WaitForCall(1);
  ASSERT_TRUE(check);
  check->state_update.Run(Report(app_id_, State::kCheckingForUpdates));
  // The late-bound form of WaitForState: each round fetches the `currentState` object and reads
  // its `stateValue` by name, until the report shows as 3.
  ASSERT_TRUE(stand_.env().RunUntil([&] {
    VARIANT state;
    ::VariantInit(&state);
    if (FAILED(test::GetPropertyByName(app.Get(), L"currentState", &state)) ||
        V_VT(&state) != VT_DISPATCH) {
      return false;
    }
    // As above, the snapshot needs its own reference before the variant is cleared.
    ComPtr<IDispatch> snapshot(V_DISPATCH(&state));
    ::VariantClear(&state);
    VARIANT value;
    ::VariantInit(&value);
    const bool read = SUCCEEDED(
        test::GetPropertyByName(snapshot.Get(), L"stateValue", &value));
    return read && V_VT(&value) == VT_I4 && V_I4(&value) == 3;
  }));
  // A member the object lacks.
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"noSuchMember");
  EXPECT_EQ(app->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

// In the system scope an install needs an administrator that the server
// can verify; outside a COM call there is none, so createApp is refused
// before anything is registered and the bundle stays empty. (Under Wine
// every process is an administrator, so a refused real caller cannot be
// shown; the refusal of an unverifiable one stands for it.)
TEST(AppBundleWebImplScopeTest, SystemScopeRefusesInstallsItCannotVerify) {
  // The scope belongs to the process, so the system variant needs a child started with the switch.
  // The DISABLED_ prefix keeps the child's half out of an ordinary run, where the scope would be
  // the wrong one.
  EXPECT_EQ(
      base::test::RunTestInChild(
          L"AppBundleWebImplScopeChildTest.DISABLED_SystemScope", L"--system"),
      base::test::kChildTestPassed);
}

TEST(AppBundleWebImplScopeChildTest, DISABLED_SystemScope) {
  base::CommandLine::Init(0, nullptr);
  // Applications keep their reports on a pool sequence of their own.
  base::test::ScopedThreadPool thread_pool;
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(CreateComObject<Update3WebImpl>(&unknown), S_OK);
  ComPtr<IZemblaUpdate3Web> entry;
  ASSERT_EQ(unknown.As(&entry), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(entry->createAppBundleWeb(&dispatch), S_OK);
  ComPtr<IAppBundleWeb> bundle;
  ASSERT_EQ(dispatch.As(&bundle), S_OK);
  // The system variants in a system process.
  ComPtr<IUnknown> face;
  EXPECT_EQ(bundle->QueryInterface(IID_IAppBundleWebSystem, &face), S_OK);
  face.Reset();
  EXPECT_EQ(bundle->QueryInterface(IID_IAppBundleWebUser, &face),
            E_NOINTERFACE);

  // E_ACCESSDENIED and not E_INVALIDARG: the null brand, language and ap passed the argument
  // check, and the refusal came from the application's own initialisation.
  EXPECT_EQ(bundle->createApp(Bstr(L"{app}"), nullptr, nullptr, nullptr),
            E_ACCESSDENIED);
  ComPtr<IDispatch> app;
  EXPECT_EQ(bundle->get_appWeb(0, &app), E_UNEXPECTED);
  // An installed application needs no rights.
  EXPECT_EQ(bundle->createInstalledApp(Bstr(L"{app}")), S_OK);
  EXPECT_EQ(bundle->get_appWeb(0, &app), S_OK);
  // Each pointer is let go by hand while the thread pool still exists and before the child ends.
  app.Reset();
  bundle.Reset();
  dispatch.Reset();
  entry.Reset();
  unknown.Reset();
  base::test::ExitFromChildTest();
}

}  // namespace
}  // namespace updater
