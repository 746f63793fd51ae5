/*
 * Runs small functions on new threads and checks what the thread start, naming and type code did
 * to them. RunOnThread joins its thread, so the values that a function writes into captured locals
 * are complete before the expectations read them on the test's own thread. The type cases need a
 * new thread because the type bookkeeping is thread-local: it starts without a base type and goes
 * away with the thread, so no case sees the scopes of another.
 */
#include "base/test/check_death.h"
#include "base/threading/platform_thread.h"

#include <windows.h>

#include <functional>
#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread_for_testing.h"
#include "base/threading/system_thread_name_for_testing.h"
#include "base/threading/thread_name_registry.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::FunctionDelegate;
using test::RunOnThread;

TEST(PlatformThreadTest, JoinableThreadRunsItsDelegateBeforeJoinReturns) {
  bool ran = false;
  PlatformThreadId id = kInvalidThreadId;
  RunOnThread([&] {
    ran = true;
    id = PlatformThread::CurrentThreadId();
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(id, kInvalidThreadId);
  EXPECT_NE(id, PlatformThread::CurrentThreadId());
}

TEST(PlatformThreadTest, NonJoinableThreadRunsAndForbidsSingletons) {
  WaitableEvent done;
  bool singletons_disallowed = false;
  FunctionDelegate delegate([&] {
    singletons_disallowed = AreSingletonsDisallowedForCurrentThread();
    done.Signal();
  });
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(0, &delegate));
  done.Wait(FROM_HERE);
  EXPECT_TRUE(singletons_disallowed);
}

TEST(PlatformThreadTest, JoinableThreadAllowsSingletons) {
  // Starts as the opposite of the expected answer, so the case fails if the function never runs.
  bool singletons_disallowed = true;
  RunOnThread([&] {
    singletons_disallowed = AreSingletonsDisallowedForCurrentThread();
  });
  EXPECT_FALSE(singletons_disallowed);
}

TEST(PlatformThreadTest, StackSizeIsReserved) {
  constexpr size_t kStackSize = 4 * 1024 * 1024;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  RunOnThread([&] { ::GetCurrentThreadStackLimits(&low, &high); },
              ThreadType::kDefault, kStackSize);
  // The limits span the whole reservation, which the system may round up, so 4 MiB (4194304 bytes)
  // is a lower bound.
  EXPECT_GE(high - low, kStackSize);
}

TEST(PlatformThreadTest, SetThreadNameReachesTheSystemAndTheRegistry) {
  std::wstring system_name;
  std::string registry_name;
  std::string current_name;
  RunOnThread([&] {
    PlatformThread::SetThreadName("Übung worker");
    system_name = test::SystemThreadName(::GetCurrentThread());
    registry_name = ThreadNameRegistry::GetInstance()->GetName(
        PlatformThread::CurrentThreadId());
    current_name = ThreadNameRegistry::GetNameForCurrentThread();
  });
  // The umlaut is two bytes in UTF-8 but one UTF-16 unit, U+00DC, so this fails if the bytes are
  // widened one by one.
  EXPECT_EQ(system_name, L"\u00dcbung worker");
  EXPECT_EQ(registry_name, "Übung worker");
  EXPECT_EQ(current_name, "Übung worker");
}

TEST(PlatformThreadTest, RegistryForgetsAThreadThatEnded) {
  PlatformThreadId id = kInvalidThreadId;
  RunOnThread([&] {
    PlatformThread::SetThreadName("short-lived");
    id = PlatformThread::CurrentThreadId();
  });
  // The start routine removes the entry before the thread ends, so it is gone once the join
  // returns, and the id then gives an empty name.
  EXPECT_EQ(ThreadNameRegistry::GetInstance()->GetName(id), "");
}

TEST(PlatformThreadTest, ObserversAreToldOfNewNames) {
  class Recorder : public ThreadNameRegistry::Observer {
   public:
    // Appends rather than replaces, so a second call with the name would leave "observedobserved"
    // and fail the case.
    void OnThreadNameChanged(const char* name) override { names += name; }
    std::string names;
  } recorder;
  ThreadNameRegistry::GetInstance()->AddObserver(&recorder);
  RunOnThread([] { PlatformThread::SetThreadName("observed"); });
  ThreadNameRegistry::GetInstance()->RemoveObserver(&recorder);
  EXPECT_EQ(recorder.names, "observed");
}

// Lowering works here only because a thread created as kDefault has no base type; with a base of
// kDefault the maximum would keep it there. THREAD_PRIORITY_LOWEST (-2) passes the priority check,
// THREAD_PRIORITY_BELOW_NORMAL (-1) does not.
TEST(PlatformThreadTest, BackgroundScopeLowersAndItsEndRestoresDefault) {
  std::optional<ThreadType> inside;
  std::optional<ThreadType> after;
  int priority_inside = 0;
  int priority_after = -100;
  RunOnThread([&] {
    {
      ThreadTypeScope scope(ThreadType::kBackground);
      inside = internal::GetAppliedThreadTypeForTesting();
      priority_inside = ::GetThreadPriority(::GetCurrentThread());
    }
    after = internal::GetAppliedThreadTypeForTesting();
    priority_after = ::GetThreadPriority(::GetCurrentThread());
  });
  EXPECT_EQ(inside, ThreadType::kBackground);
  EXPECT_LT(priority_inside, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(after, ThreadType::kDefault);
  EXPECT_EQ(priority_after, THREAD_PRIORITY_NORMAL);
}

// kUtility is 1, so the kHighest scope gives max(4, 1) = 4 and the kBackground scope max(0, 1) =
// 1.
TEST(PlatformThreadTest, HigherScopeRaisesAboveBaseTypeAndReturnsToIt) {
  std::optional<ThreadType> inside;
  std::optional<ThreadType> after;
  std::optional<ThreadType> lower_scope;
  int priority_after = -100;
  RunOnThread([&] {
    PlatformThread::SetCurrentThreadType(ThreadType::kUtility);
    {
      ThreadTypeScope scope(ThreadType::kHighest);
      inside = internal::GetAppliedThreadTypeForTesting();
    }
    after = internal::GetAppliedThreadTypeForTesting();
    priority_after = ::GetThreadPriority(::GetCurrentThread());
    {
      // A scope below the base type does not lower the thread.
      ThreadTypeScope scope(ThreadType::kBackground);
      lower_scope = internal::GetAppliedThreadTypeForTesting();
    }
  });
  EXPECT_EQ(inside, ThreadType::kHighest);
  EXPECT_EQ(after, ThreadType::kUtility);
  EXPECT_EQ(priority_after, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(lower_scope, ThreadType::kUtility);
}

// The count for kAboveNormal goes 1, 2, 1, 0, and the thread drops back only at 0.
TEST(PlatformThreadTest, NestedScopesOfOneTypeCountUntilTheLastEnds) {
  std::optional<ThreadType> after_inner;
  std::optional<ThreadType> after_outer;
  RunOnThread([&] {
    {
      ThreadTypeScope outer(ThreadType::kAboveNormal);
      { ThreadTypeScope inner(ThreadType::kAboveNormal); }
      after_inner = internal::GetAppliedThreadTypeForTesting();
    }
    after_outer = internal::GetAppliedThreadTypeForTesting();
  });
  EXPECT_EQ(after_inner, ThreadType::kAboveNormal);
  EXPECT_EQ(after_outer, ThreadType::kDefault);
}

TEST(PlatformThreadTest, ThreadCreatedWithATypeStartsWithIt) {
  std::optional<ThreadType> applied;
  RunOnThread([&] { applied = internal::GetAppliedThreadTypeForTesting(); },
              ThreadType::kUtility);
  EXPECT_EQ(applied, ThreadType::kUtility);
}

TEST(PlatformThreadTest, LoweredThreadExitsAtNormalPriority) {
  FunctionDelegate delegate(
      [] { PlatformThread::SetCurrentThreadType(ThreadType::kBackground); });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle));
  // Waits on the handle instead of calling Join, which would close it: the priority of the ended
  // thread is still read through it, and Detach closes it afterwards.
  ASSERT_EQ(::WaitForSingleObject(handle.platform_handle(), INFINITE),
            WAIT_OBJECT_0);
  EXPECT_EQ(::GetThreadPriority(handle.platform_handle()),
            THREAD_PRIORITY_NORMAL);
  PlatformThread::Detach(handle);
}

TEST(PlatformThreadDeathTest, TypeAboveTimeCriticalCrashes) {
  // 6 is the first value past kTimeCritical (5), the highest valid type.
  EXPECT_CHECK_DEATH(PlatformThread::SetCurrentThreadType(static_cast<ThreadType>(6)));
}

TEST(PlatformThreadTest, SleepLastsAtLeastTheInterval) {
  const TimeTicks start = TimeTicks::Now();
  // 2500 microseconds is no whole number of milliseconds: the wait is rounded up to 3 ms, since 2
  // ms would be too short.
  PlatformThread::Sleep(Microseconds(2500));
  EXPECT_GE(TimeTicks::Now() - start, Microseconds(2500));
}

}  // namespace
}  // namespace base
