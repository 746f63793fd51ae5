/*
 * Checks a JSON-backed preference store against real files in a fresh temporary directory, from
 * reading and in-memory changes to delayed writes and sealed files. The usual path is to put text
 * at path_, make a store over it, call ReadPrefs, change values, then let env_ run time and posted
 * work before comparing the bytes on disk. Nothing reaches the file at the moment of a change: a
 * test has to advance the clock past the ten second window, or commit and then run the posted
 * tasks. Some tests use a child process to hold the file or to be killed while writing, and the
 * last ones install a process-wide encryption hook.
 */
#include "components/prefs/json_pref_store.h"

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "components/prefs/pref_encryption_hook.h"
#include "components/prefs/test/pref_test_util.h"
#include "ferrow/components/ferrow_crypt/envelope.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

using test::FileContents;
using test::WriteText;

// The rewrite test compares the store's output with this text byte for byte, so the included data
// has to be in the writer's own form: compact, with sorted keys. The damage test uses it as the
// text to corrupt.
constexpr char kSeedPrefs[] =
#include "components/prefs/test/data/seed_prefs.inc"
    ;

// A value nested `depth` dictionaries deep.
base::Value Nested(int depth) {
  // The innermost value is the integer 1, so Nested(0) is a bare 1 and Nested(2) is {"n":{"n":1}}.
  base::Value value(1);
  for (int i = 0; i < depth; ++i) {
    base::Value::Dict dict;
    // The old value is moved into the new dictionary and the variable is then assigned again, so
    // each turn adds one level without copying the levels below.
    dict.Set("n", std::move(value));
    value = base::Value(std::move(dict));
  }
  return value;
}

// Stores are built from path_ at the moment MakeStore is called, so a test may point path_
// elsewhere first. bad_path_ is set once in SetUp and does not follow such a change.
class JsonPrefStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a path without a
    // directory.
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().Append(L"prefs.json");
    bad_path_ = temp_dir_.GetPath().Append(L"prefs.bad");
  }

  // The store comes back unloaded, which lets a test add an observer or set values before it calls
  // ReadPrefs itself.
  base::SharedRef<JsonPrefStore> MakeStore() {
    return base::MakeSharedRef<JsonPrefStore>(path_, env_.file_runner());
  }

  // A loaded store over a file holding `text`.
  base::SharedRef<JsonPrefStore> LoadStore(std::string_view text) {
    // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(WriteText(path_, text));
    base::SharedRef<JsonPrefStore> store = MakeStore();
    EXPECT_EQ(StoreReadError::kNone, store->ReadPrefs());
    return store;
  }

  // Members are destroyed in reverse order, so the directory is removed only after env_ is gone.
  base::TempDirScope temp_dir_;
  test::ManualStoreEnvironment env_;
  base::FilePath path_;
  base::FilePath bad_path_;
};

TEST_F(JsonPrefStoreTest, ReadErrorsKeepTheirNumbers) {
  // The numbers are pinned one by one because a changed enumerator would still compile. They are
  // not consecutive: the table goes from 7 to 9.
  const std::pair<StoreReadError, int> kTable[] = {
      {StoreReadError::kNone, 0},
      {StoreReadError::kParseError, 1},
      {StoreReadError::kNotDictionary, 2},
      {StoreReadError::kAccessDenied, 3},
      {StoreReadError::kCannotRead, 4},
      {StoreReadError::kFileLocked, 5},
      {StoreReadError::kFileMissing, 6},
      {StoreReadError::kParseErrorAgain, 7},
      {StoreReadError::kNoPath, 9},
      {StoreReadError::kReadPending, 10},
  };
  for (const auto& [error, number] : kTable) {
    EXPECT_EQ(number, static_cast<int>(error));
  }
}

TEST_F(JsonPrefStoreTest, ReadsADictionaryAndStaysWritable) {
  ASSERT_TRUE(WriteText(path_, R"({"a":{"b":"x"},"n":5})"));
  base::SharedRef<JsonPrefStore> store = MakeStore();
  // The observer is added before the read, otherwise the load notification checked below would be
  // missed.
  test::RecordingStoreObserver observer;
  store->AddObserver(&observer);
  EXPECT_FALSE(store->IsInitialized());
  EXPECT_EQ(StoreReadError::kNone, store->ReadPrefs());
  EXPECT_TRUE(store->IsInitialized());
  EXPECT_FALSE(store->IsReadOnly());
  EXPECT_EQ(std::vector<bool>{true}, observer.loaded);
  const base::Value* value = nullptr;
  ASSERT_TRUE(store->GetValue("a.b", &value));
  EXPECT_EQ("x", value->GetString());
  ASSERT_TRUE(store->GetValue("n", &value));
  EXPECT_EQ(5, value->GetInt());
  EXPECT_FALSE(store->GetValue("a.c", &value));
  // Only top-level keys count here: "a" and "n" make two, and the nested "b" is not a third.
  EXPECT_EQ(2u, store->CopyAllValues().size());
  // The observer is declared after the store and so is destroyed before it; it has to be taken off
  // the list while it still exists.
  store->RemoveObserver(&observer);
}

// Each state of the file on disk, and what the store makes of it.
struct ReadCase {
  const char* name;
  // Sets the state up; false when it could not be made.
  bool (*prepare)(const base::FilePath& path, const base::FilePath& bad);
  StoreReadError error;
  // Follows from what happened to the file. After a parse error the bad file is out of the way and
  // the store may write a new one; a file of valid JSON that is no dictionary stays in place, and
  // the store must not overwrite it.
  bool read_only;
  // The file is moved aside to the side file.
  bool moved_aside;
};

