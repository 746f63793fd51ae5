/*
 * Locates the child program in the directory of the running test executable and puts its path
 * ahead of the caller's arguments, giving either a command line object or its string form.
 */
#include "base/process/test/test_child.h"

#include <windows.h>

namespace base::test {

FilePath GetTestChildPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return FilePath(path).DirName().Append(kTestChildExecutable);
}

CommandLine MakeTestChildCommandLine(const std::vector<std::wstring>& args) {
  // Pointers into `program` and `args`, valid only while those strings live; slot 0 is filled once
  // the path exists.
  std::vector<const wchar_t*> argv = {nullptr};
  const std::wstring program = GetTestChildPath().value();
  argv[0] = program.c_str();
  for (const std::wstring& arg : args)
    argv.push_back(arg.c_str());
  return CommandLine(static_cast<int>(argv.size()), argv.data());
}

std::wstring MakeTestChildCommand(const std::vector<std::wstring>& args) {
  return MakeTestChildCommandLine(args).ToString();
}

}  // namespace base::test
