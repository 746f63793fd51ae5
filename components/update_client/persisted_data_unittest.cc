/*
 * Checks the update client's persisted data against a real preference service: which keys and
 * values the setters store, what the getters answer for absent or damaged entries, and what
 * reaches the disk. Tests write through `persisted_data_` and then look at the same state from the
 * other side, through `pref_service_` or App, which does not fold keys. Roll call days are set by
 * an asynchronous call that depends on the activity service, so those tests run a loop before they
 * read the result. The fixture can close the preferences and open them again over one directory,
 * which plays the part of a restart.
 */
#include "components/update_client/persisted_data.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/strings/string_util.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/sample_app_id.h"
#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/activity_data_service.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/update_client_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Active bits kept in memory; answers are posted, as a real service's may
// come later.
class FakeActivityDataService : public ActivityDataService {
 public:
  void GetActiveBits(const std::vector<std::string>& ids,
                     Callback callback) const override {
    // Select runs here, not in the posted task, so the answer shows the bits as they were at the
    // time of the call.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Select(ids)));
  }
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             Callback callback) override {
    // The selection is a copy, so erasing from `active` below does not disturb the loop, and the
    // callback can still be told which bits were set. Bits of ids that were not asked for stay
    // set.
    const std::set<std::string> selected = Select(ids);
    for (const std::string& id : selected) {
      active.erase(id);
    }
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), selected));
  }

  std::set<std::string> active;

 private:
  // Gives the ids that are both asked for and active. The result is a set, so an id asked for
  // twice is answered once.
  std::set<std::string> Select(const std::vector<std::string>& ids) const {
    std::set<std::string> selected;
    for (const std::string& id : ids) {
      if (active.contains(id)) {
        selected.insert(id);
      }
    }
    return selected;
  }
};

// A real preference service over "prefs.json" in a directory of the test's
// own, written on a pool sequence.
class PersistedDataTest : public testing::Test {
 protected:
  // The pool has to run before OpenPrefs, because the preference file is handled on one of its
  // sequences. A constructor cannot use the ASSERT macros, which return from the function, hence
  // EXPECT_TRUE.
  PersistedDataTest() {
    base::ThreadPool::Create("PersistedDataTest");
    base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
    EXPECT_TRUE(temp_.CreateUniqueTempDir());
    OpenPrefs();
  }

  ~PersistedDataTest() override {
    // The order matters: closing the preferences waits for a write on the pool, so the pool must
    // still be running. It is then shut down, joined and removed as the global pool, so that the
    // next test can create its own.
    ClosePrefs();
    base::ThreadPool::Get()->Shutdown();
    base::ThreadPool::Get()->JoinAll();
    base::ThreadPool::Set(nullptr);
  }

  base::FilePath PrefsFile() const {
    return temp_.GetPath().Append(L"prefs.json");
  }

  // Also called by a test after ClosePrefs: the directory is the same, so the new service starts
  // from the file the old one left.
  void OpenPrefs() {
    prefs_ =
        std::make_unique<PrefBackedPersistedData>(temp_.GetPath(), &activity_);
    pref_service_ = prefs_->pref_service();
    persisted_data_ = prefs_->persisted_data();
    ASSERT_TRUE(pref_service_);
  }

  // Writes the file and waits until it is on disk.
  void ClosePrefs() {
    // Both pointers lead into `prefs_`, so they are cleared before their owner goes and cannot be
    // used by mistake until OpenPrefs sets them again.
    pref_service_ = nullptr;
    persisted_data_ = nullptr;
    prefs_.reset();
  }

  // Looks `key` up exactly as given, so a test can tell under which spelling an entry was stored.
  // Null means that "apps" or the entry is missing or is not a dictionary. The result points into
  // the stored preference, so fetch it again after a write.
  const base::Value::Dict* App(const std::string& key) const {
    const base::Value::Dict* apps =
        pref_service_->GetDict("updateclientdata").FindDict("apps");
    return apps ? apps->FindDict(key) : nullptr;
  }

