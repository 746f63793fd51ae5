// Process starts for the test launchers (run_non_elevated.exe, the program
// test's exit-code probe) and for the test programs' death tests
// (death_test_start.h). Under Wine a new process now and then ends before
// it has set itself up, and its start answers ERROR_INTERNAL_ERROR; the
// same start succeeds when tried again. They try such a start once more
// after a short pause, and write each failure to their log (standard error
// for the launchers), so that a test does not fail on it and the log still
// shows it. Any other error fails at once.
//
// ZEMBLA_TEST_FAILED_STARTS=N makes the first N starts of the launcher that
// reads it fail with ERROR_INTERNAL_ERROR without being tried, for the
// launchers' own tests; the launcher removes it from its environment, so
// its child does not inherit it.
#ifndef BASE_TEST_TRANSIENT_START_H_
#define BASE_TEST_TRANSIENT_START_H_

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace transient_start {

constexpr int kAttempts = 2;
constexpr DWORD kPauseMilliseconds = 250;
constexpr wchar_t kFailedStartsVariable[] = L"ZEMBLA_TEST_FAILED_STARTS";

// The number of starts to fail on purpose; read once, and removed from the
// environment.
inline unsigned long TakeFailedStarts() {
  wchar_t value[16] = {};
  const DWORD length =
      ::GetEnvironmentVariableW(kFailedStartsVariable, value, 16);
  if (length == 0 || length >= 16)
    return 0;
  ::SetEnvironmentVariableW(kFailedStartsVariable, nullptr);
  return std::wcstoul(value, nullptr, 10);
}

// Calls `start` (which answers a BOOL and leaves its error in the thread's
// last error) up to kAttempts times while it fails with ERROR_INTERNAL_ERROR.
// `tool` and `command_line` name the start in the log lines, written to
// `log`. The last error on return is the last start's.
template <typename StartFunction>
BOOL StartWithRetry(const wchar_t* tool,
                    const wchar_t* command_line,
                    StartFunction start,
                    FILE* log = stderr) {
  static unsigned long failed_starts = TakeFailedStarts();
  for (int attempt = 1;; ++attempt) {
    BOOL started = FALSE;
    if (failed_starts > 0) {
      --failed_starts;
      ::SetLastError(ERROR_INTERNAL_ERROR);
    } else {
      started = start();
    }
    const DWORD error = ::GetLastError();
    if (started || error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
      ::SetLastError(error);
      return started;
    }
    std::fwprintf(log,
                  L"%ls: start %d of %ls failed (error %lu); trying once "
                  L"more\n",
                  tool, attempt, command_line, error);
    std::fflush(log);
    ::Sleep(kPauseMilliseconds);
  }
}

}  // namespace transient_start

#endif  // BASE_TEST_TRANSIENT_START_H_
