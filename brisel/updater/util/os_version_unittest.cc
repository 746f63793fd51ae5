/*
 * Checks the version query and the comparisons on whatever Windows runs the tests. Expected
 * results are therefore derived from the machine's own record, altered by one build or one major
 * version, rather than from fixed numbers.
 */
#include "brisel/updater/util/os_version.h"

#include <windows.h>

#include <optional>

#include "base/test/check_death.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(OSVersionTest, IsTheRunningSystemsVersion) {
  const std::optional<OSVERSIONINFOEXW> version = GetOSVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
  EXPECT_GE(version->dwMajorVersion, 6u);
}

TEST(OSVersionTest, ComparesWithTheRunningSystem) {
  const std::optional<OSVERSIONINFOEXW> own = GetOSVersion();
  ASSERT_TRUE(own);
  // Equal in every tested field, so just the operators that admit equality hold.
  EXPECT_TRUE(CompareOSVersions(*own, VER_EQUAL));
  EXPECT_FALSE(CompareOSVersions(*own, VER_GREATER));
  EXPECT_TRUE(CompareOSVersions(*own, VER_GREATER_EQUAL));
  EXPECT_FALSE(CompareOSVersions(*own, VER_LESS));
  EXPECT_TRUE(CompareOSVersions(*own, VER_LESS_EQUAL));

  // An older build of the same release: the running one is newer.
  OSVERSIONINFOEXW older_build = *own;
  // The release fields still match, so the build number alone decides.
  older_build.dwBuildNumber -= 1;
  EXPECT_TRUE(CompareOSVersions(older_build, VER_GREATER));
  EXPECT_FALSE(CompareOSVersions(older_build, VER_EQUAL));

  // A later release, whatever its build: the running one is older.
  OSVERSIONINFOEXW next_release = *own;
  next_release.dwMajorVersion += 1;
  // Zero would make the running build the newer one if builds were compared, so VER_LESS holds
  // only through the major version.
  next_release.dwBuildNumber = 0;
  EXPECT_TRUE(CompareOSVersions(next_release, VER_LESS));
  EXPECT_FALSE(CompareOSVersions(next_release, VER_GREATER_EQUAL));
}

TEST(OSVersionDeathTest, ZeroOperatorIsAProgrammingError) {
  const std::optional<OSVERSIONINFOEXW> own = GetOSVersion();
  ASSERT_TRUE(own);
  EXPECT_CHECK_DEATH(CompareOSVersions(*own, 0));
}

}  // namespace
}  // namespace updater