// Nothing to do, because the loop has already deleted whatever was at the path.
bool PrepareMissing(const base::FilePath&, const base::FilePath&) {
  return true;
}
bool PrepareEmpty(const base::FilePath& path, const base::FilePath&) {
  return WriteText(path, "");
}
// The text stops after a comma inside the dictionary, as a truncated file would.
bool PrepareInvalid(const base::FilePath& path, const base::FilePath&) {
  return WriteText(path, R"({"a":1,)");
}
// A side file that already exists is what turns kParseError into kParseErrorAgain. Its old content
// is replaced by the newly moved file, which the loop checks by comparing the whole side file.
bool PrepareInvalidWithOldBad(const base::FilePath& path,
                              const base::FilePath& bad) {
  return WriteText(bad, "older bad content") && WriteText(path, "{nope");
}
// This is valid JSON, so it is not a parse error; only the top-level type is wrong.
bool PrepareList(const base::FilePath& path, const base::FilePath&) {
  return WriteText(path, "[]");
}
bool PrepareNumber(const base::FilePath& path, const base::FilePath&) {
  return WriteText(path, "42");
}
bool PrepareDirectory(const base::FilePath& path, const base::FilePath&) {
  return base::CreateDirectory(path);
}

TEST_F(JsonPrefStoreTest, EachStateOfTheFileGivesItsReadError) {
  const ReadCase kCases[] = {
      {"missing", PrepareMissing, StoreReadError::kFileMissing, false, false},
      {"empty", PrepareEmpty, StoreReadError::kParseError, false, true},
      {"invalid", PrepareInvalid, StoreReadError::kParseError, false, true},
      {"invalid again", PrepareInvalidWithOldBad,
       StoreReadError::kParseErrorAgain, false, true},
      {"list", PrepareList, StoreReadError::kNotDictionary, true, false},
      {"number", PrepareNumber, StoreReadError::kNotDictionary, true, false},
      // Opening a directory as a file is refused.
      {"directory", PrepareDirectory, StoreReadError::kAccessDenied, true,
       false},
  };
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither file present. The recursive form is needed to clear a
    // directory as well as a file, and a path that does not exist has to count as success, as on
    // the first pass.
    ASSERT_TRUE(base::DeletePathRecursively(path_));
    ASSERT_TRUE(base::DeleteFile(bad_path_));
    ASSERT_TRUE(c.prepare(path_, bad_path_));
    std::string before;
    // False for the missing file and for the directory, which have no bytes to compare later.
    const bool had_file = base::ReadFileContents(path_, &before);

    base::SharedRef<JsonPrefStore> store = MakeStore();
    test::RecordingStoreObserver observer;
    store->AddObserver(&observer);
    EXPECT_EQ(c.error, store->ReadPrefs());
    EXPECT_EQ(c.error, store->GetReadError());
    EXPECT_TRUE(store->IsInitialized());
    // Observers are told true even when the read gave an error: the load finished and the store is
    // usable, only empty. Compare the missing parent directory below, which reports false.
    EXPECT_EQ(std::vector<bool>{true}, observer.loaded);
    EXPECT_EQ(c.read_only, store->IsReadOnly());
    EXPECT_TRUE(store->CopyAllValues().empty());
    if (c.moved_aside) {
      EXPECT_FALSE(base::PathExists(path_));
      // The file is moved whole, so what the user had can still be found in the side file.
      EXPECT_EQ(before, FileContents(bad_path_));
    } else if (had_file) {
      EXPECT_EQ(before, FileContents(path_));
    }

    // A change after loading: written in a writable store, never in a
    // read-only one.
    store->SetPrefValue("k", base::Value("v"), kNoWriteFlags);
    // The commit posts the write at once instead of waiting for the timer; RunUntilIdle then
    // carries it out.
    store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
    env_.RunUntilIdle();
    if (c.read_only) {
      if (had_file) {
        EXPECT_EQ(before, FileContents(path_));
      }
    } else {
      // In the writable cases the file holds the new key alone, since the load left the store
      // empty.
      EXPECT_EQ(R"({"k":"v"})", FileContents(path_));
    }
    store->RemoveObserver(&observer);
  }
}

// Another process holds the file open with no sharing.
TEST_F(JsonPrefStoreTest, AFileLockedByAnotherProcessIsFileLocked) {
  ASSERT_TRUE(WriteText(path_, R"({"a":1})"));
  base::test::FilesTestChild child(test::kPrefsTestChild);
  ASSERT_TRUE(child.Start({L"hold-exclusive", path_.value()}));
  // Without this wait the store could open the file before the child has locked it, and the read
  // would succeed.
  ASSERT_TRUE(child.WaitUntilReady());
  base::SharedRef<JsonPrefStore> store = MakeStore();
  EXPECT_EQ(StoreReadError::kFileLocked, store->ReadPrefs());
  EXPECT_TRUE(store->IsReadOnly());
  EXPECT_TRUE(store->CopyAllValues().empty());
  // The lock is given up before the commit, so the unchanged file below is due to the read-only
  // state and not to a write that the lock stopped.
  child.Release();
  EXPECT_EQ(0, child.WaitForExit());
  store->SetPrefValue("a", base::Value(2), kNoWriteFlags);
  store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  env_.RunUntilIdle();
  EXPECT_EQ(R"({"a":1})", FileContents(path_));
}

