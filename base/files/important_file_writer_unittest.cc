/*
 * Exercises the atomic write on real files, then the scheduling around it. Failures come from
 * three sources: replace callbacks that count their calls, a child process that holds or keeps
 * writing the target, and a table of faulty system calls steered by one process-wide plan.
 * Outcomes are read from the target's content, from the directory listing, where a leftover
 * temporary file would show, and from histogram counts compared before and after. Scheduled writes
 * use the test thread for timers and serializing and a second thread for file work, which is
 * stopped before the file is read.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/task_runner.h"
#include "base/test/check_death.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/wine.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  // Only a view of the text: the string behind it must live until the write returns.
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Contents(const FilePath& path) {
  std::string contents;
  if (!ReadFileContents(path, &contents)) {
    // A marker that no test writes, so a missing file cannot pass for an empty one.
    return "<missing>";
  }
  return contents;
}

std::vector<std::wstring> Entries(const FilePath& dir) {
  std::vector<std::wstring> names;
  // Directories are listed as well as files, so a leftover of either kind breaks the comparison
  // with the expected names.
  FileEnumerator(dir, false,
                 FileEnumerator::kFiles | FileEnumerator::kDirectories)
      .ForEach([&names](const FilePath& path) {
        names.push_back(path.BaseName().value());
      });
  // Sorted because the order of enumeration is not something a test can rely on.
  std::sort(names.begin(), names.end());
  return names;
}

// Failures the replace steps are told to show. Only plain functions fit the
// step table, so the plan is process-wide; each test sets it afresh.
struct FaultPlan {
  // The atomic rename fails unless a case wants it, so the system replace
  // and its recovery are what is tested.
  bool fail_rename = true;
  bool fail_backup = false;
  // 0: the system's replace; else fail with this error after the side
  // effects Windows documents for it.
  DWORD replace_error = 0;
  // Moves and copies fail while their count of failures lasts (-1: always).
  int move_failures = 0;
  int copy_failures = 0;
  // When set, just copies whose source is `backup_used` draw on `copy_failures`; copies from
  // elsewhere go through.
  bool fail_copy_from_backup_only = false;
  int delete_failures = 0;
  // The backup path the last replace was given, empty when there was none. FaultyCopy compares its
  // source with it.
  std::wstring backup_used;
};
FaultPlan g_plan;

BOOL WINAPI FaultyRename(LPCWSTR from, LPCWSTR to) {
  if (g_plan.fail_rename) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return internal::SystemReplaceFileCalls().rename_over(from, to);
}

File FaultyCreateBackup(const FilePath& dir, FilePath* path) {
  if (g_plan.fail_backup) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return File(File::FILE_ERROR_ACCESS_DENIED);
  }
  return internal::SystemReplaceFileCalls().create_backup(dir, path);
}

// Records the backup path, then either passes the call on or imitates what the planned error does
// to the files and fails with that error.
BOOL WINAPI FaultyReplace(LPCWSTR replaced,
                          LPCWSTR replacement,
                          LPCWSTR backup,
                          DWORD flags,
                          LPVOID exclude,
                          LPVOID reserved) {
  // Noted before the outcome is chosen, because the copies that need it come after a failed
  // replace.
  g_plan.backup_used = backup ? backup : L"";
  switch (g_plan.replace_error) {
    case 0:
      return ::ReplaceFileW(replaced, replacement, backup, flags, exclude,
                            reserved);
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      // Without a backup the replaced file is gone; with one, nothing moved.
      if (!backup) {
        ::DeleteFileW(replaced);
      }
      break;
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      // The replaced file now lies under the backup name, or is gone.
      if (backup) {
        ::MoveFileW(replaced, backup);
      } else {
        ::DeleteFileW(replaced);
      }
      break;
    default:
      // Nothing changed.
      break;
  }
  ::SetLastError(g_plan.replace_error);
  // The planned error is set after the file calls above, since those set the last error
  // themselves.
  return FALSE;
}

// Uses up one planned failure. A count of 2 gives true, true and then false; a negative count is
// not changed and so gives true each time.
bool TakeFailure(int* failures) {
  if (*failures == 0) {
    return false;
  }
  if (*failures > 0) {
    --*failures;
  }
  return true;
}

BOOL WINAPI FaultyMove(LPCWSTR from, LPCWSTR to) {
  if (TakeFailure(&g_plan.move_failures)) {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return ::MoveFileW(from, to);
}

BOOL WINAPI FaultyCopy(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  // Compares the characters of the two paths, not the pointers.
  const bool from_backup = g_plan.backup_used == from;
  // The source is checked first, so a copy that is not meant to fail does not use up a failure.
  if ((!g_plan.fail_copy_from_backup_only || from_backup) &&
      TakeFailure(&g_plan.copy_failures)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return ::CopyFileW(from, to, fail_if_exists);
}

BOOL WINAPI FaultyDelete(LPCWSTR path) {
  if (TakeFailure(&g_plan.delete_failures)) {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return ::DeleteFileW(path);
}

// Filled by position: the order has to follow the members of ReplaceFileCalls.
constexpr internal::ReplaceFileCalls kFaultyCalls = {
    &FaultyRename, &FaultyCreateBackup, &FaultyReplace,
    &FaultyMove,   &FaultyCopy,         &FaultyDelete};

class ImportantFileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // Clears counts that an earlier test used up or left over, and its backup path.
    g_plan = FaultPlan();
  }

  FilePath Target() const { return temp_dir_.GetPath().Append(L"prefs.json"); }

  // Samples recorded since the test began.
  int HistogramCount(std::string_view name, int sample) const {
    return histograms_.GetBucketCount(name, sample);
  }

  TempDirScope temp_dir_;
  test::ScopedHistogramCapture histograms_;
};

TEST_F(ImportantFileWriterTest, WritesANewFile) {
  // The tests here pin down three samples of this histogram: 0 for a replace that worked at once,
  // 1 for one that worked after retries, 2 for one that failed in the end.
  const int before = HistogramCount("ImportantFile.FileReplaceResult", 0);
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomically(Target(),
                                                       Bytes("{\"a\":1}"), ""));
  EXPECT_EQ("{\"a\":1}", Contents(Target()));
  EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
            Entries(temp_dir_.GetPath()));
  EXPECT_EQ(before + 1, HistogramCount("ImportantFile.FileReplaceResult", 0));
}

TEST_F(ImportantFileWriterTest, ReplacesAnExistingFileAndWritesEmptyData) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyWithReplaceFile(
      Target(), Bytes("new"), ""));
  EXPECT_EQ("new", Contents(Target()));
  // An empty string is valid content: the target must exist with no bytes, which Contents tells
  // apart from a missing file.
  EXPECT_TRUE(
      ImportantFileWriter::WriteFileAtomically(Target(), Bytes(""), ""));
  EXPECT_EQ("", Contents(Target()));
  EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
            Entries(temp_dir_.GetPath()));
}

TEST_F(ImportantFileWriterTest, WritesDataLargerThanOnePiece) {
  // 8,388,731 bytes, not a round size, with a last byte that differs from the rest, so a tail that
  // is cut off or misplaced shows in the comparison.
  std::string data(8 * 1024 * 1024 + 123, 'x');
  data.back() = 'y';
  EXPECT_TRUE(
      ImportantFileWriter::WriteFileAtomically(Target(), Bytes(data), ""));
  EXPECT_EQ(data, Contents(Target()));
}

TEST_F(ImportantFileWriterTest, FailsInAMissingDirectory) {
  // The temporary file goes beside the target, so without the parent directory it cannot be
  // created; the write must fail and not make the directory.
  FilePath target = temp_dir_.GetPath().Append(L"missing").Append(L"f");
  EXPECT_FALSE(
      ImportantFileWriter::WriteFileAtomically(target, Bytes("data"), ""));
  EXPECT_FALSE(PathExists(target));
}

TEST_F(ImportantFileWriterTest, RecordsUnderTheSuffixAndAll) {
  // With a suffix, the sample goes to the suffixed name and to ".All", while the bare name stays
  // unchanged.
  const int suffixed =
      HistogramCount("ImportantFile.FileReplaceResult.Prefs", 0);
  const int all = HistogramCount("ImportantFile.FileReplaceResult.All", 0);
  const int plain = HistogramCount("ImportantFile.FileReplaceResult", 0);
  EXPECT_TRUE(
      ImportantFileWriter::WriteFileAtomically(Target(), Bytes("x"), "Prefs"));
  EXPECT_EQ(suffixed + 1,
            HistogramCount("ImportantFile.FileReplaceResult.Prefs", 0));
  EXPECT_EQ(all + 1, HistogramCount("ImportantFile.FileReplaceResult.All", 0));
  EXPECT_EQ(plain, HistogramCount("ImportantFile.FileReplaceResult", 0));
  EXPECT_GE(histograms_.GetTotalCount("ImportantFile.WriteDuration.Prefs"), 1);
}

TEST_F(ImportantFileWriterTest, RetriesTheReplaceAndRecordsTheRetries) {
  // Two failures and then the real replace make three calls, which is two retries.
  int calls = 0;
  auto replace = BindRepeating(
      [](int* calls, const FilePath& from, const FilePath& to,
         File::Error* error) {
        if (++*calls <= 2) {
          ::SetLastError(ERROR_SHARING_VIOLATION);
          return false;
        }
        return ReplaceFile(from, to, error);
      },
      &calls);
  // Sample 1 is success after retries; both retry histograms get the number of retries, here 2.
  const int after_retries =
      HistogramCount("ImportantFile.FileReplaceResult", 1);
  const int two_retries =
      HistogramCount("ImportantFile.FileReplaceRetryCount2", 2);
  const int count_two =
      HistogramCount("ImportantFile.FileReplaceRetryCount", 2);
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyImpl(
      Target(), Bytes("data"), "", replace));
  EXPECT_EQ(3, calls);
  EXPECT_EQ("data", Contents(Target()));
  EXPECT_EQ(after_retries + 1,
            HistogramCount("ImportantFile.FileReplaceResult", 1));
  EXPECT_EQ(two_retries + 1,
            HistogramCount("ImportantFile.FileReplaceRetryCount2", 2));
  EXPECT_EQ(count_two + 1,
            HistogramCount("ImportantFile.FileReplaceRetryCount", 2));
}

TEST_F(ImportantFileWriterTest, AFinallyFailedReplaceKeepsTheTargetAndNoTemp) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  int calls = 0;
  auto replace = BindRepeating(
      [](int* calls, const FilePath&, const FilePath&, File::Error*) {
        ++*calls;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
      },
      &calls);
  const int failed = HistogramCount("ImportantFile.FileReplaceResult", 2);
  // A final failure is recorded as 10 and not as its five retries, which keeps it apart from a
  // success on the last attempt.
  const int count_ten =
      HistogramCount("ImportantFile.FileReplaceRetryCount", 10);
  EXPECT_FALSE(ImportantFileWriter::WriteFileAtomicallyImpl(
      Target(), Bytes("new"), "", replace));
  // The caller still sees the error of the failed replace, although the temporary file was removed
  // after it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());
  // One first attempt and five retries.
  EXPECT_EQ(6, calls);
  EXPECT_EQ("old", Contents(Target()));
  EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
            Entries(temp_dir_.GetPath()));
  EXPECT_EQ(failed + 1, HistogramCount("ImportantFile.FileReplaceResult", 2));
  EXPECT_EQ(count_ten + 1,
            HistogramCount("ImportantFile.FileReplaceRetryCount", 10));
}

TEST_F(ImportantFileWriterTest, ATargetLockedForAWhileIsReplacedAfterRetries) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  test::FilesTestChild child;
  // Open without any sharing, so nothing may replace or rename it.
  ASSERT_TRUE(child.Start(
      {L"open", Target().value(),
       std::to_wstring(File::kOpenExisting | File::kRead |
                       File::kExclusiveRead | File::kExclusiveWrite)}));
  ASSERT_TRUE(child.WaitUntilReady());
  // The real replace; the child lets the target go once the first attempt
  // failed on its lock (and has ended before the retry), however late this
  // thread gets to run.
  int calls = 0;
  // Not 0 at the start, so the check below fails if the child was never waited for.
  int child_exit = -1;
  auto replace = BindRepeating(
      [](int* calls, int* child_exit, test::FilesTestChild* child,
         const FilePath& from, const FilePath& to, File::Error* error) {
        ++*calls;
        const bool replaced = ReplaceFile(from, to, error);
        // Just the first failure lets the child go. The last error is saved around that, because
        // the calls on the child may overwrite the one ReplaceFile left for the writer.
        if (!replaced && *calls == 1) {
          const DWORD last_error = ::GetLastError();
          child->Release();
          *child_exit = child->WaitForExit();
          ::SetLastError(last_error);
        }
        return replaced;
      },
      &calls, &child_exit, &child);
  const int after_retries =
      HistogramCount("ImportantFile.FileReplaceResult", 1);
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyImpl(
      Target(), Bytes("new"), "", replace));
  // The first attempt meets the lock; the second runs after the child has exited and succeeds.
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, child_exit);
  EXPECT_EQ("new", Contents(Target()));
  EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
            Entries(temp_dir_.GetPath()));
  EXPECT_EQ(after_retries + 1,
            HistogramCount("ImportantFile.FileReplaceResult", 1));
}

TEST_F(ImportantFileWriterTest, ATargetThatStaysLockedIsLeftAsItWas) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  test::FilesTestChild child;
  // The child keeps its handle until the write has returned, so every attempt meets it. Unlike the
  // test above, this one does not ask for exclusive reading.
  ASSERT_TRUE(child.Start({L"open", Target().value(),
                           std::to_wstring(File::kOpenExisting | File::kRead |
                                           File::kExclusiveWrite)}));
  ASSERT_TRUE(child.WaitUntilReady());
  const int count_ten =
      HistogramCount("ImportantFile.FileReplaceRetryCount", 10);
  EXPECT_FALSE(
      ImportantFileWriter::WriteFileAtomically(Target(), Bytes("new"), ""));
  child.Release();
  EXPECT_EQ(0, child.WaitForExit());
  EXPECT_EQ("old", Contents(Target()));
  EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
            Entries(temp_dir_.GetPath()));
  EXPECT_EQ(count_ten + 1,
            HistogramCount("ImportantFile.FileReplaceRetryCount", 10));
}

// Every step of the replace made to fail in turn: afterwards the target holds
// its old or its new content, whichever the result says, and nothing else is
// left beside it.
TEST_F(ImportantFileWriterTest, FailuresInEachReplaceStepNeverLoseTheTarget) {
  // `replaced` is both the expected result and the choice between "new" and "old" as final
  // content; `sample` is the bucket of Windows.ReplaceFileResult that must grow. Fields a plan
  // does not name keep their defaults, so the rename fails in all cases but the first. Where every
  // move fails, copying is the step left to refill the target: the old content comes back from the
  // backup, or, when that copy fails too, the new content is put there and the write counts as
  // done.
  const struct {
    const char* name;
    FaultPlan plan;
    bool replaced;
    int sample;
  } kCases[] = {
      {"atomic rename", {.fail_rename = false}, true, 0},
      {"no backup name", {.fail_backup = true}, true, 0},
      {"target in use", {.replace_error = ERROR_SHARING_VIOLATION}, false, 8},
      {"replaced file not removable",
       {.replace_error = ERROR_UNABLE_TO_REMOVE_REPLACED},
       false,
       8},
      {"replacement not moved, backup kept",
       {.replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT},
       false,
       2},
      {"replacement not moved, no backup",
       {.fail_backup = true, .replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT},
       true,
       3},
      {"replacement not moved, no backup, move fails once",
       {.fail_backup = true,
        .replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT,
        .move_failures = 1},
       true,
       2},
      {"old target under the backup name",
       {.replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2},
       true,
       12},
      {"old target under the backup name, two moves fail",
       {.replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
        .move_failures = 2},
       true,
       12},
      {"old target under the backup name, every move fails",
       {.replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
        .move_failures = -1},
       false,
       5},
      {"old target under the backup name, moves and the backup copy fail",
       {.replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
        .move_failures = -1,
        .copy_failures = -1,
        .fail_copy_from_backup_only = true},
       true,
       4},
      {"old target gone, no backup",
       {.fail_backup = true,
        .replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2},
       true,
       11},
      {"old target gone, no backup, moves fail",
       {.fail_backup = true,
        .replace_error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
        .move_failures = -1},
       true,
       10},
      {"backup delete fails once", {.delete_failures = 1}, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the old content, since the case before may have left the new one.
    ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
    // A fresh copy for each case, because the calls count failures down in `g_plan` itself.
    g_plan = c.plan;
    // Bound to the loop body, so the system's calls are back before the next case prepares its
    // target.
    internal::ScopedReplaceFileCallsForTesting faults(kFaultyCalls);
    const int before = HistogramCount("Windows.ReplaceFileResult", c.sample);
    const bool result =
        ImportantFileWriter::WriteFileAtomically(Target(), Bytes("new"), "");
    EXPECT_EQ(c.replaced, result);
    // A failing replace is tried six times; the first records the sample.
    EXPECT_LE(before + 1,
              HistogramCount("Windows.ReplaceFileResult", c.sample));
    EXPECT_EQ(c.replaced ? "new" : "old", Contents(Target()));
    EXPECT_EQ(std::vector<std::wstring>{L"prefs.json"},
              Entries(temp_dir_.GetPath()));
  }
}

TEST_F(ImportantFileWriterTest, ReplaceFileReportsTheReplaceError) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  const FilePath from = temp_dir_.GetPath().Append(L"from");
  ASSERT_TRUE(WriteFile(from, Bytes("new")));
  // Calls ReplaceFile directly, without the writer's retries, to check how the system error is
  // translated: a replaced file that cannot be removed is reported as in use.
  g_plan.replace_error = ERROR_UNABLE_TO_REMOVE_REPLACED;
  internal::ScopedReplaceFileCallsForTesting faults(kFaultyCalls);
  // Starts as success, so the check below proves that the failing call stored an error.
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(ReplaceFile(from, Target(), &error));
  EXPECT_EQ(File::FILE_ERROR_IN_USE, error);
  EXPECT_EQ("old", Contents(Target()));
}

// A writer killed at any moment leaves the target either as it was or whole.
TEST_F(ImportantFileWriterTest, AWriterKilledAtRandomPointsNeverTearsTheFile) {
  // The fixed seed gives the same delays on each run; the point the child has reached when it is
  // killed still varies.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  // The rounds share one target, so each later child starts over the file the previous one left.
  // The directory listing is not checked, as a killed process cannot remove its temporary file.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::FilesTestChild child;
    ASSERT_TRUE(child.Start({L"write-loop", Target().value()}));
    // The delay may be 0, and the target must be readable after the kill, so the child has to have
    // finished a first write before it reports ready.
    ASSERT_TRUE(child.WaitUntilReady());
    ::Sleep(delay_ms(random));
    child.Terminate();

    std::string contents;
    ASSERT_TRUE(ReadFileContents(Target(), &contents))
        << "the target is missing after the kill";
    // "{counter:N,payload:" then N's digits repeated, then "}".
    ASSERT_GE(contents.size(), 12u);
    ASSERT_EQ(0u, contents.find("{counter:"));
    const size_t comma = contents.find(',');
    ASSERT_NE(std::string::npos, comma);
    // "{counter:" is 9 characters long, so the digits run from there to the comma.
    const std::string digits = contents.substr(9, comma - 9);
    const uint64_t counter = std::stoull(digits);
    std::string expected = "{counter:" + digits + ",payload:";
    // Has to match the formula of the child's write loop. Counter 13 gives 100 + 6 * 1000 = 6100
    // repeats of "13"; counter 14 gives 100 repeats of "14". Neighbouring writes thus differ in
    // length as well as in digits, and a mix of two cannot pass.
    const size_t repeats = 100 + (counter % 7) * 1000;
    for (size_t i = 0; i < repeats; ++i) {
      expected += digits;
    }
    expected += "}";
    EXPECT_EQ(expected, contents);
  }
}

// Counts its runs and remembers when it ran; gives `data` or nothing.
class TestSerializer : public ImportantFileWriter::DataSerializer {
 public:
  explicit TestSerializer(std::optional<std::string> data)
      : data_(std::move(data)) {}
  std::optional<std::string> SerializeData() override {
    // Counted even when there is nothing to give, so a test can tell a serializer that declined
    // from one that was not asked.
    ++calls_;
    ran_at_ = TimeTicks::Now();
    return data_;
  }
  int calls() const { return calls_; }
  TimeTicks ran_at() const { return ran_at_; }

 private:
  std::optional<std::string> data_;
  int calls_ = 0;
  TimeTicks ran_at_;
};

class TestBackgroundSerializer
    : public ImportantFileWriter::BackgroundDataSerializer {
 public:
  TestBackgroundSerializer(std::string data, SequenceTaskRunner* background)
      : data_(std::move(data)), background_(background) {}
  ImportantFileWriter::BackgroundDataProducerCallback
  GetSerializedDataProducerForBackgroundSequence() override {
    // The data is copied into the producer, but the runner and the flag are bare pointers: this
    // object and the runner must live until the producer has run.
    return BindOnce(
        [](std::string data, SequenceTaskRunner* background,
           bool* ran_in_background) -> std::optional<std::string> {
          *ran_in_background = background->RunsTasksInCurrentSequence();
          return data;
        },
        data_, background_, &ran_in_background_);
  }
  // Set on the background sequence without a lock; read it only after that thread has been
  // stopped.
  bool ran_in_background() const { return ran_in_background_; }

 private:
  std::string data_;
  SequenceTaskRunner* const background_;
  bool ran_in_background_ = false;
};

// Adds the two threads a scheduled write needs. The executor's loop runs just while a test calls
// RunFor, so timers do not fire in between.
class ScheduledWriteTest : public ImportantFileWriterTest {
 protected:
  void SetUp() override {
    // Comes first: it creates the directory that Target lies in.
    ImportantFileWriterTest::SetUp();
    ASSERT_TRUE(background_.Start());
  }

  // Waits until the background sequence ran what was posted to it.
  void FlushBackground() { background_.Stop(); }

  // Gives the test thread a task runner, on which the writer's timer and the delayed tasks run.
  // Declared before the thread, it is destroyed after it.
  SingleThreadTaskExecutor executor_;
  Thread background_{"ImportantFileWriterBackground"};
};

TEST_F(ScheduledWriteTest, WritesWithinTheIntervalCollapseIntoTheLast) {
  ImportantFileWriter writer(Target(), background_.task_runner(),
                             Milliseconds(400), "");
  EXPECT_EQ(Milliseconds(400), writer.commit_interval());
  TestSerializer first("first");
  TestSerializer second("second");
  TestSerializer third("third");
  // Taken before the first scheduling, so the lower bound on the delay holds however slow the
  // thread is.
  const TimeTicks start = TimeTicks::Now();
  writer.ScheduleWrite(&first);
  EXPECT_TRUE(writer.HasPendingWrite());
  // At 300 ms the first scheduling is still waiting for its 400 ms. If these calls restarted the
  // timer, the write would come at about 700 ms and miss the 650 ms limit below.
  executor_.task_runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](ImportantFileWriter* writer, TestSerializer* second,
             TestSerializer* third) {
            writer->ScheduleWrite(second);
            writer->ScheduleWrite(third);
          },
          &writer, &second, &third),
      Milliseconds(300));
  // Long enough to cover 700 ms too, so a wrongly restarted timer would still fire and be caught
  // by the time check.
  test::RunFor(Milliseconds(900));
  EXPECT_FALSE(writer.HasPendingWrite());
  // Stopping the thread waits for the posted write, so the file can be read after it. No write can
  // be posted to this thread from here on.
  FlushBackground();

  EXPECT_EQ("third", Contents(Target()));
  // Serializers that were replaced while waiting are not asked at all; just the last one is.
  EXPECT_EQ(0, first.calls());
  EXPECT_EQ(0, second.calls());
  EXPECT_EQ(1, third.calls());
  // The first scheduling fixed the time; the later ones did not move it.
  EXPECT_GE(third.ran_at() - start, Milliseconds(400));
  EXPECT_LT(third.ran_at() - start, Milliseconds(650));
}

TEST_F(ScheduledWriteTest, ASerializerGivingNothingWritesNothing) {
  ASSERT_TRUE(WriteFile(Target(), Bytes("old")));
  ImportantFileWriter writer(Target(), background_.task_runner(),
                             Milliseconds(50), "");
  TestSerializer empty(std::nullopt);
  writer.ScheduleWrite(&empty);
  writer.DoScheduledWrite();
  // Serializing happens inside the call, so the count is already 1 before any loop has run.
  EXPECT_EQ(1, empty.calls());
  EXPECT_FALSE(writer.HasPendingWrite());
  // Runs past the 50 ms interval to show that the timer does not ask the serializer a second time.
  test::RunFor(Milliseconds(150));
  FlushBackground();
  EXPECT_EQ(1, empty.calls());
  EXPECT_EQ("old", Contents(Target()));
}

TEST_F(ScheduledWriteTest, DoScheduledWriteWritesAtOnceAndRecordsTheSize) {
  // Without an interval the default of 10 seconds applies. The loop is not run here, so the write
  // can come only from DoScheduledWrite.
  ImportantFileWriter writer(Target(), background_.task_runner(), "Prefs");
  EXPECT_EQ(Seconds(10), writer.commit_interval());
  TestSerializer serializer("12345");
  writer.ScheduleWrite(&serializer);
  writer.DoScheduledWrite();
  EXPECT_FALSE(writer.HasPendingWrite());
  FlushBackground();
  EXPECT_EQ("12345", Contents(Target()));
  // The sample is the length of the serialized data: "12345" has 5 bytes.
  EXPECT_GE(HistogramCount("ImportantFile.SerializationSize.Prefs", 5), 1);
  EXPECT_GE(HistogramCount("ImportantFile.SerializationSize.All", 5), 1);
  EXPECT_GE(
      histograms_.GetTotalCount("ImportantFile.SerializationDuration.Prefs"),
      1);
}

TEST_F(ScheduledWriteTest, BackgroundSerializersRunOnTheBackgroundSequence) {
  ImportantFileWriter writer(Target(), background_.task_runner(),
                             Milliseconds(50), "");
  TestBackgroundSerializer serializer("from the background",
                                      background_.task_runner().get());
  // Asking for the producer and running it are separate steps: the timer fires on the test thread
  // after 50 ms, and the producer then runs on the other one.
  writer.ScheduleWriteWithBackgroundDataSerializer(&serializer);
  test::RunFor(Milliseconds(200));
  FlushBackground();
  EXPECT_TRUE(serializer.ran_in_background());
  EXPECT_EQ("from the background", Contents(Target()));
}

TEST_F(ScheduledWriteTest, APostedWriteOutlivesTheWriter) {
  {
    ImportantFileWriter writer(Target(), background_.task_runner(), "");
    // The scope ends right after posting, so the write may still be queued when the writer is
    // destroyed. The posted task must carry its own path and data and not refer to the writer.
    writer.WriteNowWithBackgroundDataProducer(
        BindOnce([]() -> std::optional<std::string> { return "posted"; }));
  }
  FlushBackground();
  EXPECT_EQ("posted", Contents(Target()));
}

TEST_F(ScheduledWriteTest, DestroyingTheWriterDropsAPendingWrite) {
  // Declared outside the scope of the writer, which holds a bare pointer to it.
  TestSerializer serializer("never");
  {
    ImportantFileWriter writer(Target(), background_.task_runner(),
                               Milliseconds(50), "");
    writer.ScheduleWrite(&serializer);
  }
  // Well past the 50 ms interval, so a timer that survived the writer would have fired by now.
  test::RunFor(Milliseconds(150));
  FlushBackground();
  EXPECT_EQ(0, serializer.calls());
  EXPECT_FALSE(PathExists(Target()));
}

TEST(ScheduledWriteDeathTest, DoScheduledWriteWithNothingPendingIsFatal) {
  SingleThreadTaskExecutor executor;
  // Nothing is scheduled and no loop runs, so the CHECK in the call itself has to end the process.
  ImportantFileWriter writer(FilePath(L"C:\\x"), executor.task_runner(), "");
  EXPECT_CHECK_DEATH(writer.DoScheduledWrite());
}

TEST_F(ScheduledWriteTest, TemporaryFilesThatWillNotGoAreRetriedLater) {
  const FilePath tmp = temp_dir_.GetPath().Append(L"stuck.tmp");
  ASSERT_TRUE(WriteFile(tmp, Bytes("x")));
  // Held open without delete sharing, the file cannot be deleted yet.
  File holder(tmp, File::kOpenExisting | File::kRead);
  ASSERT_TRUE(holder.IsValid());
  // An invalid File means deletion by path, and 0 is the first attempt. It fails on the open
  // handle and posts a retry to the test thread's runner.
  DeleteTmpFileWithRetry(File(), tmp, 0);
  EXPECT_TRUE(PathExists(tmp));
  // Closed before the loop runs, so the next attempt can succeed.
  holder.Close();
  // Room for the retry due at 250 ms and, should that fail, for another at about 500 ms.
  test::RunFor(Milliseconds(600));
  EXPECT_FALSE(PathExists(tmp));
}

}  // namespace
}  // namespace base
