/*
 * Turns a build path into a Windows path, and ends a started process when its guard goes away: the
 * destructor polls with a zero wait and terminates only what is still running.
 */
#include "brisel/updater/test/scoped_test_process.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/strings/utf_string_conversions.h"

namespace updater::test {

base::FilePath BuiltProgram(const char* path) {
  std::wstring windows_path = base::ConvertUTF8ToWide(path);
  std::replace(windows_path.begin(), windows_path.end(), L'/', L'\\');
  return base::FilePath(windows_path);
}

ScopedTestProcess::ScopedTestProcess(base::Process process)
    : process_(std::move(process)) {}

ScopedTestProcess::~ScopedTestProcess() {
  if (process_.IsValid() && !WaitForExit(base::TimeDelta())) {
    // Waits for the end, so the process is gone before the next test starts.
    process_.Terminate(1, /*wait=*/true);
  }
}

std::optional<int> ScopedTestProcess::WaitForExit(base::TimeDelta wait) const {
  int exit_code = -1;
  if (!process_.WaitForExitWithTimeout(wait, &exit_code)) {
    return std::nullopt;
  }
  return exit_code;
}

}  // namespace updater::test
