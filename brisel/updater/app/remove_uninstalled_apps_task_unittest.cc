/*
 * Runs the task against registrations made for each test and checks what is left, which pings
 * arrived and what the history file holds. SetUp registers the updater and three apps but gives a
 * Clients key to one of them, so two count as uninstalled. RunTask drives the task to its end and
 * waits for the pool, and the tests then read the results.
 */
#include "brisel/updater/app/remove_uninstalled_apps_task.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Over the real registry, so that the pings reach the test server, with ids
// of the test's own.
class RemoveUninstalledAppsTaskTest : public testing::Test {
 protected:
  RemoveUninstalledAppsTaskTest() : env_(/*redirect_registry=*/false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp());
    ASSERT_TRUE(history_dir_.CreateUniqueTempDir());
    OpenHistoryFile(HistoryFile(), 1 << 20, UpdaterScope::kUser);
    kGone = env_.NewAppId();
    kGoneToo = env_.NewAppId();
    kInstalled = env_.NewAppId();
    // The four registrations share version, ap and brand, so the Clients key written below is what
    // sets kInstalled apart from the two that must go.
    for (const std::string& app_id :
         {std::string(kUpdaterAppId), kGone, kGoneToo, kInstalled}) {
      RegistrationRequest request;
      request.app_id = app_id;
      request.version = "1.5";
      request.ap = "ap-of-app";
      request.brand_code = "BRND";
      env_.persisted_data().RegisterApp(request);
    }
    test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(kInstalled), L"pv",
                      L"1.5");
  }
  void TearDown() override {
    // History records are written asynchronously, so pending writes must end before the file is
    // closed, and the file must be closed before the temporary directory is deleted.
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
    // Undoes what the agreement test sets, so the flag cannot carry over into a later test.
    env_.persisted_data().SetEulaRequired(false);
  }

  base::FilePath HistoryFile() const {
    return history_dir_.GetPath().Append(L"history.jsonl");
  }

  void RunTask() {
    bool done = false;
    // The temporary reference goes at the end of this statement; from then on the task lives by
    // the reference in its pending reply.
    base::MakeSharedRef<RemoveUninstalledAppsTask>(env_.config(),
                                                   UpdaterScope::kUser)
        ->Run(base::BindOnce([](bool* out) { *out = true; }, &done));
    // The task always goes through the pool, even with nothing to remove, so done cannot have run
    // before the loop turns.
    EXPECT_FALSE(done);
    ASSERT_TRUE(env_.RunUntil([&] { return done; }));
    // The end records may still be on their way when done runs; without this wait a test could
    // read a file that lacks them.
    test::WaitForBlockingTasks();
  }

  test::ServiceTestEnvironment env_;
  base::TempDirScope history_dir_;
  std::string kGone;
  std::string kGoneToo;
  std::string kInstalled;
};

TEST_F(RemoveUninstalledAppsTaskTest, RemovesAppsWithoutClientsKeyAndPings) {
  ASSERT_NO_FATAL_FAILURE(RunTask());
  PersistedData& data = env_.persisted_data();
  EXPECT_FALSE(data.HasApp(kGone));
  EXPECT_FALSE(data.HasApp(kGoneToo));
  EXPECT_TRUE(data.HasApp(kInstalled));
  // The updater's own registration is never removed here.
  EXPECT_TRUE(data.HasApp(kUpdaterAppId));

  std::vector<std::string> pinged;
  for (const test::PingEvent& ping : env_.PingEvents()) {
    EXPECT_EQ(ping.event.FindInt("eventtype"), 4);
    EXPECT_EQ(ping.event.FindInt("eventresult"), 1);
    // A missing extracode1 counts as 0 here.
    EXPECT_EQ(ping.event.FindInt("extracode1").value_or(0), 0);
    EXPECT_EQ(ping.version, "1.5");
    pinged.push_back(ping.app_id);
  }
  std::vector<std::string> removed = {kGone, kGoneToo};
  // The order of the pings is not part of the check, so both lists are sorted before they are
  // compared.
  std::sort(pinged.begin(), pinged.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(pinged, removed);

  // One START/END pair per removal, sharing its event id.
  std::vector<std::string> starts;
  std::vector<std::string> ends;
  for (const base::Value::Dict& record :
       test::ReadHistoryRecords(HistoryFile())) {
    if (*record.FindString("eventType") != "UNINSTALL") {
      continue;
    }
    if (*record.FindString("bound") == "START") {
      EXPECT_EQ(*record.FindString("reason"), "UNINSTALLED");
      EXPECT_EQ(*record.FindString("version"), "1.5");
      starts.push_back(*record.FindString("eventId"));
    } else {
      // A removal that succeeded leaves no error in its end record.
      EXPECT_FALSE(record.Find("errors"));
      ends.push_back(*record.FindString("eventId"));
    }
  }
  EXPECT_EQ(starts.size(), 2u);
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  // Equal sorted lists mean that each start has an end with the same event id.
  EXPECT_EQ(starts, ends);
}

TEST_F(RemoveUninstalledAppsTaskTest, AgreementRequiredRemovesWithoutPings) {
  env_.persisted_data().SetEulaRequired(true);
  ASSERT_NO_FATAL_FAILURE(RunTask());
  EXPECT_FALSE(env_.persisted_data().HasApp(kGone));
  EXPECT_FALSE(env_.persisted_data().HasApp(kGoneToo));
  EXPECT_TRUE(env_.persisted_data().HasApp(kInstalled));
  EXPECT_TRUE(env_.PingEvents().empty());
}

TEST_F(RemoveUninstalledAppsTaskTest, NothingToRemoveCompletesWithoutPings) {
  // With these two keys all three test apps count as installed, so the task's list comes back
  // empty.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(kGone), L"pv", L"1");
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(kGoneToo), L"pv", L"1");
  ASSERT_NO_FATAL_FAILURE(RunTask());
  EXPECT_TRUE(env_.persisted_data().HasApp(kGone));
  EXPECT_TRUE(env_.persisted_data().HasApp(kGoneToo));
  EXPECT_TRUE(env_.PingEvents().empty());
}

}  // namespace
}  // namespace updater
