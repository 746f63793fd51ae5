/*
 * Starts child processes in the two states that process tests need: one known to be running, and
 * one that has already ended. The running child reports back through an inherited event, whose
 * handle value travels as hex text on its command line.
 */
#include "brisel/updater/test/process_test_child_path.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <iterator>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/test/launch_with_retry.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace updater::test {

base::FilePath ProcessTestChildPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path).DirName().Append(
      L"updater_process_test_child.exe");
}

base::Process StartReadyChild(const base::FilePath& program,
                              const std::wstring& extra,
                              std::wstring* command,
                              const std::vector<HANDLE>& held) {
  // Manual reset and not set at first: the event stays signalled once the child sets it, even if
  // that happens before the wait begins.
  base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  wchar_t handle_text[32];
  swprintf(handle_text, std::size(handle_text), L"%llx",
           static_cast<unsigned long long>(
               reinterpret_cast<uintptr_t>(ready.Get())));
  std::wstring cmdline =
      base::QuoteArgument(program.value()) + L" ready " + handle_text + extra;
  base::ProcessLaunchOptions options;
  options.inherited_handles.push_back(ready.Get());
  options.inherited_handles.insert(options.inherited_handles.end(),
                                   held.begin(), held.end());
  base::Process process;
  const testing::AssertionResult started = base::test::LaunchWithRetry(
      L"process_test_child", cmdline, options, process);
  if (!started) {
    ADD_FAILURE() << started.message();
    return process;
  }
  // The order matters: the event is index 0, so only readiness gives WAIT_OBJECT_0, while a child
  // that has ended gives the next value.
  const HANDLE handles[] = {ready.Get(), process.Handle()};
  // Ends early when the child dies instead of getting ready.
  const DWORD wait = ::WaitForMultipleObjects(2, handles, FALSE, 60000);
  EXPECT_EQ(wait, WAIT_OBJECT_0) << "the child did not get ready";
  if (command) {
    *command = cmdline;
  }
  return process;
}

// Runs this same test program with a filter that matches no test, so it ends by itself. process_
// keeps the handle after the wait.
EndedChild::EndedChild() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  base::CommandLine command(base::FilePath{std::wstring(self)});
  command.AppendSwitchUTF8("gtest_filter", "NoSuchTest.None");
  process_ =
      base::test::LaunchChild(L"process_test_child", command.ToString(), {});
  int exit_code = 0;
  if (process_.IsValid()) {
    process_.WaitForExit(&exit_code);
  }
}

}  // namespace updater::test
