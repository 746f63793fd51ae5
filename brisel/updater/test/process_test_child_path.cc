#include "brisel/updater/test/process_test_child_path.h"

#include <windows.h>

namespace updater::test {

base::FilePath ProcessTestChildPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path).DirName().Append(
      L"updater_process_test_child.exe");
}

}  // namespace updater::test
