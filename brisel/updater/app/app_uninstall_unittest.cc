#include "brisel/updater/app/app_uninstall.h"

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/values.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using UninstallOtherVersionsTest = test::ModeTest;

TEST_F(UninstallOtherVersionsTest, AsksEachVersionAndDeletesOrphans) {
  const std::optional<base::FilePath> install =
      GetInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(install);
  const base::FilePath failing = install->Append(L"1.0.0.1");
  const base::FilePath orphan = install->Append(L"1.2.3.4");
  const base::FilePath old = install->Append(L"old");
  for (const base::FilePath& dir : {failing, orphan, old}) {
    ASSERT_FALSE(base::PathExists(dir)) << dir;
  }
  test::PlaceChild(failing.Append(L"updater.exe"), /*exit_code=*/3);
  ASSERT_TRUE(base::CreateDirectory(orphan));
  ASSERT_TRUE(base::WriteFile(orphan.Append(L"leftover.dll"), {}));
  ASSERT_TRUE(base::CreateDirectory(old));

  test::ChildRecord record;
  EXPECT_EQ(UninstallOtherVersions(UpdaterScope::kUser),
            kErrorFailedToUninstallOtherVersion);

  EXPECT_FALSE(base::PathExists(orphan));
  EXPECT_TRUE(base::PathExists(old));
  const std::vector<std::string> lines = record.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1.0.0.1\\updater.exe\" --uninstall-self"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("--system"), std::string::npos) << lines[0];
  EXPECT_TRUE(base::DeletePathRecursively(failing));
  EXPECT_TRUE(base::DeletePathRecursively(old));
}

TEST_F(UninstallOtherVersionsTest, EnterpriseCompanion) {
  test::ScratchDirectory scratch;
  const base::FilePath companion =
      scratch.path().Append(L"enterprise_companion.exe");
  // Installed while the marker the companion removes is there.
  const CompanionLocator locator = base::BindRepeating(
      [](base::FilePath companion) -> std::optional<base::FilePath> {
        if (!base::PathExists(companion.DirName().Append(L"remove_on_run"))) {
          return std::nullopt;
        }
        return companion;
      },
      companion);
  EXPECT_EQ(UninstallEnterpriseCompanionApp(locator), 0);

  for (const int exit_code : {0, 1}) {
    test::PlaceChild(companion, exit_code);
    ASSERT_TRUE(base::WriteFile(scratch.path().Append(L"remove_on_run"), {}));
    test::ChildRecord record;
    EXPECT_EQ(UninstallEnterpriseCompanionApp(locator),
              exit_code == 0 ? 0 : kErrorFailedToUninstallCompanionApp);
    const std::vector<std::string> lines = record.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("enterprise_companion.exe\" --uninstall"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(locator.Run());
    base::DeleteFile(scratch.path().Append(L"exit_code"));
  }
}

// uninstall-if-unused in the system scope, with only the updater's own
// applications registered and no applications ever.
class UninstallIfUnusedTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(environment_.SetUp(UpdaterScope::kSystem));
    history_ = scratch_.path().Append(L"history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kSystem);
  }
  void TearDown() override { test::CloseHistoryFile(); }

  // Leaves the system scope's preferences with `server_starts` and
  // nothing but the updater registered.
  void PreparePrefs(int server_starts) {
    base::SharedRef<GlobalPrefs> prefs =
        CreateGlobalPrefs(UpdaterScope::kSystem);
    ASSERT_TRUE(prefs);
    prefs->GetPrefService()->SetInteger("server_starts", server_starts);
    prefs->GetPrefService()->SetBoolean("had_apps", false);
    base::SharedRef<PersistedData> data = base::MakeSharedRef<PersistedData>(
        UpdaterScope::kSystem, prefs->GetPrefService(), nullptr);
    for (const std::string& id : data->GetAppIds()) {
      if (!IsUpdaterOrCompanionApp(id)) {
        data->RemoveApp(id);
      }
    }
    PrefsCommitPendingWrites(prefs->GetPrefService());
  }

  int ServerStarts() {
    base::SharedRef<GlobalPrefs> prefs =
        CreateGlobalPrefs(UpdaterScope::kSystem);
    return prefs ? prefs->GetPrefService()->GetInteger("server_starts") : -1;
  }

  int Run() {
    test::ScopedSwitches switches(
        {{"system", ""}, {"uninstall-if-unused", ""}});
    ExternalConstantsOverrides overrides;
    overrides.update_urls =
        std::vector<url::Url>{url::Url(environment_.server().Https(""))};
    return MakeAppUninstall(CreateTestExternalConstants(std::move(overrides)))
        ->Run();
  }

  test::ServiceTestEnvironment environment_{/*redirect_registry=*/false};
  test::ScratchDirectory scratch_;
  base::FilePath history_;
};

TEST_F(UninstallIfUnusedTest, KeptAtTenStartsCountsOne) {
  ASSERT_NO_FATAL_FAILURE(PreparePrefs(10));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ServerStarts(), 11);
  test::WaitForBlockingTasks();
  for (const base::Value::Dict& record : test::ReadHistoryRecords(history_)) {
    EXPECT_NE(*record.FindString("eventType"), "UNINSTALL");
  }
  EXPECT_TRUE(environment_.PingEvents().empty());
}

TEST_F(UninstallIfUnusedTest, RemovedAfterTwentyFiveStarts) {
  ASSERT_NO_FATAL_FAILURE(PreparePrefs(24));
  const int exit_code = Run();
  EXPECT_EQ(ServerStarts(), 25);
  test::WaitForBlockingTasks();
  int starts = 0;
  int ends = 0;
  for (const base::Value::Dict& record : test::ReadHistoryRecords(history_)) {
    if (*record.FindString("eventType") != "UNINSTALL") {
      continue;
    }
    if (*record.FindString("bound") == "START") {
      ++starts;
      EXPECT_EQ(*record.FindString("reason"), "NEVER_HAD_APPS");
      EXPECT_EQ(*record.FindString("appId"), kUpdaterAppId);
    } else {
      ++ends;
      EXPECT_EQ(record.FindList("errors") != nullptr, exit_code != 0);
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  const std::vector<test::PingEvent> pings = environment_.PingEvents();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].app_id, kUpdaterAppId);
  EXPECT_EQ(pings[0].event.FindInt("eventtype"), 4);
  // The ping says how the removal ended.
  EXPECT_EQ(pings[0].event.FindInt("eventresult"), exit_code == 0 ? 1 : 0);
  EXPECT_EQ(pings[0].event.FindInt("errorcode").value_or(0), exit_code);
  EXPECT_EQ(pings[0].event.FindInt("extracode1"), 3);
}

}  // namespace
}  // namespace updater