  // Waits for the whole update. The activity bits come back in a posted task, so without running
  // the loop the days would not be stored yet when the test reads them.
  void SetDateLastData(const std::vector<std::string>& ids, int datenum) {
    base::RunLoop run_loop;
    persisted_data_->SetDateLastData(ids, datenum, run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  // Declared first and so destroyed last: the fake service and the run loops need a task runner
  // for the current sequence.
  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
  // Passed to `prefs_` by address, so it is declared before it and outlives it. It also keeps its
  // bits when the preferences are reopened.
  FakeActivityDataService activity_;
  std::unique_ptr<PrefBackedPersistedData> prefs_;
  // Borrowed from `prefs_`, as is the pointer below; both are null between ClosePrefs and
  // OpenPrefs.
  prefs::PrefService* pref_service_ = nullptr;
  UpdateClientPersistedData* persisted_data_ = nullptr;
};

TEST_F(PersistedDataTest,
       NeverWrittenApplicationReadsDefaultsAndCreatesNothing) {
  const std::string id = ZEMBLA_SAMPLE_APP_ID;
  // -2 stands for a day that was never recorded. It differs from -1, the install date that an
  // entry gets at its first write.
  EXPECT_EQ(persisted_data_->GetDateLastRollCall(id), -2);
  EXPECT_EQ(persisted_data_->GetDateLastActive(id), -2);
  EXPECT_EQ(persisted_data_->GetInstallDate(id), -2);
  EXPECT_EQ(persisted_data_->GetPingFreshness(id), "");
  EXPECT_EQ(persisted_data_->GetInstallId(id), "");
  EXPECT_EQ(persisted_data_->GetCohort(id), "");
  EXPECT_EQ(persisted_data_->GetCohortHint(id), "");
  EXPECT_EQ(persisted_data_->GetCohortName(id), "");
  EXPECT_EQ(persisted_data_->GetFingerprint(id), "");
  EXPECT_FALSE(persisted_data_->GetProductVersion(id).IsValid());
  EXPECT_FALSE(persisted_data_->GetMaxPreviousProductVersion(id).IsValid());
  // Without a recorded day there is nothing to subtract from, so -2 comes through unchanged
  // instead of a difference in days.
  EXPECT_EQ(persisted_data_->GetDaysSinceLastRollCall(id), -2);
  EXPECT_EQ(persisted_data_->GetDaysSinceLastActive(id), -2);
  EXPECT_TRUE(persisted_data_->GetThrottleUpdatesUntil().is_null());
  EXPECT_EQ(pref_service_->GetInteger("updateclientlastupdatecheckerror"), 0);
  EXPECT_EQ(
      pref_service_->GetInteger("updateclientlastupdatecheckerrorcategory"), 0);
  EXPECT_EQ(
      pref_service_->GetInteger("updateclientlastupdatecheckerrorextracode1"),
      0);
  // The getters above asked for an unknown id. Had one of them made an entry for it, the
  // dictionary would no longer be empty and the preference would count as set.
  EXPECT_TRUE(pref_service_->GetDict("updateclientdata").empty());
  EXPECT_FALSE(pref_service_->HasNonDefaultValue("updateclientdata"));
}

TEST_F(PersistedDataTest, IdsAreFoldedToAsciiLowerCase) {
  persisted_data_->SetCohort("{ABC-Def}", "c1");
  EXPECT_EQ(persisted_data_->GetCohort("{abc-def}"), "c1");
  EXPECT_EQ(persisted_data_->GetCohort("{ABC-DEF}"), "c1");
  ASSERT_TRUE(App("{abc-def}"));
  // The mixed-case spelling used for the write must not exist as a second entry, or the two could
  // drift apart.
  EXPECT_FALSE(App("{ABC-Def}"));
  // Only A to Z fold: a non-ASCII letter is kept as it is.
  persisted_data_->SetCohort("\xC3\x89X", "c2");
  // The two bytes are a capital E with an acute accent in UTF-8. They stay as they are while the X
  // after them becomes x; a Unicode-aware folding would have changed the second byte too.
  EXPECT_TRUE(App("\xC3\x89x"));
  EXPECT_EQ(persisted_data_->GetCohort("\xC3\x89x"), "c2");
}

TEST_F(PersistedDataTest, AnIdWithDotsIsOneKey) {
  persisted_data_->SetFingerprint("com.example.app", "fp1");
  EXPECT_EQ(persisted_data_->GetFingerprint("com.example.app"), "fp1");
  ASSERT_TRUE(App("com.example.app"));
  // If the id were taken as a dotted path, the value would sit in nested dictionaries "com",
  // "example" and "app", and this lookup would find the outermost one.
  EXPECT_FALSE(App("com"));
}

TEST_F(PersistedDataTest, KeysAndValuesOfEachSetter) {
  const std::string id = "app";
  // The values all differ, so a setter that wrote to another setter's key would be caught below.
  persisted_data_->SetDateLastActive(id, 5001);
  persisted_data_->SetDateLastRollCall(id, 5002);
  persisted_data_->SetInstallId(id, "iid-1");
  persisted_data_->SetCohort(id, "1:2:");
  persisted_data_->SetCohortHint(id, "hint");
  persisted_data_->SetCohortName(id, "name");
  persisted_data_->SetProductVersion(id, base::Version("1.2.3.4"));
  persisted_data_->SetMaxPreviousProductVersion(id, base::Version("1.2"));
  persisted_data_->SetFingerprint(id, "fp");
  const base::Value::Dict* app = App(id);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->FindInt("dla"), 5001);
  EXPECT_EQ(app->FindInt("dlrc"), 5002);
  // No setter above was given this value: the first write to a new entry adds the pending install
  // date by itself.
  EXPECT_EQ(app->FindInt("installdate"), -1);
  EXPECT_EQ(*app->FindString("iid"), "iid-1");
  EXPECT_EQ(*app->FindString("cohort"), "1:2:");
  EXPECT_EQ(*app->FindString("cohorthint"), "hint");
  EXPECT_EQ(*app->FindString("cohortname"), "name");
  EXPECT_EQ(*app->FindString("pv"), "1.2.3.4");
  EXPECT_EQ(*app->FindString("max_pv"), "1.2");
  EXPECT_EQ(*app->FindString("fp"), "fp");
  // Nine setters plus the install date make ten, so nothing else was stored under the application.
  EXPECT_EQ(app->size(), 10u);
  EXPECT_EQ(persisted_data_->GetDateLastActive(id), 5001);
  EXPECT_EQ(persisted_data_->GetDateLastRollCall(id), 5002);
  EXPECT_EQ(persisted_data_->GetProductVersion(id), base::Version("1.2.3.4"));
  EXPECT_EQ(persisted_data_->GetCohortHint(id), "hint");
  EXPECT_EQ(persisted_data_->GetCohortName(id), "name");
  EXPECT_EQ(persisted_data_->GetInstallId(id), "iid-1");
}

TEST_F(PersistedDataTest,
       FirstWriteLeavesAPendingInstallDateThatTheRollCallSets) {
  persisted_data_->SetFingerprint("app", "fp");
  EXPECT_EQ(persisted_data_->GetInstallDate("app"), -1);
  // The roll call finds the pending -1 and replaces it with its own day, so install date and last
  // roll call are both 6000.
  SetDateLastData({"app"}, 6000);
  EXPECT_EQ(persisted_data_->GetInstallDate("app"), 6000);
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("app"), 6000);
  // The install date is no longer pending, so day 6001 moves the last roll call and leaves 6000 as
  // the install date.
  SetDateLastData({"app"}, 6001);
  EXPECT_EQ(persisted_data_->GetInstallDate("app"), 6000);
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("app"), 6001);
  // An application first met at a roll call gets that day as install date.
  SetDateLastData({"new"}, 6002);
  EXPECT_EQ(persisted_data_->GetInstallDate("new"), 6002);
}

