// The policy-status objects in process over the real policy service of the
// configurator: built-in defaults, group-policy values in the test's own
// HKLM, value objects, the last check time, the policy refresh, and the
// late-bound members of the IPolicyStatus4 face.
#include "brisel/updater/app/server/win/policy_status_impl.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "base/files/temp_dir_scope.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/app/server/win/test/fake_update_service.h"
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"
#include "brisel/updater/app/server/win/test/test_app_server.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using test::TakeBstr;

// The five properties of a value object as plain strings and a bool, so that a case can compare
// them without handling BSTRs.
struct ValueTexts {
  std::wstring source;
  std::wstring value;
  bool has_conflict = false;
  std::wstring conflict_source;
  std::wstring conflict_value;
};

// Reads every property even after one has failed, because EXPECT does not stop the function. Each
// BSTR goes to TakeBstr before the next getter overwrites the pointer.
ValueTexts Read(IPolicyStatusValue* value) {
  ValueTexts texts;
  BSTR text = nullptr;
  EXPECT_EQ(value->get_source(&text), S_OK);
  texts.source = TakeBstr(text);
  EXPECT_EQ(value->get_value(&text), S_OK);
  texts.value = TakeBstr(text);
  // Starts as true so that a getter that succeeds without writing would show up where no conflict
  // is expected.
  VARIANT_BOOL conflict = VARIANT_TRUE;
  EXPECT_EQ(value->get_hasConflict(&conflict), S_OK);
  // Compared with VARIANT_TRUE itself, which is -1: a getter that answered 1 would be read here as
  // no conflict.
  texts.has_conflict = conflict == VARIANT_TRUE;
  EXPECT_EQ(value->get_conflictSource(&text), S_OK);
  texts.conflict_source = TakeBstr(text);
  EXPECT_EQ(value->get_conflictValue(&text), S_OK);
  texts.conflict_value = TakeBstr(text);
  return texts;
}

// Runs the objects inside the test process, so a case can swap the configurator, write policies
// and look at what the fake service was asked to do.
class PolicyStatusImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group-policy key of the test's own HKLM is read on a managed
    // machine.
    ExternalConstantsOverrides overrides;
    overrides.is_machine_managed = std::optional<bool>(true);
    service_ = base::MakeSharedRef<test::FakeUpdateService>();
    // An ASSERT inside the called function only returns from that function; the wrapper makes
    // SetUp stop as well. The fixture keeps its own reference to the service to read its records
    // later.
    ASSERT_NO_FATAL_FAILURE(stand_.SetUp(std::move(overrides), service_));
  }

  // Must run before Make(), since a policy written afterwards is not seen by an object already
  // created. It uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void WriteGroupPolicy(const wchar_t* name, DWORD value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueDW(name, value), ERROR_SUCCESS);
  }
  // The same for text policies such as ProxyMode, which are stored as strings and not as DWORDs.
  void WriteGroupPolicyString(const wchar_t* name, const wchar_t* value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueString(name, value), ERROR_SUCCESS);
  }

  // A new object through the class's creator, as the class object makes it,
  // over a new configurator, which reads the group policies written so far.
  ComPtr<IPolicyStatus4> Make() {
    // Set again because this configurator replaces the one from SetUp; without it the group-policy
    // key would not be read.
    ExternalConstantsOverrides overrides;
    overrides.is_machine_managed = std::optional<bool>(true);
    // Has to come before the creation below, which takes its policy service from the configurator
    // in place at that moment.
    test::TestAppServer::Get().SetConfigurator(
        stand_.env().MakeConfigurator(std::move(overrides)));
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(CreateComObject<PolicyStatusImpl>(&unknown), S_OK);
    ComPtr<IPolicyStatus4> status;
    // A failed creation leaves this null and the function returns null, which is why each case
    // asserts on the result before using it.
    if (unknown) {
      EXPECT_EQ(unknown.As(&status), S_OK);
    }
    return status;
  }

  test::LegacyServerEnvironment stand_;
  base::SharedRef<test::FakeUpdateService> service_;
};

