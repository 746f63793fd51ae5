/*
 * Makes and removes links that file tests need. A junction is built in place: a new directory is
 * opened as itself and given mount point data. Host symbolic links take another path: file names
 * are translated to host names, a host tool is launched, and the link is then polled for until it
 * shows up or is gone. The functions keep no state between calls and report failure as false.
 */
#include "base/files/test/file_test_util.h"

#include <windows.h>

#include <winioctl.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/test/launch_with_retry.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::test {

namespace {

// The reparse data of a mount point (junction), which the SDK headers of
// user mode do not declare.
struct MountPointReparseBuffer {
  DWORD reparse_tag;
  WORD reparse_data_length;
  WORD reserved;
  WORD substitute_name_offset;
  WORD substitute_name_length;
  WORD print_name_offset;
  WORD print_name_length;
  wchar_t path_buffer[1];
};

// The host's name of a Windows path; empty outside Wine.
std::string HostPath(const FilePath& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  // Wine's kernel32 exports this function and the one of Windows does not, so the lookup doubles
  // as the test for Wine.
  auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      ::GetProcAddress(kernel32, "wine_get_unix_file_name")));
  if (!unix_file_name) {
    return std::string();
  }
  char* name = unix_file_name(path.value().c_str());
  if (!name) {
    return std::string();
  }
  // Copied before the free: the name lives on the process heap and is the caller's to release.
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

// Runs a host program; Wine starts it without a handle that tells when it
// ends, so the caller waits for its effect.
bool RunHostProgram(const std::string& command_line) {
  const std::wstring wide(command_line.begin(), command_line.end());
  PROCESS_INFORMATION process = {};
  const testing::AssertionResult started =
      CreateProcessWithRetry(L"file_test_util", wide, 0, process);
  EXPECT_TRUE(started);
  if (!started) {
    return false;
  }
  if (process.hProcess) {
    ::CloseHandle(process.hProcess);
  }
  if (process.hThread) {
    ::CloseHandle(process.hThread);
  }
  return true;
}

// Looks up to 500 times with pauses of 10 ms, about five seconds, before giving up.
bool WaitForPresence(const FilePath& path, bool present) {
  for (int i = 0; i < 500; ++i) {
    const bool exists =
        ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
    if (exists == present) {
      return true;
    }
    ::Sleep(10);
  }
  return false;
}

}  // namespace

bool CreateHostSymbolicLinkUnderWine(const FilePath& link,
                                     const FilePath& target) {
  const std::string host_link = HostPath(link);
  const std::string host_target = HostPath(target);
  if (host_link.empty() || host_target.empty() ||
      !RunHostProgram("/bin/ln -s \"" + host_target + "\" \"" + host_link +
                      "\"")) {
    return false;
  }
  return WaitForPresence(link, true);
}

bool RemoveHostSymbolicLinkUnderWine(const FilePath& link) {
  const std::string host_link = HostPath(link);
  if (host_link.empty() ||
      !RunHostProgram("/bin/rm -f \"" + host_link + "\"")) {
    return false;
  }
  return WaitForPresence(link, false);
}

bool CreateJunction(const FilePath& link, const FilePath& target) {
  if (!::CreateDirectoryW(link.value().c_str(), nullptr)) {
    return false;
  }
  // Backup semantics are needed to open a directory at all; the reparse point flag opens the link
  // itself, not what it leads to.
  win::ScopedHandle handle(::CreateFileW(
      link.value().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.IsValid()) {
    return false;
  }
  // The substitute name is what the system follows, so it carries the NT prefix and needs an
  // absolute target. The print name is for display.
  const std::wstring substitute = L"\\??\\" + target.value();
  const std::wstring print = target.value();
  std::vector<uint8_t> buffer(sizeof(MountPointReparseBuffer) +
                              (substitute.size() + print.size() + 2) *
                                  sizeof(wchar_t));
  auto* data = reinterpret_cast<MountPointReparseBuffer*>(buffer.data());
  data->reparse_tag = IO_REPARSE_TAG_MOUNT_POINT;
  data->substitute_name_offset = 0;
  data->substitute_name_length =
      static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // Offsets and lengths are in bytes, and lengths leave out the terminator. For the target C:\t
  // the substitute has 8 characters, so the print name starts at (8 + 1) * 2 = 18.
  data->print_name_offset =
      static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  data->print_name_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  memcpy(data->path_buffer, substitute.c_str(),
         (substitute.size() + 1) * sizeof(wchar_t));
  memcpy(data->path_buffer + substitute.size() + 1, print.c_str(),
         (print.size() + 1) * sizeof(wchar_t));
  const DWORD header_size =
      offsetof(MountPointReparseBuffer, substitute_name_offset);
  // Counts what follows the first 8 bytes: four WORD fields, then both names with terminators. For
  // C:\t that is 8 + (8 + 4 + 2) * 2 = 36, so 44 bytes are sent.
  data->reparse_data_length = static_cast<WORD>(
      8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  DWORD returned = 0;
  return ::DeviceIoControl(handle.Get(), FSCTL_SET_REPARSE_POINT, data,
                           header_size + data->reparse_data_length, nullptr, 0,
                           &returned, nullptr) != 0;
}

}  // namespace base::test
