// The second process of the files tests. Arguments: the names of the ready
// and release events, then a command:
//   open PATH FLAGS      opens PATH with the File flags, reports ready,
//                        holds it until released; exit code 0, or 1 when the
//                        open failed (before ready).
//   lock PATH MODE       opens PATH and locks it (MODE 0 shared, 1
//                        exclusive), reports ready, holds the lock until
//                        released.
//   write-loop PATH      writes "{counter:N,payload:...}" records to PATH
//                        atomically, over and over, reporting ready after
//                        the first write, until it is killed.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/important_file_writer.h"
#include "base/win/scoped_handle.h"

namespace {

std::vector<std::wstring> Arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

// A record whose integrity a reader can check: its length and its
// counter's digits repeated.
std::string MakeRecord(uint64_t counter) {
  std::string digits = std::to_string(counter);
  std::string payload;
  // Vary the size so a torn write would show.
  size_t repeats = 100 + (counter % 7) * 1000;
  for (size_t i = 0; i < repeats; ++i) {
    payload += digits;
  }
  return "{counter:" + digits + ",payload:" + payload + "}";
}

}  // namespace

int main() {
  std::vector<std::wstring> args = Arguments();
  if (args.size() < 5) {
    return 2;
  }
  base::win::ScopedHandle ready(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str()));
  base::win::ScopedHandle release(
      ::OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str()));
  if (!ready.IsValid() || !release.IsValid()) {
    return 3;
  }
  const std::wstring& command = args[3];
  const base::FilePath path(args[4]);

  if (command == L"open" || command == L"lock") {
    if (args.size() < 6) {
      return 2;
    }
    const uint32_t flags = command == L"open"
                               ? static_cast<uint32_t>(std::stoul(args[5]))
                               : base::File::kOpenExisting | base::File::kRead |
                                     base::File::kWrite;
    base::File file(path, flags);
    if (!file.IsValid()) {
      return 1;
    }
    if (command == L"lock" && file.Lock(static_cast<base::File::LockMode>(
                                  std::stoi(args[5]))) != base::File::FILE_OK) {
      return 4;
    }
    ::SetEvent(ready.Get());
    ::WaitForSingleObject(release.Get(), 60000);
    return 0;
  }

  if (command == L"write-loop") {
    for (uint64_t counter = 0;; ++counter) {
      std::string record = MakeRecord(counter);
      base::ImportantFileWriter::WriteFileAtomically(
          path,
          std::span(reinterpret_cast<const uint8_t*>(record.data()),
                    record.size()),
          "");
      if (counter == 0) {
        ::SetEvent(ready.Get());
      }
    }
  }
  return 2;
}