// With no group policy written, some policies have a built-in default and the others have no value
// at all; both faces must agree on which is which.
TEST_F(PolicyStatusImplTest, BuiltInDefaults) {
  ComPtr<IPolicyStatus4> status = Make();
  ASSERT_TRUE(status);
  ComPtr<IPolicyStatus> bare;
  // The second vtable of the same object. The bare-value members can only be called through it.
  ASSERT_EQ(status.As(&bare), S_OK);
  // The getters read policies on the main sequence, so they are called from another thread. An
  // ASSERT inside the lambda leaves only the lambda, and the outer one checks that the call as a
  // whole went through.
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    ULONG number = 0;
    EXPECT_EQ(bare->get_lastCheckPeriodMinutes(&number), S_OK);
    EXPECT_EQ(number, 270u);
    // Null is accepted as an id by this member alone; the answer is the default that applies to
    // any application.
    EXPECT_EQ(bare->get_effectivePolicyForAppInstalls(nullptr, &number), S_OK);
    EXPECT_EQ(number, 1u);
    BSTR app = ::SysAllocString(L"{app}");
    EXPECT_EQ(bare->get_effectivePolicyForAppUpdates(app, &number), S_OK);
    EXPECT_EQ(number, 1u);
    // Starts as the opposite of the expected answer, so the check below proves that the getter
    // wrote it.
    VARIANT_BOOL flag = VARIANT_TRUE;
    EXPECT_EQ(bare->get_isRollbackToTargetVersionAllowed(app, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);

    ComPtr<IPolicyStatusValue> value;
    ASSERT_EQ(status->get_lastCheckPeriodMinutes(&value), S_OK);
    ValueTexts texts = Read(value.Get());
    // The source names where the value came from; "Default" here stands against "Group Policy" in
    // the next case.
    EXPECT_EQ(texts.source, L"Default");
    EXPECT_EQ(texts.value, L"270");
    EXPECT_FALSE(texts.has_conflict);
    EXPECT_EQ(texts.conflict_source, L"");
    EXPECT_EQ(texts.conflict_value, L"");
    value.Reset();
    ASSERT_EQ(status->get_isRollbackToTargetVersionAllowed(app, &value), S_OK);
    EXPECT_EQ(Read(value.Get()).value, L"false");
    value.Reset();
    ASSERT_EQ(status->get_effectivePolicyForAppInstalls(app, &value), S_OK);
    EXPECT_EQ(Read(value.Get()).value, L"1");

    // No built-in default: every face answers E_FAIL.
    BSTR text = nullptr;
    // E_FAIL keeps "not set" apart from a policy set to zero or to an empty text.
    EXPECT_EQ(bare->get_downloadPreferenceGroupPolicy(&text), E_FAIL);
    EXPECT_EQ(bare->get_packageCacheSizeLimitMBytes(&number), E_FAIL);
    EXPECT_EQ(bare->get_packageCacheExpirationTimeDays(&number), E_FAIL);
    EXPECT_EQ(bare->get_targetVersionPrefix(app, &text), E_FAIL);
    ULONG hour = 0, minute = 0, duration = 0;
    EXPECT_EQ(
        bare->get_updatesSuppressedTimes(&hour, &minute, &duration, &flag),
        E_FAIL);
    value.Reset();
    EXPECT_EQ(status->get_updatesSuppressedTimes(&value, &flag), E_FAIL);
    EXPECT_EQ(status->get_downloadPreferenceGroupPolicy(&value), E_FAIL);
    EXPECT_EQ(status->get_packageCacheSizeLimitMBytes(&value), E_FAIL);
    EXPECT_EQ(status->get_packageCacheExpirationTimeDays(&value), E_FAIL);
    EXPECT_EQ(status->get_proxyMode(&value), E_FAIL);
    EXPECT_EQ(status->get_proxyPacUrl(&value), E_FAIL);
    EXPECT_EQ(status->get_proxyServer(&value), E_FAIL);
    EXPECT_EQ(status->get_targetVersionPrefix(app, &value), E_FAIL);
    EXPECT_EQ(status->get_targetChannel(app, &value), E_FAIL);
    EXPECT_EQ(status->get_forceInstallApps(VARIANT_TRUE, &value), E_FAIL);
    EXPECT_EQ(status->get_cloudPolicyOverridesPlatformPolicy(&value), E_FAIL);
    // A refused call leaves the out pointer null, so a caller has nothing to release.
    EXPECT_FALSE(value);
    ::SysFreeString(app);
  }));
}

