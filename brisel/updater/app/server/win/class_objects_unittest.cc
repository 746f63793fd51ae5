// The class factories and the registration of a group, in process: what a
// factory answers, that a refused creation leaves no object and no server
// reference, LockServer and the release hook, and that a failed
// registration revokes what it registered.
#include "brisel/updater/app/server/win/class_objects.h"

#include <windows.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/test/run_test_in_child.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/updater_internal_impl.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// A new factory starts with one reference. Attach takes that one over without adding another, so
// the last ComPtr to go destroys the factory.
ComPtr<IClassFactory> MakeFactory(ObjectCreator create) {
  ComPtr<IClassFactory> factory;
  factory.Attach(new ClassFactory(create));
  return factory;
}

TEST(ClassFactoryTest, AnswersIUnknownAndIClassFactoryOnly) {
  ComPtr<IClassFactory> factory =
      MakeFactory(&CreateComObject<UpdaterInternalImpl>);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(factory->QueryInterface(IID_PPV_ARGS(&unknown)), S_OK);
  EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(factory.Get()));
  ComPtr<IClassFactory> again;
  EXPECT_EQ(factory->QueryInterface(IID_PPV_ARGS(&again)), S_OK);
  // Starts as a non-null value, so that the null expected below proves the refusal wrote to it.
  IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_IDispatch,
                                    reinterpret_cast<void**>(&dispatch)),
            E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
}

// Counts are compared with the value at the start, since the module is shared by the whole process
// and may already hold references.
TEST(ClassFactoryTest, RefusedCreationsLeaveNoObject) {
  ComServerModule& module = ComServerModule::Get();
  const ULONG before = module.GetObjectCount();
  ComPtr<IClassFactory> factory =
      MakeFactory(&CreateComObject<UpdaterInternalImpl>);
  ComPtr<IUnknown> outer;
  // Any IUnknown will do as the outer object. This factory has no creator and is never asked to
  // create.
  outer.Attach(new ClassFactory(nullptr));
  void* object = reinterpret_cast<void*>(1);
  // Aggregation is refused before the creator runs, so the object count cannot have moved.
  EXPECT_EQ(factory->CreateInstance(outer.Get(), IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(module.GetObjectCount(), before);
  // An interface the object does not serve destroys it.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(module.GetObjectCount(), before);
  // A class without a creator in this build.
  EXPECT_EQ(
      MakeFactory(nullptr)->CreateInstance(nullptr, IID_IUnknown, &object),
      CLASS_E_CLASSNOTAVAILABLE);
  // A served interface: the object holds one server reference.
  ComPtr<IUpdaterInternal> internal;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&internal)), S_OK);
  EXPECT_EQ(module.GetObjectCount(), before + 1);
  // Drops the only reference, which destroys the object and gives back its server reference.
  internal.Reset();
  EXPECT_EQ(module.GetObjectCount(), before);
}

// Needs a process in which no server module exists yet, which cannot be relied on here once
// another test has called ComServerModule::Get(). The DISABLED_ prefix keeps the body out of a
// normal run, so only the child executes it.
TEST(ClassFactoryTest, LockServerHoldsTheCountAndTheLastReleaseRunsTheHook) {
  EXPECT_EQ(base::test::RunTestInChild(
                L"ClassFactoryChildTest.DISABLED_LockServerAndReleaseHook"),
            base::test::kChildTestPassed);
}

TEST(ClassFactoryChildTest, DISABLED_LockServerAndReleaseHook) {
  ComPtr<IClassFactory> factory =
      MakeFactory(&CreateComObject<UpdaterInternalImpl>);
  // No server module yet: nothing to lock.
  EXPECT_EQ(ComServerModule::GetIfExists(), nullptr);
  // Has to come before the first ComServerModule::Get(), which would bring the module into being
  // and make the lock succeed.
  EXPECT_EQ(factory->LockServer(TRUE), E_FAIL);
  ComServerModule& module = ComServerModule::Get();
  int hook_runs = 0;
  // The hook holds a pointer to a local of this test, so it is cleared again before the test ends.
  module.SetReleaseHook(
      base::BindRepeating([](int* runs) { ++*runs; }, &hook_runs));
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(module.GetObjectCount(), 1u);
  ComPtr<IUpdaterInternal> internal;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&internal)), S_OK);
  // One reference from the lock and one from the object.
  EXPECT_EQ(module.GetObjectCount(), 2u);
  internal.Reset();
  // The lock still holds the server.
  EXPECT_EQ(module.GetObjectCount(), 1u);
  EXPECT_EQ(hook_runs, 0);
  // Takes the count from 1 to 0, and only that step runs the hook.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(module.GetObjectCount(), 0u);
  EXPECT_EQ(hook_runs, 1);
  module.SetReleaseHook(base::RepeatingClosure());
  base::test::ExitFromChildTest();
}

