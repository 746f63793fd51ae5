// Helpers of the Windows integration tests: the stand-in child program
// beside the test program, unique names, scratch directories, and reads of
// the real registry's 32-bit view.
#ifndef BRISEL_UPDATER_WIN_TEST_WIN_TEST_UTIL_H_
#define BRISEL_UPDATER_WIN_TEST_WIN_TEST_UTIL_H_

#include <windows.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"

namespace updater::test {

// The directory of the running test program.
base::FilePath TestProgramDirectory();

// test/win_test_child.cc, built beside the test program.
base::FilePath WinTestChildPath();

// "{xxxxxxxx-xxxx-...}" in lower case, new at each call.
std::string NewBracedGuid();

// A new empty directory beside the test program, deleted with everything
// in it when the holder goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
};

// Checks that process `pid` still runs, then sets `release` and checks
// that it exits with 0 soon after.
void ExpectRunningUntilReleased(DWORD pid, HANDLE release);

// Values under root\key in the 32-bit view; none when absent or of another
// type.
std::optional<DWORD> ReadDword32(HKEY root,
                                 const std::wstring& key,
                                 const wchar_t* name);
std::optional<std::wstring> ReadString32(HKEY root,
                                         const std::wstring& key,
                                         const wchar_t* name);
bool ValueExists32(HKEY root, const std::wstring& key, const wchar_t* name);

}  // namespace updater::test

#endif  // BRISEL_UPDATER_WIN_TEST_WIN_TEST_UTIL_H_