TEST_F(PersistedDataTest, NegativeDayChangesNothingAndStillRunsDone) {
  persisted_data_->SetFingerprint("app", "fp");
  bool done = false;
  // -1 is not a valid day to record, yet the caller still waits for its callback, so that has to
  // run even when nothing is stored.
  persisted_data_->SetDateLastData(
      {"app"}, -1, base::BindOnce([](bool* done) { *done = true; }, &done));
  EXPECT_FALSE(done) << "posted, not run inside the call";
  RunUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("app"), -2);
  // This -1 was left by SetFingerprint and does not come from the day passed above. The -2 of the
  // roll call shows that the call wrote nothing.
  EXPECT_EQ(persisted_data_->GetInstallDate("app"), -1);
  EXPECT_EQ(persisted_data_->GetPingFreshness("app"), "");
}

TEST_F(PersistedDataTest, EveryRollCallRenewsThePingFreshness) {
  SetDateLastData({"app"}, 100);
  const std::string first = persisted_data_->GetPingFreshness("app");
  SetDateLastData({"app"}, 101);
  const std::string second = persisted_data_->GetPingFreshness("app");
  EXPECT_NE(first, second);
  for (const std::string& freshness : {first, second}) {
    // The getter puts braces around the stored text: 36 characters become 38.
    ASSERT_EQ(freshness.size(), 38u);
    EXPECT_EQ(freshness.front(), '{');
    EXPECT_EQ(freshness.back(), '}');
    // The preference holds just the value of the latest roll call, so both rounds look at the same
    // stored text while `freshness` changes.
    const std::string* stored = App("app")->FindString("pf");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 36u);
    for (char c : *stored) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')
          << *stored;
    }
  }
  EXPECT_EQ(persisted_data_->GetPingFreshness("app"),
            "{" + *App("app")->FindString("pf") + "}");
}