// A file whose access list denies reading to everyone.
TEST_F(JsonPrefStoreTest, AFileThatMayNotBeReadIsAccessDenied) {
  ASSERT_TRUE(WriteText(path_, R"({"a":1})"));
  ASSERT_TRUE(test::DenyReadToEveryone(path_));
  base::SharedRef<JsonPrefStore> store = MakeStore();
  // The result is kept and checked later, so that the access list is restored first. A skip or a
  // failed check then cannot leave behind a file that nobody may read.
  const StoreReadError error = store->ReadPrefs();
  test::AllowEverything(path_);
  SKIP_UNDER_WINE(
      "file access lists are kept only as Unix permission bits, which do "
      "not hold off a process running as root");
  EXPECT_EQ(StoreReadError::kAccessDenied, error);
  EXPECT_TRUE(store->IsReadOnly());
}

TEST_F(JsonPrefStoreTest, AMissingDirectoryLeavesTheStoreUnloaded) {
  // The parent directory is missing too. The error is the same kFileMissing as for a missing file
  // alone, but here the store stays uninitialized and the observer gets false.
  path_ = temp_dir_.GetPath().Append(L"absent").Append(L"prefs.json");
  base::SharedRef<JsonPrefStore> store = MakeStore();
  test::RecordingStoreObserver observer;
  store->AddObserver(&observer);
  // Set before the read so that the last check can tell a failed load, which keeps earlier values,
  // from a finished one, which replaces them.
  store->SetPrefValue("before", base::Value(1), kNoWriteFlags);
  EXPECT_EQ(StoreReadError::kFileMissing, store->ReadPrefs());
  EXPECT_FALSE(store->IsInitialized());
  EXPECT_FALSE(store->IsReadOnly());
  EXPECT_EQ(std::vector<bool>{false}, observer.loaded);
  // Nothing replaced what was there before the read.
  EXPECT_TRUE(store->GetValue("before", nullptr));
  store->RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, ALoadReplacesWhatWasSetBefore) {
  ASSERT_TRUE(WriteText(path_, R"({"a":1})"));
  base::SharedRef<JsonPrefStore> store = MakeStore();
  // The file has no "before" key, so its absence after the read shows that the loaded dictionary
  // replaces the old values and is not merged into them.
  store->SetPrefValue("before", base::Value(1), kNoWriteFlags);
  EXPECT_EQ(StoreReadError::kNone, store->ReadPrefs());
  EXPECT_FALSE(store->GetValue("before", nullptr));
  EXPECT_TRUE(store->GetValue("a", nullptr));
}

TEST_F(JsonPrefStoreTest, DottedSetsAndRemovesWithPruning) {
  base::SharedRef<JsonPrefStore> store = LoadStore(R"({"n":5})");
  test::RecordingStoreObserver observer;
  store->AddObserver(&observer);

  // Missing dictionaries on the way are made.
  store->SetPrefValue("a.b.c", base::Value("x"), kNoWriteFlags);
  const base::Value* value = nullptr;
  ASSERT_TRUE(store->GetValue("a.b.c", &value));
  EXPECT_EQ("x", value->GetString());

  // A number on the way leaves everything as it was, but the change is
  // still told and a write still scheduled.
  env_.Advance(base::Seconds(11));
  store->SetPrefValue("n.b", base::Value(1), kNoWriteFlags);
  EXPECT_EQ(5, store->CopyAllValues().FindInt("n"));
  EXPECT_FALSE(store->GetValue("n.b", nullptr));
  // The 11 second advance has already let the 10 second timer of the first change run out, so a
  // pending write here can only come from the set that changed nothing.
  EXPECT_TRUE(store->HasPendingWriteForTesting());

  // Removing the last key of a dictionary removes the dictionary too,
  // upward.
  store->RemoveValue("a.b.c", kNoWriteFlags);
  EXPECT_FALSE(store->GetValue("a", nullptr));

  // Two keys share "d", so pruning has to stop there: removing "d.x" leaves a dictionary that
  // still holds "y".
  store->SetPrefValue("d.x", base::Value(1), kNoWriteFlags);
  store->SetPrefValue("d.y", base::Value(2), kNoWriteFlags);
  store->RemoveValue("d.x", kNoWriteFlags);
  EXPECT_TRUE(store->GetValue("d.y", nullptr));

  // Each entry is the path given by the caller. "n.b" appears although no value was stored, and
  // removing "a.b.c" does not report the pruned "a.b" or "a".
  EXPECT_EQ(
      (std::vector<std::string>{"a.b.c", "n.b", "a.b.c", "d.x", "d.y", "d.x"}),
      observer.changed);
  // The window opened with the "n.b" set, and the later changes share it, so one write holds the
  // final state.
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"d":{"y":2},"n":5})", FileContents(path_));
  store->RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, EqualValuesAndAbsentRemovalsChangeNothing) {
  base::SharedRef<JsonPrefStore> store =
      LoadStore(R"({"a":{"b":[1,"x"]},"d":1.5,"i":1})");
  test::RecordingStoreObserver observer;
  store->AddObserver(&observer);
  // The list is built afresh, so the store can find it equal only by comparing contents.
  base::Value::List list;
  list.Append(1);
  list.Append("x");
  store->SetPrefValue("a.b", base::Value(std::move(list)), kNoWriteFlags);
  store->SetPrefValue("d", base::Value(1.5), kNoWriteFlags);
  store->SetPrefValue("i", base::Value(1), kNoWriteFlags);
  store->RemoveValue("missing", kNoWriteFlags);
  store->RemoveValue("a.missing", kNoWriteFlags);
  // None of the five calls alters a value, so there is nothing to tell and nothing to write.
  // Contrast RemovePathQuietly, which schedules a write even for an absent path.
  EXPECT_TRUE(observer.changed.empty());
  EXPECT_FALSE(store->HasPendingWriteForTesting());

  // An integer and the equal double are different values.
  store->SetPrefValue("i", base::Value(1.0), kNoWriteFlags);
  EXPECT_EQ(std::vector<std::string>{"i"}, observer.changed);
  EXPECT_TRUE(store->HasPendingWriteForTesting());
  store->RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, QuietChangesTellNoObserverButAreWritten) {
  base::SharedRef<JsonPrefStore> store = LoadStore(R"({"a":1})");
  test::RecordingStoreObserver observer;
  store->AddObserver(&observer);
  store->SetValueQuietly("b", base::Value(2), kNoWriteFlags);
  store->RemovePathQuietly("a");
  // Checked after both quiet calls, a set and a removal; the file then shows that both were
  // written all the same.
  EXPECT_TRUE(observer.changed.empty());
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"b":2})", FileContents(path_));

  // Even removing nothing schedules a write.
  store->RemovePathQuietly("absent");
  EXPECT_TRUE(store->HasPendingWriteForTesting());

  base::Value* mutable_value = nullptr;
  ASSERT_TRUE(store->GetMutableValue("b", &mutable_value));
  *mutable_value = base::Value(3);
  // A value changed through the mutable pointer bypasses the store, so this call is what tells the
  // observers and schedules the write.
  store->ReportValueChanged("b", kNoWriteFlags);
  EXPECT_EQ(std::vector<std::string>{"b"}, observer.changed);
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"b":3})", FileContents(path_));
  store->RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, ChangesWithinTheWindowShareOneWrite) {
  base::SharedRef<JsonPrefStore> store = MakeStore();
  ASSERT_EQ(StoreReadError::kFileMissing, store->ReadPrefs());
  // The changes come at 0, 3 and 9 seconds, and the write is due at 10, counted from the first. A
  // timer restarted by each change would not fire until 19.
  store->SetPrefValue("a", base::Value(0), kNoWriteFlags);
  env_.Advance(base::Seconds(3));
  store->SetPrefValue("b", base::Value(3), kNoWriteFlags);
  env_.Advance(base::Seconds(6));
  store->SetPrefValue("c", base::Value(9), kNoWriteFlags);
  // The timer that the first change started is not restarted.
  env_.Advance(base::Milliseconds(999));
  // 3000 + 6000 + 999 gives 9999 ms, one short of the window.
  EXPECT_FALSE(base::PathExists(path_));
  env_.Advance(base::Milliseconds(1));
  EXPECT_EQ(R"({"a":0,"b":3,"c":9})", FileContents(path_));
  EXPECT_FALSE(store->HasPendingWriteForTesting());

  // The next change opens a new window.
  store->SetPrefValue("a", base::Value(1), kNoWriteFlags);
  env_.Advance(base::Milliseconds(9999));
  // The old text is still there one millisecond before the second window ends, so that window is
  // again a full 10 seconds.
  EXPECT_EQ(R"({"a":0,"b":3,"c":9})", FileContents(path_));
  env_.Advance(base::Milliseconds(1));
  EXPECT_EQ(R"({"a":1,"b":3,"c":9})", FileContents(path_));
}

