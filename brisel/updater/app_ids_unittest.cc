/*
 * Checks the id tests and the self-removal decision against tables, the removal command line as
 * text, and the search for other versions on the real disk. The first three need no set-up. The
 * last works in the user's actual install directory, which other programs may use at the same
 * time, so it looks for its own entries and for rules that hold for each result instead of
 * comparing a complete list.
 */
#include "brisel/updater/app_ids.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/version.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The rows with a trailing space and with the last brace missing show that ids are neither trimmed
// nor matched by prefix; apart from ASCII case they must be equal.
TEST(AppIdsTest, OwnApplicationsIgnoreAsciiCase) {
  const struct {
    const char* app_id;
    bool own;
  } cases[] = {
      {"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", true},
      {"{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}", true},
      {"{D6ACC642-8982-441d-949b-312d5ccb559f}", true},
      {"{33dafb9a-ce57-4aea-8949-189ddb32ae85}", true},
      // The qualification application is not one of the updater's own.
      {kQualificationAppId, false},
      {"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81} ", false},
      {"{6655ec75-dfcc-4cf6-8d9c-43e1495faa8}", false},
      {"", false},
      // The build's placeholder for the helper is no id.
      {"@PLATFORM_EXPERIENCE_HELPER_APPID@", false},
      {"{0d6e2b1c-0000-4000-8000-0000000000a1}", false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.app_id);
    EXPECT_EQ(IsUpdaterOrCompanionApp(test_case.app_id), test_case.own);
    // No helper is configured in this build: the same answers.
    EXPECT_EQ(IsUpdaterOrHelperApp(test_case.app_id), test_case.own);
  }
}

// The rows with 24 and 25 starts pin the limit as strictly greater. The qualification application
// counts as foreign and blocks removal. With no ids at all the loop in `ShouldUninstall` has
// nothing to reject, so earlier applications or the number of starts decide alone.
TEST(AppIdsTest, ShouldUninstallOnlyWithOwnAppsAndEnoughStartsOrEarlierApps) {
  const std::string other = "{0d6e2b1c-0000-4000-8000-0000000000a2}";
  const struct {
    std::vector<std::string> app_ids;
    int32_t server_starts;
    bool had_apps;
    bool expected;
  } cases[] = {
      {{kUpdaterAppId}, 24, false, false},
      {{kUpdaterAppId}, 25, false, true},
      {{kUpdaterAppId, kEnterpriseCompanionAppId}, 0, true, true},
      {{kUpdaterAppId, other}, 25, true, false},
      {{other}, 1000, true, false},
      {{kQualificationAppId}, 25, true, false},
      {{}, 0, true, true},
      {{}, 0, false, false},
      {{}, -5, false, false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(testing::Message() << test_case.app_ids.size() << " ids, "
                                    << test_case.server_starts << " starts");
    EXPECT_EQ(ShouldUninstall(test_case.app_ids, test_case.server_starts,
                              test_case.had_apps),
              test_case.expected);
  }
}

TEST(AppIdsTest, UninstallSelfCommandLineCarriesTheScope) {
  // The path contains a space, so the expected text shows the program quoted and the switches
  // outside the quotes.
  const base::FilePath exe(L"C:\\Program Files\\X\\150.0.0.1\\updater.exe");
  EXPECT_EQ(MakeUninstallSelfCommandLine(UpdaterScope::kUser, exe).ToString(),
            L"\"C:\\Program Files\\X\\150.0.0.1\\updater.exe\" "
            L"--uninstall-self");
  EXPECT_EQ(
      MakeUninstallSelfCommandLine(UpdaterScope::kSystem, exe).ToString(),
      L"\"C:\\Program Files\\X\\150.0.0.1\\updater.exe\" --uninstall-self "
      L"--system");
}

// The user scope's real install directory, with version directories and
// other folders beside this version's own; removed again afterwards.
TEST(AppIdsTest, VersionExecutablesAreTheOtherVersionDirectories) {
  const std::optional<base::FilePath> install_dir =
      GetInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(install_dir);
  // The first two names parse as versions and the last two do not. The checks below use the
  // indexes 0 and 1, so the order matters.
  const std::vector<base::FilePath> made = {
      install_dir->Append(L"150.0.0.1"), install_dir->Append(L"1.2"),
      install_dir->Append(L"Crashpad"), install_dir->Append(L"1.x.2")};
  const std::optional<base::FilePath> own_dir =
      GetVersionedInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(own_dir);
  // Remembered before the directory is created, so that the clean-up removes it only if this test
  // made it.
  const bool own_existed = base::PathExists(*own_dir);
  // The version's own directory has to exist, or its absence from the result would prove nothing.
  ASSERT_TRUE(base::CreateDirectory(*own_dir));
  for (const base::FilePath& dir : made) {
    ASSERT_TRUE(base::CreateDirectory(dir));
  }
  // A file named like a version is no version directory.
  ASSERT_TRUE(base::WriteFile(install_dir->Append(L"151.0.0.1"),
                              std::span<const uint8_t>()));

  const std::vector<base::FilePath> paths =
      GetVersionExecutablePaths(UpdaterScope::kUser);

  auto contains = [&](const base::FilePath& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  EXPECT_TRUE(contains(made[0].Append(L"updater.exe")));
  EXPECT_TRUE(contains(made[1].Append(L"updater.exe")));
  // Other test programs may hold version directories of their own: every
  // answer must still be a versioned directory other than this version's.
  for (const base::FilePath& path : paths) {
    SCOPED_TRACE(path.ToUTF8());
    EXPECT_EQ(path.BaseName().value(), L"updater.exe");
    EXPECT_EQ(path.DirName().DirName(), *install_dir);
    EXPECT_TRUE(base::Version(path.DirName().BaseName().ToUTF8()).IsValid());
    EXPECT_NE(path.DirName(), *own_dir);
  }

  for (const base::FilePath& dir : made) {
    EXPECT_TRUE(base::DeletePathRecursively(dir));
  }
  EXPECT_TRUE(base::DeleteFile(install_dir->Append(L"151.0.0.1")));
  // A directory that was there before stays. One made here is deleted without recursion and
  // without checking the result, since another program may have put files into it meanwhile.
  if (!own_existed) {
    base::DeleteFile(*own_dir);
  }
}

}  // namespace
}  // namespace updater
