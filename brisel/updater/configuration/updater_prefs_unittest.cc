/*
 * Tests the updater's preferences against real files below the test prefix, the lock with a helper
 * process, and two pure pieces: the allow lists and the dictionary walk. The fixture deletes the
 * preference files before and after a test, so a global preferences object starts from its
 * defaults unless the test writes a file first. Values go in through the setters, are committed,
 * and are then read back either as raw JSON or through a second object. The first object must be
 * dropped before that reopening, because it holds the scope's lock.
 */
#include "brisel/updater/configuration/updater_prefs.h"

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "brisel/updater/configuration/ferrow_set_prefs_allow_list.h"
#include "brisel/updater/util/util.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Takes the account that runs the tests out of the result, so a null answer in the lock and file
// tests cannot come from the user check.
bool NeverIncompatible(UpdaterScope) {
  return false;
}

// Matches a substring at any severity, so callers need not know the prefix of a log line or its
// level.
bool HasLine(const base::test::ScopedLogCapture& log, const std::string& text) {
  for (const auto& [severity, line] : log.lines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The executor and the thread pool are members, so they exist before SetUp and outlive TearDown.
// Preferences objects are locals of the test bodies and are gone, with their lock, before TearDown
// deletes the files.
class UpdaterPrefsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The user scope's real install directory of the test prefix.
    std::optional<base::FilePath> directory =
        GetInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(directory);
    global_file_ = directory->Append(L"prefs.json");
    // A run that was cut short may have left files behind; without this, the checks for default
    // values would read them. The second path is the same file name with the extension changed,
    // prefs.bad, where a corrupt file is moved.
    base::DeleteFile(global_file_);
    base::DeleteFile(global_file_.ChangeExtension(L"bad"));
    directory = GetVersionedInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(directory);
    local_file_ = directory->Append(L"prefs.json");
    base::DeleteFile(local_file_);
  }
  void TearDown() override {
    base::DeleteFile(global_file_);
    base::DeleteFile(global_file_.ChangeExtension(L"bad"));
    base::DeleteFile(local_file_);
  }

  // Reads the disk directly, past any preference store. A file that is missing, does not parse or
  // holds something other than a dictionary gives nullopt alike.
  std::optional<base::Value::Dict> ReadFile(const base::FilePath& path) {
    std::string text;
    if (!base::ReadFileContents(path, &text)) {
      return std::nullopt;
    }
    std::optional<base::Value> value = base::JsonReader::Read(text, 0, 200);
    if (!value || !value->is_dict()) {
      return std::nullopt;
    }
    return std::move(value->GetDict());
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::FilePath global_file_;
  base::FilePath local_file_;
};

TEST_F(UpdaterPrefsTest, GlobalValuesHaveTheirDefaultsAndReachTheFile) {
  base::SharedRef<GlobalPrefs> prefs =
      CreateGlobalPrefsInternal(UpdaterScope::kUser, &NeverIncompatible);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->GetActiveVersion(), "0");
  EXPECT_FALSE(prefs->GetSwapping());
  EXPECT_FALSE(prefs->GetMigratedLegacyUpdaters());
  prefs->SetActiveVersion("1.2.3.4");
  prefs->SetSwapping(true);
  prefs->SetMigratedLegacyUpdaters();
  // The second call shows that setting the flag again leaves it true and does not toggle it.
  prefs->SetMigratedLegacyUpdaters();
  EXPECT_TRUE(prefs->GetMigratedLegacyUpdaters());
  // ReadFile looks at the disk, so the pending changes have to be written before it runs.
  PrefsCommitPendingWrites(prefs->GetPrefService());

  std::optional<base::Value::Dict> file = ReadFile(global_file_);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->FindString("active_version"), "1.2.3.4");
  EXPECT_EQ(base::Value::GetIfBool(file->Find("swapping")), true);
  // The key in the file differs from the accessor's name. Existing files are read by this key, so
  // renaming it would lose the stored flag.
  EXPECT_EQ(base::Value::GetIfBool(file->Find("converted_legacy_updaters")),
            true);

  // A second opening, after the first let go of the lock, reads them back.
  prefs.reset();
  prefs = CreateGlobalPrefsInternal(UpdaterScope::kUser, &NeverIncompatible);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->GetActiveVersion(), "1.2.3.4");
  EXPECT_TRUE(prefs->GetSwapping());
}