TEST_F(JsonPrefStoreTest, TheTextIsMadeFromACopyOnTheFileSequence) {
  base::SharedRef<JsonPrefStore> store = LoadStore("{}");
  store->SetPrefValue("a", base::Value(1), kNoWriteFlags);
  env_.Advance(base::Seconds(10));
  // The timer fired on the store's sequence; the text of the copy is made
  // and written only when the file sequence runs.
  store->SetPrefValue("a", base::Value(2), kNoWriteFlags);
  env_.RunFileSequence();
  env_.RunStoreSequence();
  // The copy was taken while "a" was still 1, so 1 reaches the disk. The change to 2 waits for its
  // own window, which this test never lets run out.
  EXPECT_EQ(R"({"a":1})", FileContents(path_));
}

TEST_F(JsonPrefStoreTest, LossyChangesWaitForACommitOrFlush) {
  base::SharedRef<JsonPrefStore> store = LoadStore(R"({"a":1})");
  store->SetPrefValue("a", base::Value(2), kWriteLossy);
  EXPECT_FALSE(store->HasPendingWriteForTesting());
  // Three times the window, so a timer started by the lossy change would have fired.
  env_.Advance(base::Seconds(30));
  EXPECT_EQ(R"({"a":1})", FileContents(path_));

  store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  env_.RunUntilIdle();
  EXPECT_EQ(R"({"a":2})", FileContents(path_));

  // A flush schedules the write on the commit timer.
  store->SetPrefValue("a", base::Value(3), kWriteLossy);
  // The flush does not write by itself; it only starts the same 10 second timer that a plain
  // change would.
  store->FlushLossyWrites();
  EXPECT_TRUE(store->HasPendingWriteForTesting());
  env_.Advance(base::Milliseconds(9999));
  EXPECT_EQ(R"({"a":2})", FileContents(path_));
  env_.Advance(base::Milliseconds(1));
  EXPECT_EQ(R"({"a":3})", FileContents(path_));

  // Once written, a flush has nothing to do.
  store->FlushLossyWrites();
  EXPECT_FALSE(store->HasPendingWriteForTesting());

  // A lossy change then a plain one: one write holds both.
  store->SetPrefValue("l", base::Value(1), kWriteLossy);
  store->SetPrefValue("p", base::Value(1), kNoWriteFlags);
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"a":3,"l":1,"p":1})", FileContents(path_));
  // The plain write took the lossy change with it, so no lossy change is left for the flush to
  // schedule.
  store->FlushLossyWrites();
  EXPECT_FALSE(store->HasPendingWriteForTesting());
}

