// The server's objects in process: what the updater object refuses on the
// calling thread, before anything reaches the server; an application
// state's dispatch; and the QueryInterface tables in both process scopes.
#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <initializer_list>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/test/run_test_in_child.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app/server/win/test/fake_update_service.h"
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"
#include "brisel/updater/app/server/win/updater_impl.h"
#include "brisel/updater/app/server/win/updater_internal_impl.h"
#include "brisel/updater/update_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Each test builds the real COM objects inside the test process and calls them directly, with no
// marshalling or registration in between. The updater comes from this helper, which creates it as
// IUnknown and then queries for IUpdater2; application states are constructed straight from an
// AppState. One test drives a check through a fake service and compares the module's object count
// before and after. The query tables depend on the scope of the whole process, so the same table
// function runs once here for the user scope and once in a child process started with --system.
ComPtr<IUpdater2> MakeUpdater() {
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(CreateComObject<UpdaterImpl>(&unknown), S_OK);
  ComPtr<IUpdater2> updater;
  EXPECT_EQ(unknown.As(&updater), S_OK);
  return updater;
}

TEST(UpdaterImplTest, RefusesBadArgumentsOnTheCallingThread) {
  ComPtr<IUpdater2> updater = MakeUpdater();
  // The null check on the out pointer comes back as an error code; the call below, with a real
  // pointer, yields a string that the caller must free.
  EXPECT_EQ(updater->GetVersion(nullptr), E_INVALIDARG);
  BSTR version = nullptr;
  ASSERT_EQ(updater->GetVersion(&version), S_OK);
  EXPECT_STREQ(version, L"152.4.0.30");
  ::SysFreeString(version);
  // A dummy observer pointer: none of these calls reaches it.
  auto* observer = reinterpret_cast<IUpdaterObserver*>(updater.Get());
  // The observer is not null here, so a refusal can only come from the argument under test. In
  // turn: an empty app id, a null app id, a language of 11 characters, and an empty installer
  // path.
  EXPECT_EQ(updater->CheckForUpdate2(L"", 0, 0, nullptr, observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(nullptr, 0, 0, nullptr, observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(L"a", 0, 0, L"12345678901", observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->RunInstaller2(L"a", L"", nullptr, nullptr, nullptr,
                                   nullptr, observer),
            E_INVALIDARG);
  // CancelInstalls takes no observer; the id, which reads a\b, is refused for its backslash.
  EXPECT_EQ(updater->CancelInstalls(L"a\\b"), E_INVALIDARG);
}

// The state and completion objects handed to an observer hold server
// references: once the observer has let them go, none is left behind to
// keep the server up.
TEST(UpdaterImplTest, ReportsHandedToTheObserverDoNotOutliveIt) {
  // Taken before the test creates anything, so the final comparison covers every counted object
  // made below.
  const ULONG baseline = ComServerModule::Get().GetObjectCount();
  auto service = base::MakeSharedRef<test::FakeUpdateService>();
  test::LegacyServerEnvironment stand;
  ASSERT_NO_FATAL_FAILURE(stand.SetUp({}, service));
  ComPtr<IUpdater2> updater = MakeUpdater();
  // ComPtr's constructor adds a reference to the one the new object starts with, making two; the
  // Release that follows brings it back to one, so resetting the pointer later really lets go.
  ComPtr<test::TestObserver> observer(new test::TestObserver());
  observer->Release();  // The pointer holds the only reference.
  ASSERT_EQ(updater->CheckForUpdate2(L"{app}", 2, 0, L"", observer.Get()),
            S_OK);
  // S_OK above only means that the call was accepted. The fake service records it later, once the
  // environment has run the pending work, and calls()[0] must not be read before then.
  ASSERT_TRUE(stand.env().RunUntil([&] { return !service->calls().empty(); }));
  UpdateState state;
  state.app_id = "{app}";
  state.state = UpdateState::State::kCheckingForUpdates;
  // The test plays the service: one state report, then the completion. The completion callback is
  // moved from because running it consumes it.
  service->calls()[0].state_update.Run(state);
  std::move(service->calls()[0].callback).Run(UpdateService::Result::kSuccess);
  // The recorded call still owns its state callback and whatever is bound to it; clearing the list
  // drops these, so that they cannot hold the count up.
  service->calls().clear();
  // Two lines are expected: one for the state and one for the completion.
  ASSERT_TRUE(stand.env().RunUntil(
      [&] { return observer->recording().lines().size() == 2; }));
  updater.Reset();
  observer.Reset();
  // The count is polled, not read once, because the last references may be released only after the
  // observer has recorded its second line.
  EXPECT_TRUE(stand.env().RunUntil([&] {
    return ComServerModule::Get().GetObjectCount() == baseline;
  })) << ComServerModule::Get().GetObjectCount()
      << " " << baseline;
}

// An application's state answers by dispatch from the type library beside
// the program, late-bound by name, and through its own interface.
TEST(UpdaterAppStateImplTest, AnswersByNameAndThroughItsInterface) {
  // Every field has a different value, so a property wired to the wrong field shows up as a
  // mismatch.
  AppState state;
  state.app_id = "app-six";
  state.version = "1.2";
  state.ap = "ap-6";
  state.brand_code = "BR6";
  state.brand_path = base::FilePath(L"C:\\brand6");
  state.ecp = base::FilePath(L"C:\\ecp6");
  ComPtr<IUnknown> object;
  // Attach takes over the new object's first reference without adding one. The cast names the base
  // through which the object is handed out as IUnknown.
  object.Attach(static_cast<PrimaryDispatch*>(new UpdaterAppStateImpl(state)));
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(object.As(&dispatch), S_OK);
  UINT count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> type_info;
  // A count of 1 makes index 0 the only valid one, so index 1 must be refused.
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, &type_info), E_INVALIDARG);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &type_info), S_OK);
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(type_info->GetTypeAttr(&attributes), S_OK);
  // The scope-neutral description, from the library of this scope.
  EXPECT_TRUE(::IsEqualIID(attributes->guid, __uuidof(IUpdaterAppState)));
  // The attributes belong to the type info and must be given back to it, after the last read of
  // the guid.
  type_info->ReleaseTypeAttr(attributes);

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } properties[] = {
      {L"appId", L"app-six"},
      {L"version", L"1.2"},
      {L"ap", L"ap-6"},
      {L"brandCode", L"BR6"},
      {L"brandPath", L"C:\\brand6"},
      {L"ecp", L"C:\\ecp6"},
  };
  // Each property takes the late-bound route: the name is turned into an id, and Invoke reads the
  // property by that id.
  for (const auto& property : properties) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(property.name)));
    LPOLESTR name = const_cast<LPOLESTR>(property.name);
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    DISPPARAMS no_arguments = {};
    VARIANT result;
    ::VariantInit(&result);
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET,
                               &no_arguments, &result, nullptr, nullptr),
              S_OK);
    // Asserted before the value is read, since V_BSTR is meaningful only when the variant's type
    // is VT_BSTR.
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_STREQ(V_BSTR(&result), property.value);
    ::VariantClear(&result);
  }
  LPOLESTR unknown_name = const_cast<LPOLESTR>(L"noSuchMember");
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &unknown_name, 1, 0, &id),
            DISP_E_UNKNOWNNAME);

  ComPtr<IUpdaterAppState> app_state;
  ASSERT_EQ(object.As(&app_state), S_OK);
  BSTR version = nullptr;
  ASSERT_EQ(app_state->get_version(&version), S_OK);
  EXPECT_STREQ(version, L"1.2");
  ::SysFreeString(version);
}

