// Runs one test of the calling test executable in a fresh process, for
// behaviour that is chosen once per process (clock sources, first-use
// records). The child test ends with ExitFromChildTest, whose exit code says
// that it ran and passed: a filter that matched nothing exits with 0.
//
// The child gets the parent's environment without GoogleTest's variables:
// a shard index or a filter meant for the parent would make the child skip
// the one test it was started for, and a repeat count would run it again.
#ifndef BASE_TEST_RUN_TEST_IN_CHILD_H_
#define BASE_TEST_RUN_TEST_IN_CHILD_H_

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/test/transient_start.h"
#include "gtest/gtest.h"

namespace base::test {

// The exit code of a child test that ran and passed.
inline constexpr int kChildTestPassed = 42;

// The changes that remove every GoogleTest variable ("GTEST_...", in any
// case) from the environment block `env`.
inline EnvironmentMap WithoutGoogleTestVariables(const wchar_t* env) {
  EnvironmentMap changes;
  for (const wchar_t* entry = env; entry && *entry;
       entry += std::wcslen(entry) + 1) {
    // Entries such as "=C:=C:\..." start with '='; they are no variable.
    const wchar_t* const equals = std::wcschr(entry + 1, L'=');
    if (!equals)
      continue;
    const std::wstring name(entry, equals);
    if (_wcsnicmp(name.c_str(), L"GTEST_", 6) == 0)
      changes[name] = L"";
  }
  return changes;
}

// Runs `test_name` (a disabled test of this executable, e.g.
// "SuiteChildTest.DISABLED_Case") in a child process with `extra_arguments`
// appended to its command line; the child's exit code, or -1 when it could
// not be started or did not end within a minute. A `launcher` program, when
// given, starts the child and answers its exit code (for example one that
// starts it with another token).
inline int RunTestInChild(const std::wstring& test_name,
                          const std::wstring& extra_arguments = L"",
                          const std::wstring& launcher = L"") {
  wchar_t exe[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (length == 0 || length == MAX_PATH)
    return -1;
  std::wstring line = launcher.empty() ? L"" : QuoteArgument(launcher) + L" ";
  line += QuoteArgument(exe) +
          L" --gtest_also_run_disabled_tests --gtest_filter=" + test_name;
  if (!extra_arguments.empty())
    line += L" " + extra_arguments;

  const std::vector<wchar_t> parent_env = GetEnvironmentBlock();
  const wchar_t* const env_start =
      parent_env.empty() ? L"\0" : parent_env.data();
  std::wstring env =
      AlterEnvironment(env_start, WithoutGoogleTestVariables(env_start));

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // A start that Wine failed as the child set itself up is tried once more
  // (transient_start.h); one that fails anyway is said.
  if (!transient_start::StartWithRetry(L"RunTestInChild", line.c_str(), [&] {
        return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                                &startup, &process);
      })) {
    ADD_FAILURE() << "the child test " << test_name << " did not start: error "
                  << ::GetLastError();
    return -1;
  }
  ::CloseHandle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
  DWORD exit_code = 0;
  if (waited != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.hProcess, &exit_code)) {
    ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hProcess);
    return -1;
  }
  ::CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}

// Ends a child test: kChildTestPassed when its expectations held.
[[noreturn]] inline void ExitFromChildTest() {
  std::exit(::testing::Test::HasFailure() ? 1 : kChildTestPassed);
}

}  // namespace base::test

#endif  // BASE_TEST_RUN_TEST_IN_CHILD_H_