TEST_F(JsonPrefStoreTest, CommitRunsDoneAfterTheWriteAndTheReplyAfterThat) {
  base::SharedRef<JsonPrefStore> store = LoadStore(R"({"a":1})");
  store->SetPrefValue("a", base::Value(2), kNoWriteFlags);
  std::vector<std::string> events;
  // The lambdas capture nothing, so the path is copied into a local and bound by value. Each
  // callback reads the file when it runs, and its entry shows what was on disk at that moment.
  const base::FilePath path = path_;
  // The reply is the first argument and the done callback the second, the reverse of the order in
  // which they run.
  store->CommitPendingWrite(
      base::BindOnce(
          [](std::vector<std::string>* events, base::FilePath path) {
            events->push_back(std::string("reply:").append(FileContents(path)));
          },
          &events, path),
      base::BindOnce(
          [](std::vector<std::string>* events, base::FilePath path) {
            events->push_back(std::string("done:").append(FileContents(path)));
          },
          &events, path));
  // The commit takes over the scheduled write, so the timer has nothing left to do.
  EXPECT_FALSE(store->HasPendingWriteForTesting());
  // Nothing has run yet: the write and both callbacks are posted.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(R"({"a":1})", FileContents(path_));
  env_.RunFileSequence();
  // The file sequence runs the write and then the done callback, which already sees the new text.
  // The reply needs the store's sequence and is still missing here.
  EXPECT_EQ(std::vector<std::string>{R"(done:{"a":2})"}, events);
  env_.RunStoreSequence();
  EXPECT_EQ((std::vector<std::string>{R"(done:{"a":2})", R"(reply:{"a":2})"}),
            events);
}

TEST_F(JsonPrefStoreTest, CommitOnAReadOnlyStoreWritesNothingButAnswers) {
  ASSERT_TRUE(WriteText(path_, "[1]"));
  base::SharedRef<JsonPrefStore> store = MakeStore();
  ASSERT_EQ(StoreReadError::kNotDictionary, store->ReadPrefs());
  store->SetPrefValue("a", base::Value(1), kNoWriteFlags);
  store->SetPrefValue("b", base::Value(1), kWriteLossy);
  // A read-only store does not even schedule a write, whether the change is plain or lossy.
  EXPECT_FALSE(store->HasPendingWriteForTesting());
  int done = 0;
  int replies = 0;
  store->CommitPendingWrite(
      base::BindOnce([](int* replies) { ++*replies; }, &replies),
      base::BindOnce([](int* done) { ++*done; }, &done));
  env_.RunUntilIdle();
  // Callers may be waiting on these callbacks, so each has to run exactly once even though no
  // write takes place.
  EXPECT_EQ(1, done);
  EXPECT_EQ(1, replies);
  EXPECT_EQ("[1]", FileContents(path_));
  // Read-only concerns the file alone: changes in memory still take effect.
  EXPECT_TRUE(store->GetValue("a", nullptr));
}

// A change made before the load schedules a write; a load that makes the
// store read-only keeps that write off the file, by timer or by commit.
TEST_F(JsonPrefStoreTest, AWriteScheduledBeforeAReadOnlyLoadWritesNothing) {
  // The first round lets the timer run out; the second commits before that. Both ways lead to a
  // write and both have to notice the read-only state.
  for (const bool commit : {false, true}) {
    ASSERT_TRUE(WriteText(path_, "[1]"));
    base::SharedRef<JsonPrefStore> store = MakeStore();
    store->SetPrefValue("early", base::Value(1), kNoWriteFlags);
    store->SetPrefValue("lossy", base::Value(1), kWriteLossy);
    store->FlushLossyWrites();
    // The test depends on this: the write must already be scheduled while the store is still
    // writable.
    ASSERT_TRUE(store->HasPendingWriteForTesting());
    ASSERT_EQ(StoreReadError::kNotDictionary, store->ReadPrefs());
    ASSERT_TRUE(store->IsReadOnly());
    if (commit) {
      store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
    }
    env_.Advance(base::Seconds(10));
    env_.RunUntilIdle();
    EXPECT_EQ("[1]", FileContents(path_)) << commit;
  }
}

// A process that ended in the middle of a write left its temporary file
// beside the preferences; the directory is swept once per process.
TEST_F(JsonPrefStoreTest, TemporaryFilesOfAnEarlierProcessAreRemoved) {
  // Creates an empty file named like "prefs.json", a UUID and ".tmp", and returns its path. The
  // handle is closed when the lambda returns, so it does not stand in the way of a deletion.
  auto make_stale = [&] {
    const base::FilePath path = temp_dir_.GetPath().Append(
        L"prefs.json" +
        base::ConvertUTF8ToWide(base::GenerateRandomUuidString()) + L".tmp");
    base::File file(path, base::File::kCreateAlways | base::File::kWrite);
    // Dated a day back, which is before this process started.
    const base::Time day_ago = base::Time::Now() - base::Days(1);
    EXPECT_TRUE(file.IsValid() && file.SetTimes(day_ago, day_ago));
    return path;
  };
  const base::FilePath stale = make_stale();
  ASSERT_TRUE(base::PathExists(stale));
  // ReadPrefs is not called: making the store is enough to get the directory swept, once the
  // posted work has run.
  base::SharedRef<JsonPrefStore> store = MakeStore();
  env_.RunUntilIdle();
  EXPECT_FALSE(base::PathExists(stale));

  const base::FilePath later = make_stale();
  // The directory has already been swept for the first store, so this one leaves an equally old
  // file alone.
  base::SharedRef<JsonPrefStore> second = MakeStore();
  env_.RunUntilIdle();
  EXPECT_TRUE(base::PathExists(later));
}

