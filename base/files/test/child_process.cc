/*
 * Runs a helper program from the test executable's directory and steps it through two named
 * events. The constructor creates the events, Start passes their names as the child's first two
 * arguments, WaitUntilReady waits for one, Release sets the other and WaitForExit collects the
 * exit code. Start must succeed before the waits, which use the process handle.
 */
#include "base/files/test/child_process.h"

#include <utility>

#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/rand_util.h"
#include "base/test/transient_start.h"

namespace base::test {

namespace {

constexpr DWORD kTimeoutMs = 30000;

// Quotes every argument; the child's arguments hold no quotes.
std::wstring BuildCommandLine(const FilePath& program,
                              const std::vector<std::wstring>& args) {
  std::wstring command = L"\"" + program.value() + L"\"";
  for (const std::wstring& arg : args) {
    command += L" \"" + arg + L"\"";
  }
  return command;
}

}  // namespace

FilesTestChild::FilesTestChild(std::wstring program)
    : program_(std::move(program)) {
  // The process number and a random number keep the event names of parallel test runs apart.
  std::wstring unique = std::to_wstring(::GetCurrentProcessId()) + L"_" +
                        std::to_wstring(RandomUint64());
  ready_name_ = L"files_test_ready_" + unique;
  release_name_ = L"files_test_release_" + unique;
  // Manual-reset and initially unset: once set, an event stays set, so a wait that begins late
  // still succeeds.
  ready_.Set(::CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str()));
  release_.Set(::CreateEventW(nullptr, TRUE, FALSE, release_name_.c_str()));
}

FilesTestChild::~FilesTestChild() {
  // A zero timeout just polls; WAIT_TIMEOUT means that the child is still running and must not
  // outlive its owner.
  if (process_.IsValid() &&
      ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
    Terminate();
  }
}

bool FilesTestChild::Start(const std::vector<std::wstring>& args) {
  FilePath dir;
  if (!PathRegistry::Get(ExecutableDirectory, &dir)) {
    return false;
  }
  std::vector<std::wstring> all_args = {ready_name_, release_name_};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::wstring command = BuildCommandLine(dir.Append(program_), all_args);
  STARTUPINFOW startup_info = {};
  startup_info.cb = sizeof(startup_info);
  PROCESS_INFORMATION process_info = {};
  // Under Wine a start now and then fails as the child sets itself up; it
  // is tried once more (transient_start.h).
  if (!transient_start::StartWithRetry(
          L"files_test_child", command.c_str(), [&] {
            // CreateProcessW may write to the command line, so it gets the string's own mutable
            // buffer. Handles are not inherited, and the child has to open the events by name.
            return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                    FALSE, 0, nullptr, nullptr, &startup_info,
                                    &process_info);
          })) {
    return false;
  }
  ::CloseHandle(process_info.hThread);
  process_.Set(process_info.hProcess);
  return true;
}

bool FilesTestChild::WaitUntilReady() {
  // Waiting on the process as well ends the wait at once when the child dies early. Index 0 is the
  // ready event, so another result is a failure.
  HANDLE handles[] = {ready_.Get(), process_.Get()};
  return ::WaitForMultipleObjects(2, handles, FALSE, kTimeoutMs) ==
         WAIT_OBJECT_0;
}

void FilesTestChild::Release() {
  ::SetEvent(release_.Get());
}

int FilesTestChild::WaitForExit() {
  // -1 stands for a child that did not exit within the timeout.
  if (::WaitForSingleObject(process_.Get(), kTimeoutMs) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process_.Get(), &exit_code);
  return static_cast<int>(exit_code);
}

// TerminateProcess returns before the process is gone, so the wait lets the child's files be
// released first. 99 becomes its exit code.
void FilesTestChild::Terminate() {
  ::TerminateProcess(process_.Get(), 99);
  ::WaitForSingleObject(process_.Get(), kTimeoutMs);
}

}  // namespace base::test