// Every value written here differs from the built-in default or has none, so reading it back
// proves that it came from the registry.
TEST_F(PolicyStatusImplTest, GroupPolicyValuesAndTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(
      WriteGroupPolicy(L"AutoUpdateCheckPeriodMinutes", 60));
  // Hour, minute and duration are separate registry values that together make one policy; these
  // give 22:00 for 180 minutes.
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"UpdatesSuppressedStartHour", 22));
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"UpdatesSuppressedStartMin", 0));
  ASSERT_NO_FATAL_FAILURE(
      WriteGroupPolicy(L"UpdatesSuppressedDurationMin", 180));
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"PackageCacheSizeLimit", 500));
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"PackageCacheLifeLimit", 7));
  ASSERT_NO_FATAL_FAILURE(
      WriteGroupPolicyString(L"ProxyMode", L"fixed_servers"));
  ASSERT_NO_FATAL_FAILURE(
      WriteGroupPolicyString(L"ProxyServer", L"proxy:8080"));
  ASSERT_NO_FATAL_FAILURE(
      WriteGroupPolicyString(L"TargetChannel{app}", L"beta"));
  // Forced installs of the user scope.
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"Install{one}", 6));
  // Two ids are needed for the ";" between them to show in the text.
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"Install{two}", 6));
  // The built-in answer is 1, so the 0 read back below can only be this policy.
  ASSERT_NO_FATAL_FAILURE(WriteGroupPolicy(L"Update{app}", 0));
  // Created after all the writes, because the new configurator reads the key as it stands now.
  ComPtr<IPolicyStatus4> status = Make();
  ASSERT_TRUE(status);
  ComPtr<IPolicyStatus> bare;
  ASSERT_EQ(status.As(&bare), S_OK);
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    ULONG number = 0;
    EXPECT_EQ(bare->get_lastCheckPeriodMinutes(&number), S_OK);
    EXPECT_EQ(number, 60u);
    // The minute starts at 1 because 0 is expected; a getter that left it alone would fail the
    // check.
    ULONG hour = 0, minute = 1, duration = 0;
    // Passed because the call needs it, but not checked: whether 22:00 to 01:00 covers the present
    // depends on when the test runs. SuppressionIsJudgedNow covers the flag.
    VARIANT_BOOL suppressed = VARIANT_FALSE;
    EXPECT_EQ(bare->get_updatesSuppressedTimes(&hour, &minute, &duration,
                                               &suppressed),
              S_OK);
    EXPECT_EQ(hour, 22u);
    EXPECT_EQ(minute, 0u);
    EXPECT_EQ(duration, 180u);
    EXPECT_EQ(bare->get_packageCacheSizeLimitMBytes(&number), S_OK);
    EXPECT_EQ(number, 500u);
    EXPECT_EQ(bare->get_packageCacheExpirationTimeDays(&number), S_OK);
    EXPECT_EQ(number, 7u);

    // One row per value-object member. The lambdas capture nothing, so they convert to plain
    // function pointers, and all take the id so that one signature fits members with and without
    // it.
    struct Case {
      const char* name;
      HRESULT (*get)(IPolicyStatus4*, BSTR app, IPolicyStatusValue**);
      const wchar_t* value;
    };
    const Case cases[] = {
        {"lastCheckPeriodMinutes",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           return s->get_lastCheckPeriodMinutes(v);
         },
         L"60"},
        {"updatesSuppressedTimes",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           // Only there to satisfy the call, which refuses a null flag.
           VARIANT_BOOL suppressed = VARIANT_FALSE;
           return s->get_updatesSuppressedTimes(v, &suppressed);
         },
         L"22, 0, 180"},
        {"packageCacheSizeLimitMBytes",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           return s->get_packageCacheSizeLimitMBytes(v);
         },
         L"500"},
        {"proxyMode",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           return s->get_proxyMode(v);
         },
         L"fixed_servers"},
        {"proxyServer",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           return s->get_proxyServer(v);
         },
         L"proxy:8080"},
        {"targetChannel",
         [](IPolicyStatus4* s, BSTR app, IPolicyStatusValue** v) {
           return s->get_targetChannel(app, v);
         },
         L"beta"},
        {"effectivePolicyForAppUpdates",
         [](IPolicyStatus4* s, BSTR app, IPolicyStatusValue** v) {
           return s->get_effectivePolicyForAppUpdates(app, v);
         },
         L"0"},
        {"forceInstallApps",
         [](IPolicyStatus4* s, BSTR, IPolicyStatusValue** v) {
           // The user scope, matching the comment at the writes; the machine scope is asked after
           // the loop.
           return s->get_forceInstallApps(VARIANT_FALSE, v);
         },
         L"{one};{two}"},
    };
    // Upper case on purpose: the policies were written for "{app}" and must still be found, so ids
    // are matched without regard to case.
    BSTR app = ::SysAllocString(L"{APP}");
    for (const Case& c : cases) {
      // All rows fail on the same lines, so the name tells which member was at fault.
      SCOPED_TRACE(c.name);
      ComPtr<IPolicyStatusValue> value;
      // A failure here ends the whole lambda, and the remaining rows are not run.
      ASSERT_EQ(c.get(status.Get(), app, &value), S_OK);
      const ValueTexts texts = Read(value.Get());
      EXPECT_EQ(texts.source, L"Group Policy");
      EXPECT_EQ(texts.value, c.value);
    }
    // The list is the same whichever scope is asked for.
    ComPtr<IPolicyStatusValue> machine;
    ASSERT_EQ(status->get_forceInstallApps(VARIANT_TRUE, &machine), S_OK);
    EXPECT_EQ(Read(machine.Get()).value, L"{one};{two}");
    ::SysFreeString(app);
  }));
}

