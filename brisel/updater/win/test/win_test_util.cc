/*
 * Gives the Windows integration tests their file locations, unique names, a child-process check
 * and registry reads. Paths are built from the running executable's own directory, so the current
 * directory does not matter. The registry readers open the key anew at each call and keep no
 * handle, so a test sees what a child process has written by then.
 */
#include "brisel/updater/win/test/win_test_util.h"

#include "base/files/file_util.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater::test {

base::FilePath TestProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path).DirName();
}

base::FilePath WinTestChildPath() {
  return TestProgramDirectory().Append(L"win_test_child.exe");
}

std::string NewBracedGuid() {
  return "{" + base::GenerateRandomUuidString() + "}";
}

ScratchDirectory::ScratchDirectory()
    : path_(TestProgramDirectory().AppendUTF8(
          "scratch_" + base::GenerateRandomUuidString())) {
  // EXPECT rather than ASSERT, here and in the destructor: gtest's ASSERT macros return from the
  // function, which constructors and destructors do not allow.
  EXPECT_TRUE(base::CreateDirectory(path_));
}

ScratchDirectory::~ScratchDirectory() {
  EXPECT_TRUE(base::DeletePathRecursively(path_));
}

void ExpectRunningUntilReleased(DWORD pid, HANDLE release) {
  const base::Process child =
      base::Process::Open(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  // Returns at once when the process cannot be opened, leaving `release` unset. The handle is
  // taken before the release because it keeps the exit code readable after the child ends.
  ASSERT_TRUE(child.IsValid());
  // A zero timeout only polls: false means still running.
  EXPECT_FALSE(child.WaitForExitWithTimeout(base::TimeDelta(), nullptr));
  ::SetEvent(release);
  int exit_code = -1;
  EXPECT_TRUE(child.WaitForExitWithTimeout(base::Seconds(120), &exit_code));
  EXPECT_EQ(exit_code, 0);
}

std::optional<DWORD> ReadDword32(HKEY root,
                                 const std::wstring& key,
                                 const wchar_t* name) {
  base::win::RegistryKey opened;
  DWORD value = 0;
  // The flag selects the view the child program writes to, whatever the bitness of the test.
  if (opened.Open(root, key.c_str(), KEY_READ | KEY_WOW64_32KEY) !=
          ERROR_SUCCESS ||
      opened.ReadValueDW(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::wstring> ReadString32(HKEY root,
                                         const std::wstring& key,
                                         const wchar_t* name) {
  base::win::RegistryKey opened;
  std::wstring value;
  if (opened.Open(root, key.c_str(), KEY_READ | KEY_WOW64_32KEY) !=
          ERROR_SUCCESS ||
      opened.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool ValueExists32(HKEY root, const std::wstring& key, const wchar_t* name) {
  base::win::RegistryKey opened;
  return opened.Open(root, key.c_str(), KEY_READ | KEY_WOW64_32KEY) ==
             ERROR_SUCCESS &&
         opened.HasValue(name);
}

}  // namespace updater::test