// The fake COM calls of a registration: the n-th registration fails.
struct FakeRegistrar {
  // The state is static because ClassRegistrationCalls holds plain function pointers, which carry
  // no object. Each use must therefore start with Reset, or it sees the calls of the one before.
  // The index counts from zero, and -1 lets every registration pass.
  static inline int fail_at = -1;
  static inline HRESULT resume_result = S_OK;
  static inline std::vector<CLSID> registered;
  static inline std::vector<DWORD> revoked;
  static inline int resumed = 0;

  static void Reset(int fail, HRESULT resume) {
    fail_at = fail;
    resume_result = resume;
    registered.clear();
    revoked.clear();
    resumed = 0;
  }
  static HRESULT Register(REFCLSID clsid,
                          IUnknown* factory,
                          DWORD context,
                          DWORD flags,
                          DWORD* cookie) {
    EXPECT_EQ(context, static_cast<DWORD>(CLSCTX_LOCAL_SERVER));
    EXPECT_EQ(flags, static_cast<DWORD>(REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED));
    EXPECT_NE(factory, nullptr);
    // Compares with the number of successes so far: with fail_at 2, two registrations pass and the
    // third is refused, leaving no entry and no cookie.
    if (static_cast<int>(registered.size()) == fail_at) {
      return E_ACCESSDENIED;
    }
    // Added before the cookie is computed, so the first cookie is 101, the second 102 and so on;
    // the expected revocations below rely on this.
    registered.push_back(clsid);
    *cookie = static_cast<DWORD>(100 + registered.size());
    return S_OK;
  }
  static HRESULT Resume() {
    ++resumed;
    return resume_result;
  }
  static HRESULT Revoke(DWORD cookie) {
    revoked.push_back(cookie);
    return S_OK;
  }
};

constexpr internal::ClassRegistrationCalls kFakeCalls = {
    &FakeRegistrar::Register, &FakeRegistrar::Resume, &FakeRegistrar::Revoke};

TEST(ClassObjectsTest, RegistersTheGroupSuspendedThenResumes) {
  FakeRegistrar::Reset(/*fail=*/-1, S_OK);
  EXPECT_EQ(internal::RegisterClassObjectGroupWith(L"InternalUser", kFakeCalls),
            S_OK);
  // ASSERT rather than EXPECT, because the next check reads element 0.
  ASSERT_EQ(FakeRegistrar::registered.size(), 1u);
  EXPECT_TRUE(::IsEqualCLSID(FakeRegistrar::registered[0],
                             CLSID_UpdaterInternalUserClass));
  EXPECT_EQ(FakeRegistrar::resumed, 1);
  EXPECT_TRUE(FakeRegistrar::revoked.empty());
}

// Uses "ActiveSystem" for its six entries, so that a failure can fall in the middle of a group.
// The revoked cookies are compared in order of registration: a refusal at the third leaves 101 and
// 102 to revoke, while a failed resume leaves all six.
TEST(ClassObjectsTest, AFailedRegistrationRevokesWhatItRegistered) {
  struct Case {
    const char* name;
    int fail_at;
    HRESULT resume;
    HRESULT expected;
    std::vector<DWORD> revoked;
  };
  const Case cases[] = {
      {"first registration fails", 0, S_OK, E_ACCESSDENIED, {}},
      {"third registration fails", 2, S_OK, E_ACCESSDENIED, {101, 102}},
      {"resume fails",
       -1,
       E_OUTOFMEMORY,
       E_OUTOFMEMORY,
       {101, 102, 103, 104, 105, 106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cookies of the previous case, which would otherwise be counted in this one.
    FakeRegistrar::Reset(c.fail_at, c.resume);
    EXPECT_EQ(
        internal::RegisterClassObjectGroupWith(L"ActiveSystem", kFakeCalls),
        c.expected);
    EXPECT_EQ(FakeRegistrar::revoked, c.revoked);
  }
  // A group that names no class registers nothing.
  FakeRegistrar::Reset(-1, S_OK);
  // The resume is still called for an empty group, and its S_OK is the answer.
  EXPECT_EQ(internal::RegisterClassObjectGroupWith(L"Other", kFakeCalls), S_OK);
  EXPECT_TRUE(FakeRegistrar::registered.empty());
}

// Outside a COM call no caller can be verified: a user-scope server has no
// administrator-only members, a system-scope one refuses.
TEST(IsCOMCallerAdminTest, OutsideACallOnlyTheUserScopeAccepts) {
  EXPECT_EQ(com::IsCOMCallerAdmin(), S_OK);
  // The scope belongs to the process, so the system case runs in a child started with the --system
  // switch.
  EXPECT_EQ(base::test::RunTestInChild(
                L"IsCOMCallerAdminChildTest.DISABLED_SystemScope", L"--system"),
            base::test::kChildTestPassed);
}

TEST(IsCOMCallerAdminChildTest, DISABLED_SystemScope) {
  base::CommandLine::Init(0, nullptr);
  // No COM call is in progress in the child, so the check has no caller to accept even if the
  // process itself runs with administrator rights.
  EXPECT_EQ(com::IsCOMCallerAdmin(), E_ACCESSDENIED);
  base::test::ExitFromChildTest();
}

}  // namespace
}  // namespace updater