TEST_F(PersistedDataTest,
       ActiveApplicationsGetTheActiveDayAndLoseTheInstallId) {
  // Both applications start with an install id and share one roll call, so the active bit is what
  // makes their results differ.
  persisted_data_->SetInstallId("active", "iid-a");
  persisted_data_->SetInstallId("idle", "iid-i");
  // A day other than 7000, so that a roll call which wrongly marked the idle application as active
  // would show.
  persisted_data_->SetDateLastActive("idle", 10);
  activity_.active = {"active"};
  SetDateLastData({"active", "idle"}, 7000);
  EXPECT_EQ(persisted_data_->GetDateLastActive("active"), 7000);
  EXPECT_EQ(persisted_data_->GetInstallId("active"), "");
  EXPECT_EQ(persisted_data_->GetDateLastActive("idle"), 10);
  EXPECT_EQ(persisted_data_->GetInstallId("idle"), "iid-i");
  // The bits were read and cleared.
  EXPECT_TRUE(activity_.active.empty());
}

TEST_F(PersistedDataTest, GetActiveBitsAsksTheServiceWithoutClearing) {
  activity_.active = {"a", "c"};
  base::RunLoop run_loop;
  std::set<std::string> answer;
  // "b" is asked for but not active, and "c" is active but not asked for, so "a" alone can be in
  // the answer.
  persisted_data_->GetActiveBits(
      {"a", "b"}, base::BindOnce(
                      [](std::set<std::string>* answer, base::RunLoop* loop,
                         const std::set<std::string>& ids) {
                        *answer = ids;
                        loop->Quit();
                      },
                      &answer, &run_loop));
  run_loop.Run();
  EXPECT_EQ(answer, (std::set<std::string>{"a"}));
  // Asking must leave the bits for the next roll call, which is the one that reads and clears
  // them.
  EXPECT_EQ(activity_.active, (std::set<std::string>{"a", "c"}));
}

