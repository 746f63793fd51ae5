// Points the process's temporary directory at a fresh directory for the
// life of the object, so a test can see which temporary files come and go.
#ifndef THIRD_PARTY_PUFFIN_TEST_SCOPED_TEMP_ENV_H_
#define THIRD_PARTY_PUFFIN_TEST_SCOPED_TEMP_ENV_H_

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"

namespace puffin::test {

class ScopedTempEnv {
 public:
  ScopedTempEnv() {
    ok_ = dir_.CreateUniqueTempDir();
    wchar_t buffer[32768];
    DWORD length = ::GetEnvironmentVariableW(L"TMP", buffer, 32768);
    if (length > 0 && length < 32768)
      saved_ = std::wstring(buffer, length);
    ok_ = ok_ &&
          ::SetEnvironmentVariableW(L"TMP", dir_.GetPath().value().c_str());
  }
  ~ScopedTempEnv() {
    ::SetEnvironmentVariableW(L"TMP", saved_ ? saved_->c_str() : nullptr);
  }
  bool ok() const { return ok_; }
  const base::FilePath& path() const { return dir_.GetPath(); }
  // The size of the largest file in the directory, 0 without one; asked of
  // each open file itself, as a listing may lag behind a writer.
  uint64_t LargestFileSize() const {
    base::FileEnumerator files(dir_.GetPath(), false,
                               base::FileEnumerator::kFiles);
    uint64_t largest = 0;
    for (base::FilePath path = files.Next(); !path.empty();
         path = files.Next()) {
      HANDLE file =
          ::CreateFileW(path.value().c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE)
        continue;
      LARGE_INTEGER size = {};
      if (::GetFileSizeEx(file, &size))
        largest = std::max<uint64_t>(largest, size.QuadPart);
      ::CloseHandle(file);
    }
    return largest;
  }
  int FileCount() const {
    base::FileEnumerator files(dir_.GetPath(), false,
                               base::FileEnumerator::kFiles);
    int count = 0;
    while (!files.Next().empty())
      ++count;
    return count;
  }

 private:
  base::TempDirScope dir_;
  std::optional<std::wstring> saved_;
  bool ok_ = false;
};

}  // namespace puffin::test

#endif  // THIRD_PARTY_PUFFIN_TEST_SCOPED_TEMP_ENV_H_
