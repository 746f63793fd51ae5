/*
 * Checks the text handed to the commands and then the whole task, with registry commands that
 * write their arguments to files. A test adds commands, stores a last OS version relative to the
 * real one, runs the task and looks at which files appear. The task reports done without waiting
 * for the commands to end, so a test polls for a file it expects.
 */
#include "brisel/updater/app/auto_run_on_os_upgrade_task.h"

#include <windows.h>

#include <optional>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/os_version.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

OSVERSIONINFOEXW OsVersion(DWORD major,
                           DWORD minor,
                           DWORD build,
                           WORD sp_major,
                           WORD sp_minor) {
  OSVERSIONINFOEXW version = {};
  // The whole structure is stored as raw bytes, so its size field is filled in as Windows expects
  // it.
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = major;
  version.dwMinorVersion = minor;
  version.dwBuildNumber = build;
  version.wServicePackMajor = sp_major;
  version.wServicePackMinor = sp_minor;
  return version;
}

TEST(OsUpgradeTextTest, JoinsPreviousAndCurrent) {
  EXPECT_EQ(FormatOsUpgrade(OsVersion(10, 0, 19045, 0, 0),
                            OsVersion(10, 0, 22631, 0, 0)),
            "10.0.19045.0.0-10.0.22631.0.0");
  // The largest 32-bit and 16-bit values: they have to print as unsigned and with all their
  // digits.
  EXPECT_EQ(FormatOsUpgrade(OsVersion(6, 1, 7601, 1, 0),
                            OsVersion(4294967295u, 2, 3, 65535, 7)),
            "6.1.7601.1.0-4294967295.2.3.65535.7");
}

// The task over the real persisted data, with commands of a registered
// application in the test's own HKCU.
class AutoRunOnOsUpgradeTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp());
    ASSERT_TRUE(output_.CreateUniqueTempDir());
    app_id_ = env_.NewAppId();
    // The task looks commands up by the registered ids, so without this the application's commands
    // would be passed over.
    RegistrationRequest request;
    request.app_id = app_id_;
    request.version = "1.0";
    env_.persisted_data().RegisterApp(request);
  }

  // A command that records its arguments in `file` of the output directory.
  base::FilePath AddCommand(const std::wstring& id, DWORD auto_run) {
    const base::FilePath record = output_.GetPath().Append(id + L".txt");
    const std::wstring key =
        GetAppCommandKey(base::ConvertUTF8ToWide(app_id_), id);
    // The value reads "program" "--record=file" %1 fixed: the version text takes the place of %1,
    // and the literal after it shows that other arguments pass unchanged.
    test::WriteString(HKEY_CURRENT_USER, key, L"CommandLine",
                      L"\"" + base::ConvertUTF8ToWide(TASK_TEST_PROGRAM) +
                          L"\" \"--record=" + record.value() + L"\" %1 fixed");
    test::WriteDword(HKEY_CURRENT_USER, key, L"AutoRunOnOSUpgrade", auto_run);
    return record;
  }

  // Writes the preference directly, as Base64 of the structure's bytes, because SetLastOSVersion
  // takes no version to store.
  void StoreLastOsVersion(const OSVERSIONINFOEXW& version) {
    env_.pref_service()->SetString(
        "last_os_version",
        base::Base64Encode(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(&version), sizeof(version))));
  }

  void RunTask() {
    bool done = false;
    // This reference is a temporary; after an upgrade the task lives on through the one bound into
    // its reply.
    base::MakeSharedRef<AutoRunOnOsUpgradeTask>(
        UpdaterScope::kUser, env_.config()->GetUpdaterPersistedData())
        ->Run(base::BindOnce([](bool* out) { *out = true; }, &done));
    ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  }

  test::ServiceTestEnvironment env_;
  base::TempDirScope output_;
  std::string app_id_;
};

TEST_F(AutoRunOnOsUpgradeTaskTest, FirstRunRecordsTheVersionOnly) {
  const base::FilePath record = AddCommand(L"marked", 1);
  ASSERT_FALSE(env_.persisted_data().GetLastOSVersion());
  RunTask();
  const std::optional<OSVERSIONINFOEXW> stored =
      env_.persisted_data().GetLastOSVersion();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(CompareOSVersions(*stored, VER_EQUAL));
  // Lets queued work finish first, so that a launch still pending is not missed.
  env_.RunUntilIdle();
  EXPECT_FALSE(base::PathExists(record));
}

TEST_F(AutoRunOnOsUpgradeTaskTest, SameOrNewerStoredVersionRunsNothing) {
  const base::FilePath record = AddCommand(L"marked", 1);
  const std::optional<OSVERSIONINFOEXW> current = GetOSVersion();
  ASSERT_TRUE(current);
  OSVERSIONINFOEXW newer = *current;
  // One build above the running OS, as a downgrade would leave it.
  newer.dwBuildNumber += 1;
  for (const OSVERSIONINFOEXW& stored : {*current, newer}) {
    StoreLastOsVersion(stored);
    RunTask();
    env_.RunUntilIdle();
    EXPECT_FALSE(base::PathExists(record));
    // A downgrade is not recorded either.
    EXPECT_EQ(env_.persisted_data().GetLastOSVersion()->dwBuildNumber,
              stored.dwBuildNumber);
  }
}

TEST_F(AutoRunOnOsUpgradeTaskTest, UpgradeRunsTheMarkedCommands) {
  const base::FilePath marked = AddCommand(L"marked", 1);
  // 7 counts as marked just as 1 does; the 0 below does not.
  const base::FilePath also = AddCommand(L"also", 7);
  const base::FilePath unmarked = AddCommand(L"unmarked", 0);
  const std::optional<OSVERSIONINFOEXW> current = GetOSVersion();
  ASSERT_TRUE(current);
  // Build 0 minus 1 would wrap to 4294967295 and make the stored version newer instead of older.
  ASSERT_GT(current->dwBuildNumber, 0u);
  OSVERSIONINFOEXW older = *current;
  older.dwBuildNumber -= 1;
  StoreLastOsVersion(older);
  RunTask();
  // The current version is stored once the commands have started.
  EXPECT_TRUE(
      CompareOSVersions(*env_.persisted_data().GetLastOSVersion(), VER_EQUAL));

  // The commands are not waited for: wait for what they write.
  const std::string expected = FormatOsUpgrade(older, *current) + "\nfixed\n";
  for (const base::FilePath& record : {marked, also}) {
    std::string recorded;
    // Compares the contents on each try, since a file may exist before its command has finished
    // writing.
    ASSERT_TRUE(env_.RunUntil([&] {
      return base::ReadFileContents(record, &recorded) && recorded == expected;
    })) << recorded;
  }
  // Checked last, when both marked commands have already written their files.
  EXPECT_FALSE(base::PathExists(unmarked));
}

}  // namespace
}  // namespace updater