// Whether updates are suppressed is judged at the current local time, for
// a window around it and one that has not begun; a window that runs past
// midnight is the policy service's own case.
TEST_F(PolicyStatusImplTest, SuppressionIsJudgedNow) {
  // Read once, so both windows are laid out from the same moment.
  SYSTEMTIME now = {};
  ::GetLocalTime(&now);
  struct Case {
    int start_offset_minutes;
    int duration;
    VARIANT_BOOL expected;
  };
  // The first window began an hour ago and has two hours to run; the second begins in an hour and
  // a half. The wide margins keep a slow run from crossing an edge.
  const Case cases[] = {{-60, 180, VARIANT_TRUE}, {90, 30, VARIANT_FALSE}};
  for (const Case& c : cases) {
    // A day is added before the remainder so that the sum cannot be negative. At 00:30, the offset
    // of -60 gives 30 - 60 + 1440 = 1410, a start of 23:30; at 23:00, the offset of 90 gives 2910
    // % 1440 = 30, a start of 00:30.
    const int start =
        (now.wHour * 60 + now.wMinute + c.start_offset_minutes + 24 * 60) %
        (24 * 60);
    // Splits the minute of the day into the two registry values: 1410 becomes hour 23 and minute
    // 30.
    ASSERT_NO_FATAL_FAILURE(
        WriteGroupPolicy(L"UpdatesSuppressedStartHour", start / 60));
    ASSERT_NO_FATAL_FAILURE(
        WriteGroupPolicy(L"UpdatesSuppressedStartMin", start % 60));
    ASSERT_NO_FATAL_FAILURE(
        WriteGroupPolicy(L"UpdatesSuppressedDurationMin", c.duration));
    // A new object for each window, as the one from the previous round would still answer from the
    // old policy.
    ComPtr<IPolicyStatus4> status = Make();
    ASSERT_TRUE(status);
    ComPtr<IPolicyStatus> bare;
    ASSERT_EQ(status.As(&bare), S_OK);
    ASSERT_TRUE(stand_.CallOnRpcThread([&] {
      ULONG hour = 0, minute = 0, duration = 0;
      // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a flag the getter did not write
      // fails in both rows.
      VARIANT_BOOL suppressed = 7;
      ASSERT_EQ(bare->get_updatesSuppressedTimes(&hour, &minute, &duration,
                                                 &suppressed),
                S_OK);
      EXPECT_EQ(suppressed, c.expected);
      ComPtr<IPolicyStatusValue> value;
      // Set back to 7, or the answer of the bare face would hide a value face that writes nothing.
      suppressed = 7;
      ASSERT_EQ(status->get_updatesSuppressedTimes(&value, &suppressed), S_OK);
      EXPECT_EQ(suppressed, c.expected);
    }));
  }
}