TEST_F(JsonPrefStoreTest, ThePendingWriteIsPostedWhenTheStoreGoes) {
  {
    base::SharedRef<JsonPrefStore> store = LoadStore("{}");
    store->SetPrefValue("a", base::Value(1), kNoWriteFlags);
    // The last reference goes at the end of this block, with the timer still running. The lossy
    // change, which no timer covers by itself, goes out in the same write.
    store->SetPrefValue("l", base::Value(1), kWriteLossy);
  }
  // The write is only posted on destruction, so the file has to wait for this call.
  env_.RunUntilIdle();
  EXPECT_EQ(R"({"a":1,"l":1})", FileContents(path_));
}

// The file is compact, with keys sorted: the same bytes python writes with
// sorted keys and no spaces.
TEST_F(JsonPrefStoreTest, RewritesAFileInTheFormItWasMadeIn) {
  base::SharedRef<JsonPrefStore> store = LoadStore(kSeedPrefs);
  // Reporting a change without making one gets the loaded values written back as they are.
  store->ReportValueChanged("qualified", kNoWriteFlags);
  store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  env_.RunUntilIdle();
  EXPECT_EQ(std::string(kSeedPrefs), FileContents(path_));
}

TEST_F(JsonPrefStoreTest, HistogramSuffixesAreKnownNamesOnly) {
  // The whole file name has to match, extension included, and spaces become underscores. The last
  // entry looks like a finished suffix but is no known name, so it gives an empty one.
  const std::pair<const wchar_t*, const char*> kTable[] = {
      {L"C:\\d\\prefs.json", ""},
      {L"C:\\d\\metadata.json", ""},
      {L"C:\\d\\Local State", "Local_State"},
      {L"C:\\d\\Preferences", "Preferences"},
      {L"C:\\d\\Secure Preferences", "Secure_Preferences"},
      {L"C:\\d\\AccountPreferences", "AccountPreferences"},
      {L"C:\\d\\Local_State.json", ""},
  };
  for (const auto& [path, suffix] : kTable) {
    EXPECT_EQ(suffix, JsonPrefStore::GetHistogramSuffix(base::FilePath(path)));
  }
  // The extension is replaced, not added to: "metadata.json" becomes "metadata.bad".
  EXPECT_EQ(
      base::FilePath(L"C:\\d\\metadata.bad"),
      JsonPrefStore::GetBadFilePath(base::FilePath(L"C:\\d\\metadata.json")));
}

// A failed serialization keeps the good file on disk; nothing is moved
// aside, and the store writes again once the value can be written.
TEST_F(JsonPrefStoreTest, AValueThatCannotBeWrittenKeepsTheFileAsItIs) {
  struct Case {
    const char* name;
    base::Value (*make)();
  };
  const Case kCases[] = {
      {"nesting deeper than the writer allows", [] { return Nested(250); }},
      {"binary data",
       [] {
         // JSON has no type for binary data, so this value fails at any depth.
         return base::Value(base::Value::BlobStorage{1, 2, 3});
       }},
  };
  for (const Case& c : kCases) {
    // Plain and lossy changes become pending in different ways, but a commit writes both, so both
    // have to survive the failure.
    for (const uint32_t flags : {kNoWriteFlags, kWriteLossy}) {
      SCOPED_TRACE(testing::Message() << c.name << " flags " << flags);
      ASSERT_TRUE(base::DeleteFile(bad_path_));
      base::SharedRef<JsonPrefStore> store = LoadStore(R"({"good":1})");
      // The capture starts after the load, so the message looked for below comes from the failed
      // write.
      base::test::ScopedLogCapture log;
      store->SetPrefValue("bad", c.make(), flags);
      store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
      env_.RunUntilIdle();
      EXPECT_EQ(R"({"good":1})", FileContents(path_));
      EXPECT_FALSE(base::PathExists(bad_path_));
      EXPECT_TRUE(test::LogHas(log, logging::LOGGING_ERROR,
                               "Failed to serialize preferences"));
      // The in-memory value stays, and the next change writes again.
      EXPECT_TRUE(store->GetValue("bad", nullptr));
      // One bad value blocks the whole file, so it has to go before "good" can be written again.
      store->RemoveValue("bad", kNoWriteFlags);
      store->SetPrefValue("good", base::Value(2), kNoWriteFlags);
      store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
      env_.RunUntilIdle();
      EXPECT_EQ(R"({"good":2})", FileContents(path_));
    }
  }
  // The deepest value the writer takes is still written.
  base::SharedRef<JsonPrefStore> store = LoadStore("{}");
  // The root adds a level, so this is 191 dictionaries deep, against 251 in the failing case
  // above.
  store->SetPrefValue("deep", Nested(190), kNoWriteFlags);
  store->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  env_.RunUntilIdle();
  EXPECT_NE(std::string::npos, FileContents(path_).find(R"({"deep":{"n":)"));
}