TEST_F(UpdaterPrefsTest, ServerStartsStopCountingAt25) {
  base::SharedRef<GlobalPrefs> prefs =
      CreateGlobalPrefsInternal(UpdaterScope::kUser, &NeverIncompatible);
  ASSERT_TRUE(prefs);
  // Calls 1 to 25 answer 1 to 25; the 26th and 27th, below the loop, still answer 25.
  for (int expected = 1; expected <= 25; ++expected) {
    EXPECT_EQ(prefs->CountServerStarts(), expected);
  }
  EXPECT_EQ(prefs->CountServerStarts(), 25);
  EXPECT_EQ(prefs->CountServerStarts(), 25);
}

TEST_F(UpdaterPrefsTest, LocalPrefsKeepQualifiedInTheVersionDirectory) {
  base::SharedRef<LocalPrefs> prefs = CreateLocalPrefs(UpdaterScope::kUser);
  ASSERT_TRUE(prefs);
  EXPECT_FALSE(prefs->GetQualified());
  prefs->SetQualified(true);
  PrefsCommitPendingWrites(prefs->GetPrefService());
  std::optional<base::Value::Dict> file = ReadFile(local_file_);
  ASSERT_TRUE(file);
  EXPECT_EQ(base::Value::GetIfBool(file->Find("qualified")), true);
  // Setting a local value must not create the global file, which SetUp removed.
  EXPECT_FALSE(ReadFile(global_file_));
}

TEST_F(UpdaterPrefsTest, IncompatibleUserGetsNoGlobalPrefs) {
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(CreateGlobalPrefsInternal(UpdaterScope::kSystem,
                                         [](UpdaterScope) { return true; }));
  // Null has several causes, so the log line is what proves that the user check was the one that
  // refused.
  EXPECT_TRUE(HasLine(log,
                      "Current user is incompatible with scope System; "
                      "GlobalPrefs will not be created."));
}

TEST_F(UpdaterPrefsTest, SecondProcessWaitsForTheLock) {
  base::test::FilesTestChild child(L"updater_prefs_test_child.exe");
  ASSERT_TRUE(child.Start({L"hold-global"}));
  // The attempt below is meaningful only once the child holds the lock, so the test waits for its
  // signal first.
  ASSERT_TRUE(child.WaitUntilReady());
  {
    base::test::ScopedLogCapture log;
    // The 200 ms replace the default wait of 120 seconds, since this attempt is expected to use up
    // its whole wait.
    EXPECT_FALSE(CreateGlobalPrefsInternal(
        UpdaterScope::kUser, &NeverIncompatible, base::Milliseconds(200)));
    EXPECT_TRUE(HasLine(log, "Failed to acquire GlobalPrefs"));
  }
  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  EXPECT_TRUE(CreateGlobalPrefsInternal(UpdaterScope::kUser, &NeverIncompatible,
                                        base::Seconds(30)));
}

TEST_F(UpdaterPrefsTest, LockOfAnEndedHolderIsTakenOver) {
  base::test::FilesTestChild child(L"updater_prefs_test_child.exe");
  ASSERT_TRUE(child.Start({L"hold-global"}));
  ASSERT_TRUE(child.WaitUntilReady());
  // Unlike Release in the test above, this ends the child while it still holds the lock, with no
  // chance to let go in an orderly way.
  child.Terminate();
  EXPECT_TRUE(CreateGlobalPrefsInternal(UpdaterScope::kUser, &NeverIncompatible,
                                        base::Seconds(30)));
}

// What a mode gets from a damaged or unreadable file: a corrupt file is
// moved aside and the mode starts from the defaults; a file that cannot be
// read keeps failing until the wait runs out, and the mode gets nothing.
TEST_F(UpdaterPrefsTest, CorruptFileStartsFromDefaults) {
  ASSERT_TRUE(base::CreateDirectory(global_file_.DirName()));
  // The object is never closed, so parsing fails although the version pair itself is complete.
  // Getting "0" below rather than "9" shows that nothing is salvaged from the damaged text.
  const std::string garbage = "{\"active_version\": \"9\", ";
  ASSERT_TRUE(base::WriteFile(
      global_file_,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(garbage.data()),
                               garbage.size())));
  base::SharedRef<GlobalPrefs> prefs = CreateGlobalPrefsInternal(
      UpdaterScope::kUser, &NeverIncompatible, base::Seconds(30));
  // The first attempt fails on the parse error and moves the file aside;
  // the next finds no file and starts a new one.
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->GetActiveVersion(), "0");
  EXPECT_TRUE(base::PathExists(global_file_.ChangeExtension(L"bad")));
}