// Nulls and malformed ids must be answered with E_INVALIDARG, which differs from the E_FAIL of a
// policy without a value.
TEST_F(PolicyStatusImplTest, RefusesBadArguments) {
  ComPtr<IPolicyStatus4> status = Make();
  ASSERT_TRUE(status);
  ComPtr<IPolicyStatus> bare;
  ASSERT_EQ(status.As(&bare), S_OK);
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    // The slash is what makes this id unacceptable to the members that check it.
    BSTR slash = ::SysAllocString(L"a/b");
    ULONG number = 0;
    EXPECT_EQ(bare->get_effectivePolicyForAppUpdates(slash, &number),
              E_INVALIDARG);
    // The one member that does not check its id answers the policy that
    // applies.
    EXPECT_EQ(bare->get_effectivePolicyForAppInstalls(slash, &number), S_OK);
    EXPECT_EQ(number, 1u);
    ComPtr<IPolicyStatusValue> value;
    // The same id and policy through the value face, which does check.
    EXPECT_EQ(status->get_effectivePolicyForAppInstalls(slash, &value),
              E_INVALIDARG);
    EXPECT_EQ(status->get_targetChannel(nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(bare->get_lastCheckPeriodMinutes(nullptr), E_INVALIDARG);
    ULONG hour = 0, minute = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    // One null among otherwise good pointers is enough for the call to be refused.
    EXPECT_EQ(bare->get_updatesSuppressedTimes(&hour, &minute, nullptr, &flag),
              E_INVALIDARG);
    EXPECT_EQ(status->get_updatesSuppressedTimes(&value, nullptr),
              E_INVALIDARG);
    // Each interface declares just one member of this name, so nullptr is not ambiguous: here it
    // is the value-object form, above it was the ULONG form.
    EXPECT_EQ(status->get_lastCheckPeriodMinutes(nullptr), E_INVALIDARG);
    EXPECT_EQ(status->get_updaterVersion(nullptr), E_INVALIDARG);
    EXPECT_EQ(status->get_lastCheckedTime(nullptr), E_INVALIDARG);
    ::SysFreeString(slash);
  }));
}