// Thousands of damaged files: each gets a verdict, nothing crashes, and
// only a file that is not valid JSON is moved aside, whole.
TEST_F(JsonPrefStoreTest, DamagedFilesGetAVerdictAndLoseNothing) {
  const std::string seed = kSeedPrefs;
  // The seed is fixed and the generator's output is set by the C++ standard, so every run damages
  // the same bytes and a failing round can be repeated.
  std::mt19937 random(31);
  int parse_errors = 0;
  int dictionaries = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    // Between one and four edits are made. The check for empty text matters because a truncation
    // at 0 leaves nothing, and the remainder by a size of zero on the next line would be
    // undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 5) {
        case 0:
          text[at] = static_cast<char>(random());
          break;
        case 1:
          // Erases 1 to 8 bytes; erase stops at the end of the string when fewer are left.
          text.erase(at, 1 + random() % 8);
          break;
        case 2:
          // The literal has 12 characters, and index 12 is its terminating null, so a null byte
          // may be inserted as well.
          text.insert(at, 1, "{}[]\",:\\0e-."[random() % 13]);
          break;
        case 3:
          text.resize(at);
          break;
        default:
          // Flipping one bit always changes the byte, while the random byte of case 0 may equal
          // the old one.
          text[at] ^= static_cast<char>(1 << (random() % 8));
          break;
      }
    }
    // A side file left from an earlier round would turn the next parse error into
    // kParseErrorAgain, which the switch below counts as a failure.
    ASSERT_TRUE(base::DeleteFile(bad_path_));
    ASSERT_TRUE(WriteText(path_, text));
    base::SharedRef<JsonPrefStore> store = MakeStore();
    const StoreReadError error = store->ReadPrefs();
    switch (error) {
      case StoreReadError::kNone: {
        ++dictionaries;
        EXPECT_EQ(text, FileContents(path_));
        // The same text is parsed directly, as an independent answer for what the store should
        // hold.
        std::optional<base::Value::Dict> dict =
            base::JsonReader::ReadDict(text, 0, 200);
        ASSERT_TRUE(dict);
        EXPECT_EQ(*dict, store->CopyAllValues());
        break;
      }
      case StoreReadError::kNotDictionary:
        EXPECT_EQ(text, FileContents(path_));
        EXPECT_TRUE(store->IsReadOnly());
        break;
      case StoreReadError::kParseError:
        ++parse_errors;
        EXPECT_FALSE(base::PathExists(path_));
        EXPECT_EQ(text, FileContents(bad_path_));
        EXPECT_TRUE(store->CopyAllValues().empty());
        break;
      // The file exists and can be read in every round, so errors about access, locking or a
      // missing file are wrong here.
      default:
        ADD_FAILURE() << "round " << round << " read error "
                      << static_cast<int>(error);
    }
    // Stops at the first bad round, so that one fault does not fill the log with up to 1500
    // copies.
    if (HasFailure()) {
      break;
    }
  }
  // Most damage breaks the text; some leaves it a dictionary.
  EXPECT_GT(parse_errors, 600);
  EXPECT_GT(dictionaries, 10);
}

// A writer ended at any moment leaves a file that parses and holds one of
// the states it committed, never nothing.
TEST_F(JsonPrefStoreTest, AWriterKilledAtRandomPointsLeavesAWholeState) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> delay_ms(0, 60);
  // Starts below zero, so a first counter of 0 passes the comparison.
  int64_t last_counter = -1;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    base::test::FilesTestChild child(test::kPrefsTestChild);
    ASSERT_TRUE(child.Start({L"write-loop", path_.value()}));
    // Ready has to mean that the file already holds a committed state: the delay may be 0 ms, and
    // the read below must still succeed.
    ASSERT_TRUE(child.WaitUntilReady());
    ::Sleep(delay_ms(random));
    child.Terminate();

    base::SharedRef<JsonPrefStore> store = MakeStore();
    ASSERT_EQ(StoreReadError::kNone, store->ReadPrefs())
        << FileContents(path_).substr(0, 200);
    base::Value::Dict prefs = store->CopyAllValues();
    // The counter is stored as text and converted to 64 bits further down.
    const std::string* counter_text = prefs.FindString("counter");
    const base::Value* payload = prefs.FindByDottedPath("payload.text");
    ASSERT_TRUE(counter_text);
    ASSERT_TRUE(payload && payload->is_string());
    int64_t counter = 0;
    ASSERT_TRUE(base::StringToInt64(*counter_text, &counter));
    // The payload is computed from the counter, so a file that mixed parts of two states would
    // parse but fail here.
    EXPECT_EQ(test::PayloadFor(counter), payload->GetString());
    // Every child starts from what the one before left.
    EXPECT_GE(counter, last_counter);
    // Equal counters are allowed, since a child may be killed before it commits anything new; a
    // smaller one would mean that a committed state was lost.
    last_counter = counter;
  }
}

// Marks the files named "sealed.json".
class SealedNameHook : public PrefEncryptionHook {
 public:
  // Only the last path component is compared, so the directory does not matter, but the case of
  // the letters does.
  bool IsEncryptedPrefFile(const base::FilePath& path) const override {
    return path.BaseName().value() == L"sealed.json";
  }
};

// Installs the hook for one test.
class ScopedHook {
 public:
  // The address of a member is registered, so the hook is valid only as long as this object lives.
  ScopedHook() { SetPrefEncryptionHook(&hook_); }
  // The hook is global to the process, so leaving it set would hand later tests a dangling
  // pointer.
  ~ScopedHook() { SetPrefEncryptionHook(nullptr); }

 private:
  SealedNameHook hook_;
};

// Decrypts with the active key directly, without going through a store. A failed check is recorded
// but does not stop the function, so the caller still gets a string to compare.
std::string Open(const std::string& envelope) {
  std::string plaintext;
  EXPECT_EQ(ferrow::crypt::CheckEnvelope(
                envelope, ferrow::crypt::GetEnvelopeKeyRing().ActiveKey(),
                &plaintext),
            ferrow::crypt::EnvelopeOutcome::kOpened);
  return plaintext;
}

