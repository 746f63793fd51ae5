/*
 * Runs the wait, terminate and reap calls and the process iterators against real child processes.
 * The fixture starts each child, keeps its handle and adds its id to a filter that the tests pass
 * on, so that results depend on these children alone. Tests of the three calls check the returned
 * result and, where it matters, how the child ended.
 */
#include "base/process/kill.h"

#include <windows.h>

#include <deque>
#include <vector>

#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/process/test/test_child.h"
#include "base/test/launch_with_retry.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Differs from the exit codes the tests expect (7, 75020 and 75021), so an exit code that was
// never written fails the comparison.
constexpr int kUntouched = -12345;

// Only the children this test started, so other processes of the same name
// are never waited on or ended.
class ChildrenFilter : public ProcessFilter {
 public:
  void Add(const Process& process) { pids_.push_back(process.Pid()); }

  bool Includes(const ProcessEntry& entry) const override {
    for (ProcessId pid : pids_) {
      if (entry.th32ProcessID == pid)
        return true;
    }
    return false;
  }

 private:
  std::vector<ProcessId> pids_;
};

class ProcessesNamedTest : public testing::Test {
 protected:
  // Ends the children that sleep for 60 s, which a test may leave running, so that they do not
  // outlive it.
  void TearDown() override {
    for (Process& child : children_)
      child.Terminate(0, true);
  }

  // Starts a child; under Wine a start that fails as a new process sets
  // itself up is tried once more. A failed start names its system error, so
  // it is not taken for a wrong result of the call under test. `started`
  // (when given) points at the child then; the deque keeps it valid.
  [[nodiscard]] testing::AssertionResult StartChild(
      const std::vector<std::wstring>& args,
      Process** started = nullptr) {
    Process child;
    testing::AssertionResult launched = test::LaunchWithRetry(
        L"ProcessesNamedTest", test::MakeTestChildCommand(args),
        ProcessLaunchOptions(), child);
    if (!launched)
      return launched;
    // Stored before the filter sees it, since `child` is moved from here on and its id has to be
    // read from the stored object.
    children_.push_back(std::move(child));
    filter_.Add(children_.back());
    if (started)
      *started = &children_.back();
    return testing::AssertionSuccess();
  }

  std::vector<ProcessId> FindNamed(const std::wstring& name,
                                   const ProcessFilter* filter) {
    std::vector<ProcessId> found;
    ExecutableProcessIterator iterator(name, filter);
    // A null entry marks the end of the matches.
    while (const ProcessEntry* entry = iterator.NextAccepted())
      found.push_back(entry->th32ProcessID);
    return found;
  }

  // A deque, so references to earlier children stay valid.
  std::deque<Process> children_;
  ChildrenFilter filter_;
};

TEST_F(ProcessesNamedTest, FindsChildByExecutableNameIgnoringCase) {
  Process* child = nullptr;
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}, &child));
  const ProcessId pid = child->Pid();
  for (const wchar_t* name : {L"base_test_child.exe", L"BASE_TEST_CHILD.EXE",
                              L"Base_Test_Child.Exe"}) {
    // Comparing whole vectors also rules out a second match.
    EXPECT_EQ(FindNamed(name, &filter_), std::vector<ProcessId>{pid}) << name;
  }
}

TEST_F(ProcessesNamedTest, PartialNamesDoNotMatch) {
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}));
  // A missing extension, a missing start and one extra character are among the cases: the whole
  // name has to match.
  for (const wchar_t* name :
       {L"base_test_child", L"test_child.exe", L"base_test_child.exe2", L""}) {
    EXPECT_TRUE(FindNamed(name, &filter_).empty()) << name;
  }
}

TEST_F(ProcessesNamedTest, IteratorWithoutFilterSeesThisProcess) {
  bool found_self = false;
  ProcessIterator iterator(nullptr);
  while (const ProcessEntry* entry = iterator.NextAccepted()) {
    if (entry->th32ProcessID == ::GetCurrentProcessId())
      found_self = true;
  }
  EXPECT_TRUE(found_self);
  // The end stays the end.
  EXPECT_EQ(iterator.NextAccepted(), nullptr);
}