TEST_F(PersistedDataTest, MaxPreviousProductVersionOnlyRises) {
  // Versions compare number by number, not as text: 1.10 is above 1.2, though it sorts before it
  // as a string. "2" and "2.0" are equal, so neither replaces the other and the stored spelling
  // stays. A null `stored` means that no version was there before.
  const struct {
    const char* stored;
    const char* offered;
    const char* result;
  } kCases[] = {
      {nullptr, "1.10", "1.10"},    {"1.10", "1.2", "1.10"},
      {"1.10", "1.10.1", "1.10.1"}, {"2", "2.0", "2"},
      {"2.0", "2", "2.0"},          {"1.9.9", "1.10", "1.10"},
  };
  for (const auto& c : kCases) {
    // Both versions go into the id, so no two cases share an entry and an earlier maximum cannot
    // leak into a later case.
    const std::string id =
        std::string("app") + c.offered + (c.stored ? c.stored : "");
    if (c.stored) {
      persisted_data_->SetMaxPreviousProductVersion(id,
                                                    base::Version(c.stored));
    }
    persisted_data_->SetMaxPreviousProductVersion(id, base::Version(c.offered));
    // Compares the stored text and not base::Version objects, for which "2" and "2.0" would be
    // equal and a needless rewrite would go unseen.
    EXPECT_EQ(*App(base::ToLowerAscii(id))->FindString("max_pv"), c.result)
        << id;
  }
}

TEST_F(PersistedDataTest, ErrorsAndThrottleAreClientWide) {
  persisted_data_->SetLastUpdateCheckError(
      {ErrorCategory::kUpdateCheck, -10005, 12029});
  // These keys are preferences of their own, outside "updateclientdata", so they belong to no
  // application. The category is stored as its number, 5 for kUpdateCheck.
  EXPECT_EQ(pref_service_->GetInteger("updateclientlastupdatecheckerror"),
            -10005);
  EXPECT_EQ(
      pref_service_->GetInteger("updateclientlastupdatecheckerrorcategory"), 5);
  EXPECT_EQ(
      pref_service_->GetInteger("updateclientlastupdatecheckerrorextracode1"),
      12029);
  const base::Time until = base::Time::Now() + base::Hours(3);
  persisted_data_->SetThrottleUpdatesUntil(until);
  // The time must come back exactly, so storing it may not round it.
  EXPECT_EQ(persisted_data_->GetThrottleUpdatesUntil(), until);
  EXPECT_EQ(pref_service_->GetTime("updateclientthrottleuntil"), until);
  // A null time lifts the throttle and reads back as null, the same as when none was ever set.
  persisted_data_->SetThrottleUpdatesUntil(base::Time());
  EXPECT_TRUE(persisted_data_->GetThrottleUpdatesUntil().is_null());
}

TEST_F(PersistedDataTest, ValuesOfTheWrongTypeReadAsAbsent) {
  base::Value::Dict app;
  // Nothing is converted: the text "5000" does not become a day and 1.5 is not cut to 1. "pv" does
  // hold a string, but one that does not parse, so its getter gives an invalid version.
  app.Set("dlrc", "5000");
  app.Set("dla", 1.5);
  app.Set("installdate", base::Value::List());
  app.Set("pf", 7);
  app.Set("cohort", true);
  app.Set("pv", "not a version");
  base::Value::Dict apps;
  apps.Set("app", std::move(app));
  apps.Set("scalar", 3);
  base::Value::Dict data;
  data.Set("apps", std::move(apps));
  // Written straight to the preference, because the typed setters could not produce such values.
  pref_service_->SetDict("updateclientdata", std::move(data));
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("app"), -2);
  EXPECT_EQ(persisted_data_->GetDateLastActive("app"), -2);
  // An install date of the wrong type reads as -2, never recorded, and not as the pending -1.
  EXPECT_EQ(persisted_data_->GetInstallDate("app"), -2);
  EXPECT_EQ(persisted_data_->GetPingFreshness("app"), "");
  EXPECT_EQ(persisted_data_->GetCohort("app"), "");
  EXPECT_FALSE(persisted_data_->GetProductVersion("app").IsValid());
  EXPECT_EQ(persisted_data_->GetCohort("scalar"), "");
  // A write over a non-dictionary entry makes a fresh one.
  persisted_data_->SetCohort("scalar", "c");
  EXPECT_EQ(persisted_data_->GetCohort("scalar"), "c");
  // The number 3 gave way to a new dictionary, which got the pending install date like any other
  // first write.
  EXPECT_EQ(persisted_data_->GetInstallDate("scalar"), -1);
}

