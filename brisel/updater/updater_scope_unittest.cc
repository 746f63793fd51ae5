/*
 * Checks the scope rule from two sides. Command lines go straight to the rule inside this process,
 * with BKFDUpdateIsMachine pinned for as long as a case runs. The rule about where a program lies
 * is asked of a child program copied into the directory under test, which reports the scope as its
 * exit code. The location test creates a folder below the legacy machine-wide updater's directory,
 * so the account that runs it must be able to write there.
 */
#include "brisel/updater/updater_scope.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/launch_with_retry.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Sets BKFDUpdateIsMachine while it lives (unset for none).
class ScopedMachineVariable {
 public:
  explicit ScopedMachineVariable(const wchar_t* value) {
    wchar_t old[64];
    const DWORD length = ::GetEnvironmentVariableW(kName, old, std::size(old));
    // On success the call returns the length without the terminator; for a buffer that is too
    // small it returns the size it needs, which is more than 64 here. The upper bound thus keeps
    // `old` from being read when it was not filled.
    if (length > 0 && length < std::size(old)) {
      previous_ = std::wstring(old, length);
    }
    ::SetEnvironmentVariableW(kName, value);
  }
  // Setting a null value removes the variable, so one that was unset before does not come back as
  // an empty one.
  ~ScopedMachineVariable() {
    ::SetEnvironmentVariableW(kName, previous_ ? previous_->c_str() : nullptr);
  }

 private:
  static constexpr wchar_t kName[] = L"BKFDUpdateIsMachine";
  std::optional<std::wstring> previous_;
};

TEST(UpdaterScopeTest, SystemSwitchSelectsTheSystemScope) {
  // "--wake" below brings neither the switch nor a tag, so a variable left over from the
  // surrounding environment would decide that case.
  ScopedMachineVariable unset(nullptr);
  EXPECT_EQ(GetUpdaterScopeForCommandLine(
                base::CommandLine::FromString(L"updater.exe --system")),
            UpdaterScope::kSystem);
  EXPECT_EQ(GetUpdaterScopeForCommandLine(
                base::CommandLine::FromString(L"updater.exe --wake")),
            UpdaterScope::kUser);
}

TEST(UpdaterScopeTest, MachineVariableMustBeExactlyOne) {
  const base::CommandLine command_line =
      base::CommandLine::FromString(L"updater.exe");
  // The rule reads into two characters. "11" and " 1" need three with the terminator, so the call
  // reports 3 instead of 1; "0" has the right length but fails the character test; an empty value
  // reports 0. The kUser rows also need the test program to lie outside the legacy updater's
  // directory, since that check comes before the variable.
  struct {
    const wchar_t* value;
    UpdaterScope scope;
  } cases[] = {
      {L"1", UpdaterScope::kSystem}, {L"11", UpdaterScope::kUser},
      {L"0", UpdaterScope::kUser},   {L" 1", UpdaterScope::kUser},
      {L"", UpdaterScope::kUser},    {nullptr, UpdaterScope::kUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : L"(unset)");
    ScopedMachineVariable variable(c.value);
    EXPECT_EQ(GetUpdaterScopeForCommandLine(command_line), c.scope);
  }
}

