// Starts a test program that sits beside the running test executable on a
// new named pipe that this process serves, and waits (bounded) until it
// connects.
#ifndef MOJO_CORE_TEST_CHILD_PROCESS_H_
#define MOJO_CORE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <stdint.h>

#include <string>

#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/transient_start.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace mojo::core::test {

// How long a test waits for a child at each step (its connection, a reply,
// its end) before it gives up on a lost peer.
inline constexpr base::TimeDelta kChildWait = base::Seconds(30);

// The exit code of a child this process ended because it outlived its wait.
inline constexpr int kChildEndedByTest = 0x7E57;

struct ChildOnPipe {
  base::win::ScopedHandle server;  // this side of the pipe, connected
  base::Process process;
  std::string error;  // with `server` empty: what was missing
};

// Runs `program` with `mode` (may be empty) and the pipe's name as its
// arguments. `server` is empty, and `error` says why, when the pipe, the
// process or the connection could not be made; a child started that did
// not connect is ended.
inline ChildOnPipe StartChildOnPipe(const wchar_t* program,
                                    const std::wstring& mode) {
  // Named by this process's id and start time, since a later program may
  // get the same id (Wine hands ids out again at once) while a child of
  // this one is still starting, and a serial of the pipes it made.
  static const uint64_t started = [] {
    FILETIME created = {}, unused = {};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &unused, &unused,
                      &unused);
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) |
           created.dwLowDateTime;
  }();
  static int serial = 0;
  const std::wstring pipe_name = L"\\\\.\\pipe\\mojo_test_child." +
                                 std::to_wstring(::GetCurrentProcessId()) +
                                 L"." + std::to_wstring(started) + L"." +
                                 std::to_wstring(++serial);
  ChildOnPipe child;
  child.server.Set(::CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
      nullptr));
  const std::string name = base::ConvertWideToUTF8(pipe_name);
  if (!child.server.IsValid()) {
    child.error = "cannot create " + name;
    return child;
  }
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + program;
  std::wstring command = L"\"" + path + L"\" ";
  if (!mode.empty())
    command += mode + L" ";
  command += pipe_name;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  // Under Wine a start now and then fails with ERROR_INTERNAL_ERROR as the
  // new process sets itself up, and works when tried again: such a start
  // is tried once more, 250 ms later, and said on standard error.
  const BOOL launched = transient_start::StartWithRetry(
      L"StartChildOnPipe", command.c_str(), [&] {
        return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &info);
      });
  if (!launched) {
    const DWORD error = ::GetLastError();
    child.server.Close();
    child.error = "cannot start " + base::ConvertWideToUTF8(command) +
                  ": error " + std::to_string(error);
    return child;
  }
  ::CloseHandle(info.hThread);
  child.process = base::Process(info.hProcess);
  // The connection, or the child's end, or the time-out, whichever first:
  // a child that failed or never comes fails the case in seconds.
  OVERLAPPED connect = {};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ::ConnectNamedPipe(child.server.Get(), &connect);
  if (!connected && ::GetLastError() == ERROR_IO_PENDING) {
    const HANDLE waits[] = {connect.hEvent, info.hProcess};
    const DWORD waited = ::WaitForMultipleObjects(
        2, waits, FALSE, static_cast<DWORD>(kChildWait.InMilliseconds()));
    if (waited != WAIT_OBJECT_0)
      ::CancelIoEx(child.server.Get(), &connect);
    DWORD ignored = 0;
    connected =
        ::GetOverlappedResult(child.server.Get(), &connect, &ignored, TRUE);
    if (!connected) {
      int exit_code = -1;
      if (waited == WAIT_OBJECT_0 + 1 &&
          child.process.WaitForExitWithTimeout(base::TimeDelta(), &exit_code)) {
        child.error = "the child ended with code " + std::to_string(exit_code) +
                      " before it connected to " + name;
      } else {
        child.error = "no connection from the child on " + name + " within " +
                      std::to_string(kChildWait.InSeconds()) + " s";
      }
    }
  } else if (!connected) {
    connected = ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected)
      child.error = "cannot wait for the child on " + name;
  }
  ::CloseHandle(connect.hEvent);
  if (!connected) {
    child.server.Close();
    child.process.Terminate(kChildEndedByTest, true);
  }
  return child;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_CHILD_PROCESS_H_