TEST_F(PersistedDataTest, SurvivesARestartThroughTheFile) {
  persisted_data_->SetCohort("App", "cohort-1");
  persisted_data_->SetProductVersion("App", base::Version("3.4"));
  SetDateLastData({"App"}, 6100);
  // The file may be read only after this, since closing waits for the write to finish.
  ClosePrefs();

  std::string text;
  ASSERT_TRUE(base::ReadFileContents(PrefsFile(), &text));
  const std::optional<base::Value::Dict> file =
      base::JsonReader::ReadDict(text, 0, 200);
  ASSERT_TRUE(file);
  // A dotted path works here because the folded id "app" has no dot of its own.
  const base::Value* app_value =
      file->FindByDottedPath("updateclientdata.apps.app");
  ASSERT_TRUE(app_value && app_value->is_dict()) << text;
  const base::Value::Dict* app = app_value->GetIfDict();
  EXPECT_EQ(app->FindInt("installdate"), 6100);

  OpenPrefs();
  // The entry was written as "App" and is read as "app" and "APP"; all three lead to the one key
  // in the file.
  EXPECT_EQ(persisted_data_->GetCohort("app"), "cohort-1");
  EXPECT_EQ(persisted_data_->GetProductVersion("APP"), base::Version("3.4"));
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("app"), 6100);
}

TEST_F(PersistedDataTest, WithoutPreferencesEverythingIsADefault) {
  // Has neither a preference service nor an activity service, so setters have nowhere to write and
  // must not crash or remember values in memory.
  std::unique_ptr<UpdateClientPersistedData> orphan =
      CreateUpdateClientPersistedData(
          base::BindRepeating([]() -> prefs::PrefService* { return nullptr; }),
          nullptr);
  orphan->SetCohort("app", "c");
  orphan->SetThrottleUpdatesUntil(base::Time::Now());
  orphan->SetLastUpdateCheckError({ErrorCategory::kService, 1, 2});
  EXPECT_EQ(orphan->GetCohort("app"), "");
  EXPECT_EQ(orphan->GetInstallDate("app"), -2);
  EXPECT_TRUE(orphan->GetThrottleUpdatesUntil().is_null());
  bool done = false;
  orphan->SetDateLastData(
      {"app"}, 10, base::BindOnce([](bool* done) { *done = true; }, &done));
  // The promise that the callback is posted, and not run inside the call, holds without
  // preferences too.
  EXPECT_FALSE(done);
  RunUntilIdle();
  EXPECT_TRUE(done);
  // Without an activity data service nobody is active.
  base::RunLoop run_loop;
  orphan->GetActiveBits(
      {"app"}, base::BindOnce(
                   [](base::RunLoop* loop, const std::set<std::string>& ids) {
                     EXPECT_TRUE(ids.empty());
                     loop->Quit();
                   },
                   &run_loop));
  run_loop.Run();
}