TEST_F(ProcessesNamedTest, SnapshotDoesNotSeeLaterProcesses) {
  // Made before the child starts. The filter does know the child by the time NextAccepted runs, so
  // a null result comes from the snapshot and not from the filter.
  ExecutableProcessIterator iterator(test::kTestChildExecutable, &filter_);
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}));
  EXPECT_EQ(iterator.NextAccepted(), nullptr);
}

TEST_F(ProcessesNamedTest, WaitWithNoMatchingProcessSucceedsAtOnce) {
  // With an unlimited wait, a call that blocked here would hang the test instead of returning.
  EXPECT_TRUE(WaitForProcessesNamed(L"no_such_program_4711.exe",
                                    TimeDelta::Max(), nullptr));
}

TEST_F(ProcessesNamedTest, WaitForRunningProcessesTimesOut) {
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}));
  EXPECT_FALSE(WaitForProcessesNamed(test::kTestChildExecutable,
                                     Milliseconds(50), &filter_));
}

TEST_F(ProcessesNamedTest, WaitSucceedsWhenEveryProcessExitsInTime) {
  // The sleeps differ, so a wait that returned after the first exit would be caught by the loop
  // below.
  ASSERT_TRUE(StartChild({L"sleep", L"200"}));
  ASSERT_TRUE(StartChild({L"sleep", L"400"}));
  EXPECT_TRUE(
      WaitForProcessesNamed(test::kTestChildExecutable, Seconds(30), &filter_))
      << "a child still ran after 30 s";
  for (Process& child : children_) {
    // A zero timeout only asks whether the child has exited by now.
    EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), nullptr))
        << "child " << child.Pid() << " still ran when the wait returned";
  }
}

TEST_F(ProcessesNamedTest, TerminateEndsEveryMatchingProcess) {
  Process* first = nullptr;
  Process* second = nullptr;
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}, &first));
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}, &second));
  EXPECT_TRUE(
      TerminateProcessesNamed(test::kTestChildExecutable, 75020, &filter_));
  for (Process* child : {first, second}) {
    int exit_code = kUntouched;
    // A zero timeout is enough, as TerminateProcessesNamed waits for each process it ends.
    EXPECT_TRUE(child->WaitForExitWithTimeout(TimeDelta(), &exit_code));
    EXPECT_EQ(exit_code, 75020);
  }
}

TEST_F(ProcessesNamedTest, ReapEndsWhatDidNotExitInTime) {
  Process* child = nullptr;
  ASSERT_TRUE(StartChild({L"sleep", L"60000"}, &child));
  // False is the outcome of the 50 ms wait, even though the child is ended afterwards.
  EXPECT_FALSE(ReapProcessesNamed(test::kTestChildExecutable, Milliseconds(50),
                                  75021, &filter_));
  int exit_code = kUntouched;
  EXPECT_TRUE(child->WaitForExitWithTimeout(Seconds(30), &exit_code))
      << "the reaped child still ran after 30 s";
  EXPECT_EQ(exit_code, 75021);
}

TEST_F(ProcessesNamedTest, ReapLeavesProcessesThatExitInTime) {
  Process* child = nullptr;
  ASSERT_TRUE(StartChild({L"exit", L"7"}, &child));
  // 99 would show up as the exit code below if the reap had ended the child instead of letting it
  // exit with 7.
  EXPECT_TRUE(ReapProcessesNamed(test::kTestChildExecutable, Seconds(30), 99,
                                 &filter_));
  int exit_code = kUntouched;
  EXPECT_TRUE(child->WaitForExitWithTimeout(Seconds(30), &exit_code))
      << "the child still ran 30 s after the reap found it gone";
  EXPECT_EQ(exit_code, 7);
}

}  // namespace
}  // namespace base
