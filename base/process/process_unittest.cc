/*
 * Exercises process handles and ids against real child processes that exit with a given code or
 * sleep. The RunningChildTest fixture starts a sleeping child and ends it in TearDown through
 * child_, so a test that empties child_ must put the process back or end it itself. Death tests
 * run code that should end the process in a child of their own, then check the exit code or the
 * failed check.
 */
#include "base/process/process.h"

#include <windows.h>

#include <cstdlib>
#include <new>
#include <string>

#include "allocator/page_allocator.h"
#include "base/process/launch.h"
#include "base/process/test/test_child.h"
#include "base/test/check_death.h"
#include "base/test/launch_with_retry.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// No child here exits with this value, so it shows whether an exit code was written.
constexpr int kUntouched = -12345;

// Through the launchers' start retry: under Wine a start now and then fails
// as the child sets itself up.
Process StartChild(const std::vector<std::wstring>& args) {
  Process process;
  // An ASSERT cannot be used in a function that returns a value, so a failed start is only
  // recorded here and callers assert IsValid() themselves.
  EXPECT_TRUE(test::LaunchWithRetry(L"process_unittest",
                                    test::MakeTestChildCommand(args),
                                    ProcessLaunchOptions(), process));
  return process;
}

// A child that runs until the test ends it.
class RunningChildTest : public testing::Test {
 protected:
  void SetUp() override {
    child_ = StartChild({L"sleep", L"60000"});
    ASSERT_TRUE(child_.IsValid());
  }
  void TearDown() override {
    // Some tests leave child_ empty after ending the process. For a child that has already exited,
    // waiting lets Terminate succeed.
    if (child_.IsValid())
      child_.Terminate(0, true);
  }

  Process child_;
};

TEST(ProcessTest, DefaultProcessIsInvalid) {
  Process process;
  EXPECT_FALSE(process.IsValid());
  EXPECT_FALSE(process.IsCurrent());
  EXPECT_EQ(process.Handle(), nullptr);
}

TEST(ProcessTest, PseudoHandlesOtherThanTheProcessGiveNoHandle) {
  // The thread pseudo-handle is -2, not the refused -1, so construction gets past the CHECK and
  // the object ends up empty.
  Process from_thread_pseudo_handle(::GetCurrentThread());
  EXPECT_FALSE(from_thread_pseudo_handle.IsValid());
}

TEST(ProcessDeathTest, CurrentProcessPseudoHandleIsRefused) {
  EXPECT_CHECK_DEATH(Process process(::GetCurrentProcess()));
}

TEST(ProcessTest, CurrentStandsForTheCallingProcess) {
  Process current = Process::Current();
  EXPECT_TRUE(current.IsValid());
  EXPECT_TRUE(current.IsCurrent());
  EXPECT_EQ(current.Handle(), ::GetCurrentProcess());
  EXPECT_EQ(current.Pid(), ::GetCurrentProcessId());
  EXPECT_EQ(GetCurrentProcId(), ::GetCurrentProcessId());

  // No real handle is made here; the copy is simply another Current().
  Process duplicate = current.Duplicate();
  EXPECT_TRUE(duplicate.IsCurrent());
  EXPECT_EQ(current.Release(), ::GetCurrentProcess());
}

TEST(ProcessTest, DuplicateOfEmptyProcessIsEmpty) {
  EXPECT_FALSE(Process().Duplicate().IsValid());
}

TEST(ProcessTest, WaitReadsExitCodeAbove255) {
  // 75009 is 0x12501, so a code cut to its low byte would read as 1.
  Process child = StartChild({L"exit", L"75009"});
  ASSERT_TRUE(child.IsValid());
  int exit_code = kUntouched;
  ASSERT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 75009);
  // Waiting does not use the process up.
  EXPECT_TRUE(child.IsValid());
  // Reset so that the second wait cannot pass on the value left by the first.
  exit_code = kUntouched;
  // A zero timeout only polls, which is enough for a process that has already exited.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 75009);
}

TEST(ProcessTest, WaitWithoutExitCodeOut) {
  Process child = StartChild({L"exit", L"0"});
  ASSERT_TRUE(child.IsValid());
  EXPECT_TRUE(child.WaitForExit(nullptr));
}

TEST_F(RunningChildTest, ShortWaitsOnRunningProcessFailAndLeaveExitCode) {
  // The first three become a wait of 0 ms and 1999 microseconds become 1 ms, so each runs out
  // while the child still sleeps.
  for (TimeDelta timeout :
       {TimeDelta(), Milliseconds(-5), TimeDelta::Min(), Microseconds(1999)}) {
    int exit_code = kUntouched;
    EXPECT_FALSE(child_.WaitForExitWithTimeout(timeout, &exit_code));
    EXPECT_EQ(exit_code, kUntouched);
  }
}