TEST(UpdaterScopeTest, TagNeedsAdminDecides) {
  // With the variable at "1", a command line whose tag gives no answer ends at kSystem. A kUser
  // row therefore proves that the tag decided.
  ScopedMachineVariable variable(L"1");
  struct {
    const wchar_t* command_line;
    UpdaterScope scope;
  } cases[] = {
      // The switch wins over the tag.
      {L"updater.exe --system --install=appguid=a&needsadmin=false",
       UpdaterScope::kSystem},
      {L"updater.exe --install=appguid=a&needsadmin=false",
       UpdaterScope::kUser},
      {L"updater.exe --install=appguid=a&needsadmin=true",
       UpdaterScope::kSystem},
      {L"updater.exe --install=appguid=a&needsadmin=PrEfErS",
       UpdaterScope::kSystem},
      {L"updater.exe --install=appguid=a&needsadmin=prefers --prefers-user",
       UpdaterScope::kUser},
      {L"updater.exe --handoff=appguid=a&needsadmin=no", UpdaterScope::kSystem},
      {L"updater.exe --handoff=runtime=true&needsadmin=false",
       UpdaterScope::kUser},
      // The first application decides even without a value: the variable
      // then gives the scope.
      {L"updater.exe --install=appguid=a&appguid=b&needsadmin=false",
       UpdaterScope::kSystem},
      // A tag that fails is no answer.
      {L"updater.exe --install=appguid=a&needsadmin=false&colour=red",
       UpdaterScope::kSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    EXPECT_EQ(GetUpdaterScopeForCommandLine(
                  base::CommandLine::FromString(c.command_line)),
              c.scope);
  }
}

// Runs the scope child from `directory` and returns its scope; with
// `lower_case` it is started through its path in lower case.
int ScopeOfChildIn(const base::FilePath& directory, bool lower_case = false) {
  // The checks in this function are EXPECT ones because gtest's ASSERT macros return without a
  // value, which a function returning int cannot do.
  base::FilePath test_exe;
  EXPECT_TRUE(base::PathRegistry::Get(base::ExecutableFile, &test_exe));
  const base::FilePath child =
      directory.Append(L"updater_scope_test_child.exe");
  // The second call for a directory, with the lower-case path, reuses the copy made by the first.
  if (!base::PathExists(child)) {
    EXPECT_TRUE(base::CopyFilePath(
        test_exe.DirName().Append(L"updater_scope_test_child.exe"), child));
  }
  std::wstring path = child.value();
  if (lower_case)
    ::CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  // The quotes hold a path with spaces together as the program name.
  const base::Process process =
      base::test::LaunchChild(L"updater_scope_unittest", L"\"" + path + L"\"",
                              base::ProcessLaunchOptions());
  // -1 is neither scope's value (1 and 2), so a child that gave no exit code cannot pass for an
  // answer.
  int exit_code = -1;
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  return exit_code;
}

TEST(UpdaterScopeTest, ProgramsInsideTheLegacySystemUpdaterServeTheMachine) {
  ScopedMachineVariable unset(nullptr);
  const std::optional<base::FilePath> legacy_exe =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  ASSERT_TRUE(legacy_exe);
  // Our own folder below the legacy updater's; removed with its parents
  // when the test made them.
  const base::FilePath maker_directory = legacy_exe->DirName().DirName();
  // Must be asked before the temporary folder is made, because making it can create this directory
  // too.
  const bool maker_existed = base::PathExists(maker_directory);
  base::TempDirScope inside;
  ASSERT_TRUE(inside.CreateUniqueTempDirUnderPath(legacy_exe->DirName(),
                                                  L"scope_test"));
  base::TempDirScope outside;
  ASSERT_TRUE(outside.CreateUniqueTempDir());

  EXPECT_EQ(ScopeOfChildIn(inside.GetPath()),
            static_cast<int>(UpdaterScope::kSystem));
  EXPECT_EQ(ScopeOfChildIn(outside.GetPath()),
            static_cast<int>(UpdaterScope::kUser));
  // Windows paths ignore case.
  EXPECT_EQ(ScopeOfChildIn(inside.GetPath(), /*lower_case=*/true),
            static_cast<int>(UpdaterScope::kSystem));
  EXPECT_EQ(ScopeOfChildIn(outside.GetPath(), /*lower_case=*/true),
            static_cast<int>(UpdaterScope::kUser));

  EXPECT_TRUE(inside.Delete());
  // A directory that was there before the test may hold an installed updater, so it is left alone.
  if (!maker_existed) {
    EXPECT_TRUE(base::DeletePathRecursively(maker_directory));
  }
}

}  // namespace
}  // namespace updater