TEST_F(PolicyStatusImplTest, VersionLastCheckAndRefresh) {
  ComPtr<IPolicyStatus4> status = Make();
  // Puts back the environment's own configurator, which goes with the persisted data written
  // below. The object already exists and is not made anew.
  test::TestAppServer::Get().SetConfigurator(stand_.env().config());
  ASSERT_TRUE(status);
  // The version needs no main sequence.
  BSTR version = nullptr;
  // Called straight from the test thread, unlike the getters that read policies.
  ASSERT_EQ(status->get_updaterVersion(&version), S_OK);
  EXPECT_STREQ(version, L"152.4.0.30");
  ::SysFreeString(version);

  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    DATE date = 0;
    // An error and not a zero, because a DATE of 0 is a real day, 30 December 1899.
    EXPECT_EQ(status->get_lastCheckedTime(&date), E_FAIL);
  }));
  // 2026-03-04 05:06:07 UTC, read back in local time.
  base::Time::Exploded exploded = {};
  // Months count from 1 in this structure, so 3 is March.
  exploded.year = 2026;
  exploded.month = 3;
  exploded.day_of_month = 4;
  exploded.hour = 5;
  exploded.minute = 6;
  exploded.second = 7;
  base::Time checked;
  ASSERT_TRUE(base::Time::FromUTCExploded(exploded, &checked));
  stand_.env().persisted_data().SetLastChecked(checked);
  // The expected DATE goes from FILETIME to local FILETIME to SYSTEMTIME to DATE.
  // FileTimeToLocalFileTime applies the present offset from UTC and not the one in force on that
  // date, so a method that converted by the date's own offset could differ by an hour.
  const FILETIME utc = checked.ToFileTime();
  FILETIME local = {};
  SYSTEMTIME local_system = {};
  DATE expected = 0;
  ASSERT_TRUE(::FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(::FileTimeToSystemTime(&local, &local_system));
  ASSERT_TRUE(::SystemTimeToVariantTime(&local_system, &expected));
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    DATE date = 0;
    ASSERT_EQ(status->get_lastCheckedTime(&date), S_OK);
    // A DATE is a double counting days, with the time of day as its fraction, hence the comparison
    // with tolerance.
    EXPECT_DOUBLE_EQ(date, expected);
    // Answers at once; the fetch runs on the main sequence.
    EXPECT_EQ(status->refreshPolicies(), S_OK);
  }));
  // Lets the posted fetch run; the record of the fake service is only read after this.
  stand_.env().RunUntilIdle();
  // Comparing the whole vector checks both the reason and that there was exactly one fetch.
  EXPECT_EQ(service_->fetch_reasons(), std::vector<int>{22});

  // Without an update service the refresh still answers S_OK.
  test::TestAppServer::Get().Serve(nullptr, nullptr);
  // Can be called on the test thread because it does not wait for the main sequence.
  EXPECT_EQ(status->refreshPolicies(), S_OK);
  stand_.env().RunUntilIdle();
  // Still the single fetch from before, so the second refresh reached no service.
  EXPECT_EQ(service_->fetch_reasons().size(), 1u);
}

// Late binding works on the IPolicyStatus4 face, whichever interface the
// IDispatch came from: a bare IPolicyStatus pointer gets a value object.
TEST_F(PolicyStatusImplTest, LateBoundThroughAnIPolicyStatusPointer) {
  ComPtr<IPolicyStatus4> status = Make();
  ASSERT_TRUE(status);
  ComPtr<IPolicyStatus> bare;
  ASSERT_EQ(status.As(&bare), S_OK);
  // A plain upcast, which keeps the vtable of IPolicyStatus. Asking through QueryInterface would
  // give the IDispatch of the IPolicyStatus4 face and leave the case untested.
  IDispatch* dispatch = bare.Get();
  ASSERT_TRUE(stand_.CallOnRpcThread([&] {
    VARIANT result;
    ::VariantInit(&result);
    ASSERT_EQ(
        test::GetPropertyByName(dispatch, L"lastCheckPeriodMinutes", &result),
        S_OK);
    // The bare-value member would have produced a number here.
    ASSERT_EQ(V_VT(&result), VT_DISPATCH);
    ComPtr<IPolicyStatusValue> value;
    // Takes a reference of its own, so the object outlives the variant's reference, which is
    // dropped below.
    ASSERT_EQ(V_DISPATCH(&result)->QueryInterface(IID_PPV_ARGS(&value)), S_OK);
    EXPECT_EQ(Read(value.Get()).value, L"270");
    ::VariantClear(&result);

    // IPolicyStatus has no such member, so the name can only have been found on IPolicyStatus4.
    ASSERT_EQ(test::GetPropertyByName(dispatch, L"updaterVersion", &result),
              S_OK);
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_STREQ(V_BSTR(&result), L"152.4.0.30");
    ::VariantClear(&result);
  }));
}

