#include "brisel/enterprise_companion/installer_paths_win.h"

#include <string>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "gtest/gtest.h"

namespace enterprise_companion {
namespace {

bool WriteStub(const base::FilePath& path) {
  static constexpr uint8_t kStub[] = {'M', 'Z'};
  return base::WriteFile(path, kStub);
}

// The fixed install place in the prefix's 32-bit Program Files, shared with
// the other companion tests under one resource lock.
class InstallerPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        base::PathRegistry::Get(base::ProgramFilesX86, &program_files_));
    directory_ = program_files_.Append(L"Brackenfold")
                     .Append(L"QuorviaEnterpriseCompanion");
    ASSERT_TRUE(base::DeletePathRecursively(directory_));
  }
  void TearDown() override {
    EXPECT_TRUE(base::DeletePathRecursively(directory_));
  }

  base::FilePath program_files_;
  base::FilePath directory_;
};

TEST_F(InstallerPathsTest, TheDirectoryLiesUnderTheMakersFolder) {
  const std::optional<base::FilePath> directory =
      GetCompanionInstallDirectory();
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->value(), directory_.value());
}

TEST_F(InstallerPathsTest, TheExecutableIsFoundOnlyWhenItExists) {
  EXPECT_FALSE(FindExistingInstall());
  // The directory alone, or a file of another name, is no install.
  ASSERT_TRUE(base::CreateDirectory(directory_));
  ASSERT_TRUE(WriteStub(directory_.Append(L"updater.exe")));
  EXPECT_FALSE(FindExistingInstall());
  ASSERT_TRUE(WriteStub(directory_.Append(L"enterprise_companion.exe")));
  const std::optional<base::FilePath> found = FindExistingInstall();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value(),
            directory_.Append(L"enterprise_companion.exe").value());
}

}  // namespace
}  // namespace enterprise_companion