// Damaged stored data, as a damaged "prefs.json" would give: every getter
// answers, and every setter leaves readable data.
TEST_F(PersistedDataTest, DamagedDataNeverBreaksReadsOrWrites) {
  // Builds a random value tree. A lambda cannot call itself by name, so it is handed to itself as
  // `self`.
  const auto random_value = [](int depth, auto& self) -> base::Value {
    // From depth 3 on the range ends at 4, which leaves just the plain values, so the recursion
    // stops after at most three nested lists or dictionaries.
    switch (base::RandomInt(0, depth > 2 ? 4 : 6)) {
      case 0:
        return base::Value();
      case 1:
        return base::Value(base::RandomInt(-3, 9000));
      case 2:
        return base::Value(
            std::string("x").append(std::to_string(base::RandomInt(0, 9))));
      case 3:
        return base::Value(base::RandomDouble());
      case 4:
        return base::Value(base::RandomInt(0, 1) == 1);
      case 5: {
        base::Value::List list;
        list.Append(self(depth + 1, self));
        return base::Value(std::move(list));
      }
      default: {
        // These are keys that the stored data uses, so the damage often lands where the getters
        // look. There are eleven, hence the index range 0 to 10 below.
        static const char* kKeys[] = {"apps", "app",         "dlrc", "dla",
                                      "pf",   "installdate", "iid",  "cohort",
                                      "pv",   "max_pv",      "fp"};
        base::Value::Dict dict;
        const int entries = base::RandomInt(0, 4);
        for (int i = 0; i < entries; ++i) {
          // A key drawn twice replaces its earlier value, so the dictionary may end up with fewer
          // than `entries` keys.
          dict.Set(kKeys[base::RandomInt(0, 10)], self(depth + 1, self));
        }
        return base::Value(std::move(dict));
      }
    }
  };
  for (int round = 0; round < 2000; ++round) {
    base::Value data = random_value(0, random_value);
    // Every round damages a dictionary: a value that is not one goes under
    // "apps", or under "apps" and the application's key.
    if (!data.is_dict()) {
      base::Value::Dict wrapper;
      // For a value of 7, even rounds store {"apps": {"app": 7}} and odd rounds {"apps": 7}.
      if (round % 2 == 0) {
        base::Value::Dict apps;
        apps.Set("app", std::move(data));
        wrapper.Set("apps", std::move(apps));
      } else {
        wrapper.Set("apps", std::move(data));
      }
      data = base::Value(std::move(wrapper));
    }
    pref_service_->SetDict("updateclientdata", std::move(data).TakeDict());
    const int dlrc = persisted_data_->GetDateLastRollCall("app");
    // The generated integers lie between -3 and 9000, and -2 also means absent, so a number
    // outside that range cannot have come from the data.
    EXPECT_TRUE(dlrc == -2 || (dlrc >= -3 && dlrc <= 9000));
    // The results of these three calls are not checked, since they depend on the random data; what
    // counts is that the calls return.
    persisted_data_->GetPingFreshness("app");
    persisted_data_->GetProductVersion("app");
    persisted_data_->GetMaxPreviousProductVersion("app");
    persisted_data_->SetMaxPreviousProductVersion("app", base::Version("1.0"));
    // Generated strings are an x and a digit, never a version, so 1.0 always has to take the place
    // of what was there.
    EXPECT_TRUE(persisted_data_->GetMaxPreviousProductVersion("app").IsValid());
    persisted_data_->SetFingerprint("app", "fp");
    EXPECT_EQ(persisted_data_->GetFingerprint("app"), "fp");
  }
}

using PersistedDataDeathTest = PersistedDataTest;

// A suite name ending in DeathTest makes gtest run it ahead of the others. The statements run in a
// child process, so the failed check does not end this one. The cases are a version never set and
// a text that does not parse.
TEST_F(PersistedDataDeathTest, InvalidProductVersionsAreFatal) {
  EXPECT_DEATH(persisted_data_->SetProductVersion("app", base::Version()),
               "Check failed: .*a product version must be valid");
  EXPECT_DEATH(
      persisted_data_->SetMaxPreviousProductVersion("app", base::Version("x")),
      "Check failed: .*a product version must be valid");
}

}  // namespace
}  // namespace update_client