TEST_F(RunningChildTest, TerminateEndsTheProcessWithTheExitCode) {
  // Terminate waits for the end here, which is why the zero-timeout wait below can already read
  // the code.
  EXPECT_TRUE(child_.Terminate(75010, true));
  int exit_code = kUntouched;
  ASSERT_TRUE(child_.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 75010);
}

TEST(ProcessTest, TerminateOfExitedProcessSucceedsOnlyWhenWaiting) {
  Process child = StartChild({L"exit", L"3"});
  ASSERT_TRUE(child.IsValid());
  ASSERT_TRUE(child.WaitForExit(nullptr));
  // TerminateProcess fails on an exited process, but the wait that follows finds it gone, so the
  // result is true. The exit code remains 3 and does not become 9.
  EXPECT_TRUE(child.Terminate(9, true));
  int exit_code = kUntouched;
  ASSERT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 3);
  // Placed last, so that the checks above still run under Wine.
  SKIP_UNDER_WINE("TerminateProcess succeeds on a process that has exited");
  EXPECT_FALSE(child.Terminate(9, false));
}

TEST_F(RunningChildTest, MovingLeavesTheSourceEmpty) {
  // Read before the move, because the emptied source can no longer give an id.
  const ProcessId pid = child_.Pid();
  Process moved(std::move(child_));
  EXPECT_FALSE(child_.IsValid());
  EXPECT_EQ(moved.Pid(), pid);

  Process assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(assigned.Pid(), pid);
  // Handed back for TearDown to end; closing the last handle would leave the child running.
  child_ = std::move(assigned);
}

TEST_F(RunningChildTest, DuplicateOutlivesTheOriginal) {
  const ProcessId pid = child_.Pid();
  Process duplicate = child_.Duplicate();
  ASSERT_TRUE(duplicate.IsValid());
  // Both handles are open at once, so two independent ones must have different values.
  EXPECT_NE(duplicate.Handle(), child_.Handle());
  // Closes the original handle. TearDown then has nothing to end, so this test ends the child
  // through the duplicate.
  child_ = Process();
  EXPECT_EQ(duplicate.Pid(), pid);
  EXPECT_TRUE(duplicate.Terminate(4, true));
  int exit_code = kUntouched;
  EXPECT_TRUE(duplicate.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 4);
}

TEST_F(RunningChildTest, ReleasePassesTheHandleOn) {
  const ProcessId pid = child_.Pid();
  // From here until the constructor below takes it, the handle has no owner and nothing would
  // close it.
  HANDLE handle = child_.Release();
  EXPECT_FALSE(child_.IsValid());
  child_ = Process(handle);
  EXPECT_EQ(child_.Pid(), pid);
}

TEST_F(RunningChildTest, OpensByProcessId) {
  // The handle in child_ stays open throughout, which keeps the id from being reused before it is
  // opened.
  Process opened = Process::OpenForTermination(child_.Pid());
  ASSERT_TRUE(opened.IsValid());
  EXPECT_EQ(opened.Pid(), child_.Pid());
  EXPECT_TRUE(Process::OpenWithExtraPrivileges(child_.Pid()).IsValid());
  EXPECT_TRUE(opened.Terminate(5, true));
  int exit_code = kUntouched;
  // Ended through one handle and observed through the other, which shows that both refer to the
  // same process.
  EXPECT_TRUE(child_.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 5);
}

TEST(ProcessTest, OpeningAMissingProcessGivesAnEmptyProcess) {
  // Process ids are multiples of four; this one is never handed out.
  EXPECT_FALSE(Process::Open(0xFFFFFFF1, SYNCHRONIZE).IsValid());
  EXPECT_FALSE(Process::OpenForTermination(0xFFFFFFF1).IsValid());
}

TEST(ProcessTest, CreationTimeIsWhenTheChildStarted) {
  // Two seconds of slack on either side allow for small differences between the system's creation
  // time and the clock read here.
  const Time before = Time::Now() - Seconds(2);
  Process child = StartChild({L"exit", L"0"});
  ASSERT_TRUE(child.IsValid());
  const Time after = Time::Now() + Seconds(2);
  const Time created = child.CreationTime();
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_TRUE(child.WaitForExit(nullptr));
}

TEST(ProcessTest, CreationTimeOfEmptyProcessIsNull) {
  // With a null handle GetProcessTimes fails, which leads to the null time.
  EXPECT_TRUE(Process().CreationTime().is_null());
}