// Pins down which interface ids an object of the user scope answers, and that the ids of the
// system scope are refused.
TEST_F(PolicyStatusImplTest, InterfacesOfTheUserScope) {
  ComPtr<IPolicyStatus4> status = Make();
  ASSERT_TRUE(status);
  // The last row is a real interface, but of the value objects and not of this class.
  const struct {
    const IID* iid;
    bool answered;
  } cases[] = {
      {&IID_IUnknown, true},
      {&IID_IDispatch, true},
      {&IID_IPolicyStatus, true},
      {&IID_IPolicyStatus2, true},
      {&IID_IPolicyStatus3, true},
      {&IID_IPolicyStatus4, true},
      {&IID_IPolicyStatusUser, true},
      {&IID_IPolicyStatus2User, true},
      {&IID_IPolicyStatus3User, true},
      {&IID_IPolicyStatus4User, true},
      {&IID_IPolicyStatusSystem, false},
      {&IID_IPolicyStatus4System, false},
      {&IID_IPolicyStatusValue, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each row starts from null and cannot pass on the pointer of the
    // row before.
    ComPtr<IUnknown> face;
    EXPECT_EQ(status->QueryInterface(*c.iid, &face),
              c.answered ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(face != nullptr, c.answered);
  }
  ComPtr<IUnknown> variant;
  ComPtr<IUnknown> neutral;
  // The scope's own id and the neutral id must lead to the same vtable, not merely to the same
  // object.
  ASSERT_EQ(status->QueryInterface(IID_IPolicyStatusUser, &variant), S_OK);
  ASSERT_EQ(status->QueryInterface(IID_IPolicyStatus, &neutral), S_OK);
  EXPECT_EQ(variant.Get(), neutral.Get());
}

// Creation has to fail cleanly when the server has no configurator to take a policy service from.
TEST_F(PolicyStatusImplTest, NoConfiguratorRefusesCreation) {
  test::TestAppServer::Get().SetConfigurator(nullptr);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(CreateComObject<PolicyStatusImpl>(&unknown), E_FAIL);
  // No half-made object may come back along with the error.
  EXPECT_FALSE(unknown);
}

// The system-scope policy status that COM starts from the fixture's
// registration, over preferences of the test's own, called through the
// type-library marshaller: bare values by its table, value objects, and
// late-bound names.
class PolicyStatusComServerTest : public ::testing::Test {
 protected:
  // The order matters: COM is initialised first, and the class and interfaces are registered
  // before activation, which looks up the command line and marshalling there.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Wine does not start a local server whose command line is longer
    // than MAX_PATH: the preferences go in a short temporary path, the
    // event has a short name, and there is no quit event.
    ASSERT_TRUE(prefs_.CreateUniqueTempDir());
    // A server that does not stop by itself ends with this process.
    const std::wstring command = test::ComTestServerCommandLine(
        L"--system --group=ActiveSystem --stopped-event=" + stopped_.name() +
        L" --prefs-dir=\"" + prefs_.GetPath().value() + L"\"");
    // Fails here with the real cause instead of later as an activation error that is hard to
    // explain.
    ASSERT_LT(command.size(), static_cast<size_t>(MAX_PATH));
    registration_.RegisterClass(CLSID_PolicyStatusSystemClass, command);
    // The value interface is registered along with the status ones, because its objects are
    // returned across the process boundary and need marshalling too.
    for (const IID* iid : {&IID_IPolicyStatusSystem, &IID_IPolicyStatus2System,
                           &IID_IPolicyStatus3System, &IID_IPolicyStatus4System,
                           &IID_IPolicyStatusValueSystem}) {
      registration_.RegisterInterface(*iid, L"6");
    }
    ASSERT_EQ(test::ActivateLocalServer(CLSID_PolicyStatusSystemClass,
                                        IID_PPV_ARGS(&status_)),
              S_OK);
  }

  void TearDown() override {
    // Every object gone, the server stops by itself; the release comes a
    // while after the case's last call (ReleaseLater).
    test::ReleaseLater(status_.Detach());
    // Waits for the server to end while COM is still initialised and before the members go, so the
    // preferences directory outlasts the process that uses it.
    EXPECT_TRUE(stopped_.Wait());
    ::CoUninitialize();
  }

  // The name is passed on the server's command line, where every character counts towards the
  // limit checked in SetUp.
  test::NamedEvent stopped_{L"ps"};
  test::ScopedComRegistration registration_;
  base::TempDirScope prefs_;
  // The System form of the interface, as the registered class is the one of the system scope.
  ComPtr<IPolicyStatusSystem> status_;
};

// Repeats a sample of the in-process checks across a process boundary: numbers, flags, strings,
// errors and returned objects must all survive marshalling. The calls need no helper thread, since
// the main sequence is in the other process.
TEST_F(PolicyStatusComServerTest, AnswersThroughTheMarshaller) {
  ULONG number = 0;
  EXPECT_EQ(status_->get_lastCheckPeriodMinutes(&number), S_OK);
  EXPECT_EQ(number, 270u);
  BSTR app = ::SysAllocString(L"{app}");
  EXPECT_EQ(status_->get_effectivePolicyForAppInstalls(app, &number), S_OK);
  EXPECT_EQ(number, 1u);
  VARIANT_BOOL flag = VARIANT_TRUE;
  EXPECT_EQ(status_->get_isRollbackToTargetVersionAllowed(app, &flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  BSTR text = nullptr;
  EXPECT_EQ(status_->get_downloadPreferenceGroupPolicy(&text), E_FAIL);
  // The server's E_INVALIDARG has to reach the client unchanged, not as some general call failure.
  BSTR slash = ::SysAllocString(L"a/b");
  EXPECT_EQ(status_->get_effectivePolicyForAppUpdates(slash, &number),
            E_INVALIDARG);
  ::SysFreeString(slash);

  ComPtr<IPolicyStatus4System> fourth;
  // A QueryInterface to the server, which answers the System ids that the user-scope object
  // refuses.
  ASSERT_EQ(status_.As(&fourth), S_OK);
  EXPECT_EQ(fourth->get_updaterVersion(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"152.4.0.30");
  DATE last_checked = 0;
  // No check has been recorded in the server's preferences.
  EXPECT_EQ(fourth->get_lastCheckedTime(&last_checked), E_FAIL);
  ComPtr<IPolicyStatusValueSystem> value;
  // The returned object lives in the server; the two reads below are calls of their own through
  // its marshalled interface.
  ASSERT_EQ(fourth->get_effectivePolicyForAppUpdates(app, &value), S_OK);
  EXPECT_EQ(value->get_source(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"Default");
  EXPECT_EQ(value->get_value(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"1");
  ::SysFreeString(app);

  // Late bound through the IDispatch of the IPolicyStatus pointer: the
  // name answers the value object of the IPolicyStatus4 face.
  ComPtr<IDispatch> dispatch;
  // Obtained by QueryInterface here, while the in-process case upcasts the pointer.
  ASSERT_EQ(status_.As(&dispatch), S_OK);
  VARIANT result;
  ::VariantInit(&result);
  ASSERT_EQ(test::GetPropertyByName(dispatch.Get(), L"lastCheckPeriodMinutes",
                                    &result),
            S_OK);
  ASSERT_EQ(V_VT(&result), VT_DISPATCH);
  // The ComPtr adds its own reference, so clearing the variant releases only the variant's and the
  // object stays usable.
  ComPtr<IDispatch> object(V_DISPATCH(&result));
  ::VariantClear(&result);
  // A second late-bound step, now on the value object, which resolves its own names.
  ASSERT_EQ(test::GetPropertyByName(object.Get(), L"value", &result), S_OK);
  ASSERT_EQ(V_VT(&result), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&result)), L"270");
  ::VariantClear(&result);
  // Each released a while after the calls just made on it.
  test::ReleaseLater(object.Detach());
  // Every proxy has to be given up, as one left over would keep the server running and TearDown
  // waiting; status_ itself goes last, there.
  test::ReleaseLater(dispatch.Detach());
  test::ReleaseLater(value.Detach());
  test::ReleaseLater(fourth.Detach());
}

}  // namespace
}  // namespace updater
