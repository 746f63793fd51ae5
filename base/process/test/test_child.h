// Finds the process tests' child program (base_test_child.exe, built beside
// the test executable) and builds its command lines.
#ifndef BASE_PROCESS_TEST_TEST_CHILD_H_
#define BASE_PROCESS_TEST_TEST_CHILD_H_

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"

namespace base::test {

inline constexpr wchar_t kTestChildExecutable[] = L"base_test_child.exe";

// What the child returns when its arguments make no sense, when a handle it
// was given is not usable, and when a variable it was asked for is missing.
inline constexpr int kTestChildBadArguments = 90;
inline constexpr int kTestChildHandleUnusable = 91;
inline constexpr int kTestChildVariableMissing = 92;

FilePath GetTestChildPath();
// The child's command line with `args` after the program.
CommandLine MakeTestChildCommandLine(const std::vector<std::wstring>& args);
// The same as one string.
std::wstring MakeTestChildCommand(const std::vector<std::wstring>& args);

}  // namespace base::test

#endif  // BASE_PROCESS_TEST_TEST_CHILD_H_
