// Starts a test's child process as LaunchProcess does, through the
// launchers' transient-start retry (transient_start.h): under Wine a start
// that fails with ERROR_INTERNAL_ERROR as the new process sets itself up is
// tried once more. A start that fails anyway names its command line and
// system error, so that a case does not take it for a wrong result of what
// it tests.
#ifndef BASE_TEST_LAUNCH_WITH_RETRY_H_
#define BASE_TEST_LAUNCH_WITH_RETRY_H_

#include <windows.h>

#include <string>

#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/transient_start.h"
#include "gtest/gtest.h"

namespace base::test {

// `tool` names the caller in the retry's log line; `process` is the child
// on success.
[[nodiscard]] inline testing::AssertionResult LaunchWithRetry(
    const wchar_t* tool,
    const std::wstring& command,
    const ProcessLaunchOptions& options,
    Process& process) {
  if (!transient_start::StartWithRetry(tool, command.c_str(), [&] {
        process = LaunchProcess(command, options);
        return process.IsValid() ? TRUE : FALSE;
      })) {
    const DWORD error = ::GetLastError();
    return testing::AssertionFailure()
           << "the child " << command << " did not start: error " << error;
  }
  return testing::AssertionSuccess();
}

}  // namespace base::test

#endif  // BASE_TEST_LAUNCH_WITH_RETRY_H_