// One row of a query table. An id with both flags false must be refused in either scope.
struct QueryCase {
  const char* name;
  const IID* iid;
  bool in_user_scope;
  bool in_system_scope;
};

// Asks `object` for each id; each answer is S_OK with a pointer or
// E_NOINTERFACE with null, as the process's scope says.
void ExpectAnswers(IUnknown* object,
                   std::initializer_list<QueryCase> cases,
                   bool system_scope) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy, so that finding null after a refusal proves that QueryInterface
    // cleared it.
    void* answer = reinterpret_cast<void*>(1);
    const bool served = system_scope ? c.in_system_scope : c.in_user_scope;
    EXPECT_EQ(object->QueryInterface(*c.iid, &answer),
              served ? S_OK : E_NOINTERFACE);
    if (served) {
      // Stops before the Release below could go through a null pointer. That Release returns the
      // reference which a successful query adds.
      ASSERT_NE(answer, nullptr);
      static_cast<IUnknown*>(answer)->Release();
    } else {
      EXPECT_EQ(answer, nullptr);
    }
  }
}

// The flag only selects the expected column; it does not change the scope. The caller must pass
// the scope that the process really runs in.
void ExpectQueryTables(bool system_scope) {
  ComPtr<IUnknown> updater;
  ASSERT_EQ(CreateComObject<UpdaterImpl>(&updater), S_OK);
  ExpectAnswers(
      updater.Get(),
      {{"IUnknown", &IID_IUnknown, true, true},
       {"IUpdater", &__uuidof(IUpdater), true, true},
       {"IUpdater2", &__uuidof(IUpdater2), true, true},
       {"IUpdaterUser", &IID_IUpdaterUser, true, false},
       {"IUpdater2User", &IID_IUpdater2User, true, false},
       {"IUpdaterSystem", &IID_IUpdaterSystem, false, true},
       {"IUpdater2System", &IID_IUpdater2System, false, true},
       {"IDispatch", &IID_IDispatch, false, false},
       {"IUpdaterInternalUser", &IID_IUpdaterInternalUser, false, false}},
      system_scope);
  // IUpdater2 of the object is a second interface of the same object.
  ComPtr<IUpdater> first;
  ComPtr<IUpdater2> second;
  ASSERT_EQ(updater.As(&first), S_OK);
  ASSERT_EQ(updater.As(&second), S_OK);
  // COM's identity rule: asking for IUnknown through any interface of an object gives the same
  // pointer.
  ComPtr<IUnknown> through_second;
  ASSERT_EQ(second.As(&through_second), S_OK);
  EXPECT_EQ(through_second.Get(), updater.Get());

  ComPtr<IUnknown> internal;
  // The internal object must refuse IUpdaterUser, just as the updater above refuses
  // IUpdaterInternalUser: neither answers for the other.
  ASSERT_EQ(CreateComObject<UpdaterInternalImpl>(&internal), S_OK);
  ExpectAnswers(
      internal.Get(),
      {{"IUnknown", &IID_IUnknown, true, true},
       {"IUpdaterInternal", &__uuidof(IUpdaterInternal), true, true},
       {"IUpdaterInternalUser", &IID_IUpdaterInternalUser, true, false},
       {"IUpdaterInternalSystem", &IID_IUpdaterInternalSystem, false, true},
       {"IUpdaterUser", &IID_IUpdaterUser, false, false}},
      system_scope);

  ComPtr<IUnknown> app_state;
  app_state.Attach(
      static_cast<PrimaryDispatch*>(new UpdaterAppStateImpl(AppState())));
  // Unlike the updater, an application state answers IDispatch, in both scopes.
  ExpectAnswers(
      app_state.Get(),
      {{"IUnknown", &IID_IUnknown, true, true},
       {"IDispatch", &IID_IDispatch, true, true},
       {"IUpdaterAppState", &__uuidof(IUpdaterAppState), true, true},
       {"IUpdaterAppStateUser", &IID_IUpdaterAppStateUser, true, false},
       {"IUpdaterAppStateSystem", &IID_IUpdaterAppStateSystem, false, true}},
      system_scope);
}

TEST(UpdaterImplTest, AnswersTheUserScopeVariantsInAUserProcess) {
  ExpectQueryTables(/*system_scope=*/false);
}

TEST(UpdaterImplTest, AnswersTheSystemScopeVariantsInASystemProcess) {
  // The child runs the test below by its full name. Its DISABLED_ prefix keeps it out of ordinary
  // runs, where the process would lack the --system switch.
  EXPECT_EQ(base::test::RunTestInChild(
                L"UpdaterImplChildTest.DISABLED_SystemProcess", L"--system"),
            base::test::kChildTestPassed);
}

TEST(UpdaterImplChildTest, DISABLED_SystemProcess) {
  base::CommandLine::Init(0, nullptr);
  ExpectQueryTables(/*system_scope=*/true);
  // Must come last: it ends the child, and the parent compares the outcome with kChildTestPassed.
  base::test::ExitFromChildTest();
}

}  // namespace
}  // namespace updater