TEST_F(UpdaterPrefsTest, UnreadableFileGivesNothingAfterTheWait) {
  ASSERT_TRUE(base::CreateDirectory(global_file_.DirName()));
  const std::string text = "{}";
  ASSERT_TRUE(base::WriteFile(
      global_file_,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size())));
  // Held open without sharing, as another program might.
  HANDLE held = ::CreateFileW(global_file_.value().c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. Without the exclusive handle
  // the next check would test an ordinary readable file.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CreateUpdaterPrefService(
      global_file_.DirName(), base::MakeSharedRef<prefs::PrefRegistry>(),
      base::Milliseconds(50)));
  ::CloseHandle(held);
  // A wait of zero still allows one attempt, and with the handle closed that one is enough.
  EXPECT_TRUE(CreateUpdaterPrefService(
      global_file_.DirName(), base::MakeSharedRef<prefs::PrefRegistry>(),
      base::TimeDelta()));
}

TEST_F(UpdaterPrefsTest, MissingFileIsANewStoreOnTheFirstAttempt) {
  std::unique_ptr<prefs::PrefService> service = CreateUpdaterPrefService(
      global_file_.DirName(), base::MakeSharedRef<prefs::PrefRegistry>(),
      base::TimeDelta());
  ASSERT_TRUE(service);
  // A missing file is no load failure: it needs no retry, unlike the corrupt file, whose first
  // attempt is lost to moving it aside.
  EXPECT_EQ(service->GetInitializationStatus(),
            prefs::PrefService::StoreLoadStatus::kCreatedNew);
}

TEST(FerrowSetPrefsAllowListTest, ListsHoldTheirPathsInOrder) {
  const std::vector<std::string>& allowed = FerrowSetPrefsAllowList();
  // Stops the test on a wrong size, since indexing past the end of a vector is undefined. The
  // positions checked below pin the order as well as the content.
  ASSERT_EQ(allowed.size(), 25u);
  EXPECT_EQ(allowed[0],
            "zel_policies.targetversionprefix"
            "{c797701e-036c-423a-87f0-6a19451a0848}");
  EXPECT_EQ(allowed[5],
            "zel_policies.targetchannel{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}");
  EXPECT_EQ(allowed[11],
            "zel_policies.targetchannel{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(allowed[12],
            "zel_policies.rollbacktotargetversion"
            "{c797701e-036c-423a-87f0-6a19451a0848}");
  EXPECT_EQ(allowed[17],
            "zel_policies.zeldelay{c797701e-036c-423a-87f0-6a19451a0848}");
  EXPECT_EQ(allowed[22], "zel_identifiers.email");
  EXPECT_EQ(allowed[24], "zel_identifiers.user_id");
  // Equal addresses show that calls share one list instead of building a new one each time.
  EXPECT_EQ(&allowed, &FerrowSetPrefsAllowList());

  const std::vector<std::string>& update = FerrowSetPrefsUpdatePolicyList();
  ASSERT_EQ(update.size(), 7u);
  EXPECT_EQ(update[0], "zel_policies.updatedefault");
  EXPECT_EQ(update[1],
            "zel_policies.update{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}");
  EXPECT_EQ(update[6],
            "zel_policies.update{00000000-0000-0000-0000-000000000000}");
}

TEST(WalkPrefDictionaryTest, VisitsEveryLeafWithItsDottedPathAndValue) {
  // The keys are deliberately unsorted: "e" comes first here but after the "a" entries in the
  // expected result. The input also covers the edge cases: an empty dictionary yields no entry,
  // while a null and a list each count as one leaf.
  std::optional<base::Value> value = base::JsonReader::Read(
      R"({"e": "text", "a": {"c": {"d": true}, "b": 1, "n": null},
          "empty": {}, "l": [1]})",
      0, 200);
  ASSERT_TRUE(value && value->is_dict());
  std::vector<std::string> paths;
  const auto record = base::BindRepeating(
      [](std::vector<std::string>* out, const std::string& path,
         const base::Value& leaf) {
        std::string json;
        // ASSERT_TRUE returns from the enclosing function, so it works here only because the
        // lambda returns void; it leaves the lambda, not the test.
        ASSERT_TRUE(base::JsonWriter::Write(leaf, 0, &json));
        out->push_back(path + "=" + json);
      },
      &paths);
  WalkPrefDictionary(value->GetDict(), std::nullopt, record);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.b=1", "a.c.d=true", "a.n=null",
                                             "e=\"text\"", "l=[1]"}));
  // The callback appends to the same vector, so the first walk's entries would otherwise stay at
  // the front.
  paths.clear();
  // A given prefix is joined with a dot, turning "a.b" into "zel_policies.a.b"; with nullopt the
  // path has no leading dot.
  WalkPrefDictionary(value->GetDict(), std::string("zel_policies"), record);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "zel_policies.a.b=1");
}

}  // namespace
}  // namespace updater