TEST_F(JsonPrefStoreTest, WithoutAHookFilesArePlainJsonAndEnvelopesDoNotParse) {
  // The rest of the test means nothing if another test has left its hook installed.
  ASSERT_EQ(GetPrefEncryptionHook(), nullptr);
  // This is the name SealedNameHook would mark, so it shows that the name alone does not cause
  // sealing.
  path_ = temp_dir_.GetPath().Append(L"sealed.json");
  base::SharedRef<JsonPrefStore> store = MakeStore();
  ASSERT_EQ(StoreReadError::kFileMissing, store->ReadPrefs());
  store->SetPrefValue("a", base::Value("x"), kNoWriteFlags);
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"a":"x"})", FileContents(path_));

  // An envelope is read as JSON text: a parse error, moved aside.
  std::string envelope;
  ASSERT_TRUE(ferrow::crypt::EncryptString(
      R"({"a":"y"})", &envelope,
      &ferrow::crypt::GetEnvelopeKeyRing().ActiveKey()));
  ASSERT_TRUE(WriteText(path_, envelope));
  base::SharedRef<JsonPrefStore> reader = MakeStore();
  EXPECT_EQ(StoreReadError::kParseError, reader->ReadPrefs());
  // The side file is named after "sealed.json", so bad_path_, which ends in "prefs.bad", is not
  // the one to look at.
  EXPECT_EQ(envelope, FileContents(temp_dir_.GetPath().Append(L"sealed.bad")));
}

TEST_F(JsonPrefStoreTest, AHookedFileIsWrittenSealedAndReadBack) {
  // Declared before the stores and so destroyed after them; the hook stays installed for their
  // whole life.
  ScopedHook hook;
  path_ = temp_dir_.GetPath().Append(L"sealed.json");
  {
    base::SharedRef<JsonPrefStore> store = MakeStore();
    ASSERT_EQ(StoreReadError::kFileMissing, store->ReadPrefs());
    store->SetPrefValue("a.b", base::Value(7), kNoWriteFlags);
    env_.Advance(base::Seconds(10));
  }
  const std::string on_disk = FileContents(path_);
  EXPECT_EQ(on_disk.substr(0, 4), std::string("\x74\x30\x30\xFF", 4));
  // What is sealed is the same compact text that a plain file would hold.
  EXPECT_EQ(Open(on_disk), R"({"a":{"b":7}})");

  // A separate store reads the file, so the value can only have come from the disk.
  base::SharedRef<JsonPrefStore> reader = MakeStore();
  ASSERT_EQ(StoreReadError::kNone, reader->ReadPrefs());
  const base::Value* value = nullptr;
  ASSERT_TRUE(reader->GetValue("a.b", &value));
  EXPECT_EQ(7, value->GetInt());

  // A file the hook does not mark stays plain beside it.
  path_ = temp_dir_.GetPath().Append(L"prefs.json");
  // The hook is still installed here; the new name alone makes this file plain.
  base::SharedRef<JsonPrefStore> plain = MakeStore();
  ASSERT_EQ(StoreReadError::kFileMissing, plain->ReadPrefs());
  plain->SetPrefValue("p", base::Value(1), kNoWriteFlags);
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"p":1})", FileContents(path_));
}

TEST_F(JsonPrefStoreTest, AHookedFileThatDoesNotOpenStartsFreshOrIsRefused) {
  ScopedHook hook;
  path_ = temp_dir_.GetPath().Append(L"sealed.json");
  const base::FilePath bad = temp_dir_.GetPath().Append(L"sealed.bad");
  std::string envelope;
  ASSERT_TRUE(ferrow::crypt::EncryptString(
      R"({"a":1})", &envelope,
      &ferrow::crypt::GetEnvelopeKeyRing().ActiveKey()));
  std::string damaged = envelope;
  // One bit in the last byte changes and the length stays the same.
  damaged.back() ^= 1;
  // A valid envelope made with a different key, to go with the damaged one made with the right
  // key.
  const ferrow::crypt::EnvelopeKey other(std::vector<uint8_t>(32, 0x11));
  std::string foreign;
  ASSERT_TRUE(ferrow::crypt::EncryptString(R"({"a":1})", &foreign, &other));
  // This envelope opens correctly and fails only when its content is parsed, which keeps the two
  // kinds of failure apart.
  std::string not_json;
  ASSERT_TRUE(ferrow::crypt::EncryptString(
      "{nope", &not_json, &ferrow::crypt::GetEnvelopeKeyRing().ActiveKey()));
  struct Case {
    const char* name;
    std::string content;
    StoreReadError error;
    bool moved_aside;
  };
  const Case cases[] = {
      // Unreadable envelopes read as a missing file: empty preferences.
      {"flipped tag bit", damaged, StoreReadError::kFileMissing, false},
      {"another key", foreign, StoreReadError::kFileMissing, false},
      {"v1 envelope", std::string("\x74\x30\x31\xFF", 4) + "rest",
       StoreReadError::kFileMissing, false},
      // Plain text and sealed text that is not JSON are moved aside.
      {"plain JSON", R"({"a":1})", StoreReadError::kParseError, true},
      {"sealed non-JSON", not_json, StoreReadError::kParseError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases that are moved aside follow each other; without this the second would find an
    // old side file and report kParseErrorAgain.
    base::DeleteFile(bad);
    ASSERT_TRUE(WriteText(path_, c.content));
    base::SharedRef<JsonPrefStore> store = MakeStore();
    EXPECT_EQ(c.error, store->ReadPrefs());
    EXPECT_TRUE(store->IsInitialized());
    EXPECT_TRUE(store->CopyAllValues().empty());
    EXPECT_EQ(c.moved_aside, base::PathExists(bad));
    if (c.moved_aside) {
      // The side file gets the bytes as they were on disk, so for the sealed case it is still the
      // envelope and not the decrypted text.
      EXPECT_EQ(c.content, FileContents(bad));
    }
  }
}

}  // namespace
}  // namespace prefs
