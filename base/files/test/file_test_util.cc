#include "base/files/test/file_test_util.h"

#include <windows.h>

#include <winioctl.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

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

}  // namespace

bool CreateJunction(const FilePath& link, const FilePath& target) {
  if (!::CreateDirectoryW(link.value().c_str(), nullptr)) {
    return false;
  }
  win::ScopedHandle handle(::CreateFileW(
      link.value().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.IsValid()) {
    return false;
  }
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
  data->print_name_offset =
      static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  data->print_name_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  memcpy(data->path_buffer, substitute.c_str(),
         (substitute.size() + 1) * sizeof(wchar_t));
  memcpy(data->path_buffer + substitute.size() + 1, print.c_str(),
         (print.size() + 1) * sizeof(wchar_t));
  const DWORD header_size =
      offsetof(MountPointReparseBuffer, substitute_name_offset);
  data->reparse_data_length = static_cast<WORD>(
      8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  DWORD returned = 0;
  return ::DeviceIoControl(handle.Get(), FSCTL_SET_REPARSE_POINT, data,
                           header_size + data->reparse_data_length, nullptr, 0,
                           &returned, nullptr) != 0;
}

}  // namespace base::test
