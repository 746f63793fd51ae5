// Starts a test program that sits beside the running test executable on a
// new named pipe that this process serves, and waits until it connects.
#ifndef MOJO_CORE_TEST_CHILD_PROCESS_H_
#define MOJO_CORE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <string>

#include "base/process/process.h"
#include "base/win/scoped_handle.h"

namespace mojo::core::test {

struct ChildOnPipe {
  base::win::ScopedHandle server;  // this side of the pipe, connected
  base::Process process;
};

// Runs `program` with `mode` (may be empty) and the pipe's name as its
// arguments. Empty members when the pipe, the process or the connection
// could not be made.
inline ChildOnPipe StartChildOnPipe(const wchar_t* program,
                                    const std::wstring& mode) {
  static int serial = 0;
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\mojo_test_child." +
      std::to_wstring(::GetCurrentProcessId()) + L"." +
      std::to_wstring(++serial);
  ChildOnPipe child;
  child.server.Set(::CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
      nullptr));
  if (!child.server.IsValid())
    return ChildOnPipe();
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
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    return ChildOnPipe();
  }
  ::CloseHandle(info.hThread);
  child.process = base::Process(info.hProcess);
  OVERLAPPED connect = {};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ::ConnectNamedPipe(child.server.Get(), &connect);
  if (!connected && ::GetLastError() == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    connected =
        ::GetOverlappedResult(child.server.Get(), &connect, &ignored, TRUE);
  } else if (!connected) {
    connected = ::GetLastError() == ERROR_PIPE_CONNECTED;
  }
  ::CloseHandle(connect.hEvent);
  if (!connected)
    child.server.Close();
  return child;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_CHILD_PROCESS_H_
