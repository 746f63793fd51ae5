// Starts a test's child process as LaunchProcess (or a plain CreateProcessW)
// does, through the launchers' transient-start retry (transient_start.h):
// under Wine a start that fails with ERROR_INTERNAL_ERROR as the new process
// sets itself up is tried once more. A start that fails anyway names its
// command line and system error, so that a case does not take it for a wrong
// result of what it tests.
#ifndef BASE_TEST_LAUNCH_WITH_RETRY_H_
#define BASE_TEST_LAUNCH_WITH_RETRY_H_

#include <windows.h>

#include <string>

#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/transient_start.h"
#include "gtest/gtest.h"

namespace base::test {

// The failure of a start of `command` that failed with the last error.
inline testing::AssertionResult StartFailure(const std::wstring& command) {
  const DWORD error = ::GetLastError();
  return testing::AssertionFailure()
         << "the child " << command << " did not start: error " << error;
}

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
    return StartFailure(command);
  }
  return testing::AssertionSuccess();
}

// As LaunchWithRetry, for a caller that takes the process: a start that
// fails anyway fails the case, and the process is invalid.
inline Process LaunchChild(const wchar_t* tool,
                           const std::wstring& command,
                           const ProcessLaunchOptions& options) {
  Process process;
  EXPECT_TRUE(LaunchWithRetry(tool, command, options, process));
  return process;
}

// GetAppOutputWithTimeout through the same retry: any other failure, and a
// second failed start, is the call's own answer. A failed start leaves its
// error as the last error.
inline bool GetAppOutputWithRetry(const wchar_t* tool,
                                  const std::wstring& command,
                                  bool include_standard_error,
                                  std::string* output,
                                  int* exit_code,
                                  TimeDelta timeout,
                                  const ProcessLaunchOptions& options,
                                  const AppOutputObserver& observer,
                                  AppOutputStatus* status) {
  bool result = false;
  AppOutputStatus own = AppOutputStatus::kLaunchFailed;
  transient_start::StartWithRetry(tool, command.c_str(), [&] {
    result =
        GetAppOutputWithTimeout(command, include_standard_error, output,
                                exit_code, timeout, options, observer, &own);
    if (!result && own != AppOutputStatus::kLaunchFailed) {
      ::SetLastError(ERROR_SUCCESS);
    }
    return result ? TRUE : FALSE;
  });
  if (status) {
    *status = own;
  }
  return result;
}

// As ::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, flags,
// nullptr, nullptr, ...) with a default STARTUPINFOW; on success `info` holds
// the process and its thread, for the caller to close.
[[nodiscard]] inline testing::AssertionResult CreateProcessWithRetry(
    const wchar_t* tool,
    const std::wstring& command,
    DWORD flags,
    PROCESS_INFORMATION& info) {
  std::wstring buffer = command;
  STARTUPINFOW startup = {sizeof(startup)};
  if (!transient_start::StartWithRetry(tool, command.c_str(), [&] {
        return ::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE,
                                flags, nullptr, nullptr, &startup, &info);
      })) {
    return StartFailure(command);
  }
  return testing::AssertionSuccess();
}

}  // namespace base::test

#endif  // BASE_TEST_LAUNCH_WITH_RETRY_H_