TEST_F(RunningChildTest, SetPriorityChoosesThePriorityClass) {
  struct Case {
    Process::Priority priority;
    DWORD priority_class;
  };
  // The last row holds only while kUserBlockingAboveNormalPriority is off; with it on, the class
  // would be ABOVE_NORMAL_PRIORITY_CLASS.
  for (const Case& test_case :
       {Case{Process::Priority::kBestEffort, IDLE_PRIORITY_CLASS},
        Case{Process::Priority::kUserVisible, NORMAL_PRIORITY_CLASS},
        Case{Process::Priority::kUserBlocking, NORMAL_PRIORITY_CLASS}}) {
    EXPECT_TRUE(child_.SetPriority(test_case.priority));
    EXPECT_EQ(::GetPriorityClass(child_.Handle()), test_case.priority_class);
  }
}

TEST_F(RunningChildTest, BestEffortSwitchesExecutionSpeedThrottlingOn) {
  if (win::GetWindowsVersion() < win::WindowsVersion::kWin11Build22621)
    GTEST_SKIP() << "processes are throttled only from Windows 11 22H2 on";
  // Throttling is requested only when kUseEcoQoSForBackgroundProcess is enabled, so this test
  // depends on that feature.
  ASSERT_TRUE(child_.SetPriority(Process::Priority::kBestEffort));
  PROCESS_POWER_THROTTLING_STATE state = {};
  ASSERT_TRUE(::GetProcessInformation(child_.Handle(), ProcessPowerThrottling,
                                      &state, sizeof(state)));
  // ControlMask says that the setting is controlled explicitly and StateMask that it is on.
  // Control with a clear state bit would mean throttling is switched off.
  EXPECT_TRUE(state.ControlMask & PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
  EXPECT_TRUE(state.StateMask & PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
}

TEST(ProcessTest, SetPriorityOfEmptyProcessFails) {
  Process process;
  EXPECT_FALSE(process.SetPriority(Process::Priority::kUserVisible));
}

TEST_F(RunningChildTest, ParentOfChildIsThisProcess) {
  EXPECT_EQ(GetParentProcessId(child_.Handle()), ::GetCurrentProcessId());
}

TEST(ProcessTest, ParentOfNoProcessIsZero) {
  // The query reports an error status for a null handle, which becomes 0.
  EXPECT_EQ(GetParentProcessId(nullptr), 0u);
}

TEST(ProcessTest, IdOfNullHandleIsZero) {
  EXPECT_EQ(GetProcId(nullptr), 0u);
}

TEST(ProcessDeathTest, IdOfAHandleThatIsNoHandleIsFatal) {
  // The value is not null, so it gets past the early return and reaches the CHECK on the last
  // error.
  EXPECT_CHECK_DEATH(GetProcId(reinterpret_cast<HANDLE>(0x7FF0)));
}

TEST(ProcessDeathTest, OutOfMemoryEndsTheProcessWithTheOutOfMemoryCode) {
  // The volatile pointer keeps the compiler from removing the unused allocation. Exit code 0 would
  // mean that malloc returned and the handler did not end the process.
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        // More than any machine has; the allocation fails at once.
        void* volatile block = std::malloc(size_t{1} << 62);
        std::free(block);
        std::_Exit(0);
      },
      testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

TEST(ProcessDeathTest, FailedObjectAllocationEndsTheProcessToo) {
  // Takes the operator new path, whose handler is told no size, so the exception carries 0 where
  // malloc would report the request.
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        char* volatile block = new char[size_t{1} << 62];
        delete[] block;
        std::_Exit(0);
      },
      testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

// Windows refuses the commit for lack of commit charge.
LPVOID WINAPI RefusedCommit(LPVOID, SIZE_T, DWORD, DWORD) {
  ::SetLastError(1455);
  return nullptr;
}

TEST(ProcessDeathTest, RefusedPageCommitEndsTheProcessWithTheOutOfMemoryCode) {
  // Only virtual_alloc is replaced in a copy of the real function table. RefusedCommit answers the
  // commit of 0x10000 bytes, so it never reaches Windows and the address need not be reserved.
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        partition_alloc::PageAllocatorSystem system =
            partition_alloc::GetRealPageAllocatorSystem();
        system.virtual_alloc = &RefusedCommit;
        partition_alloc::SetPageAllocatorSystemForTesting(&system);
        partition_alloc::SetSystemPagesAccess(
            0x10000000, 0x10000,
            partition_alloc::PageAccessibility::kReadWrite);
        std::_Exit(0);
      },
      testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

}  // namespace
}  // namespace base
