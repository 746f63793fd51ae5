// The fixtures of the unzip service's tests, made at build time by Debian's
// zip and xz and by python3, and small helpers over them.
#ifndef COMPONENTS_SERVICES_UNZIP_TEST_UNZIP_TEST_FILES_H_
#define COMPONENTS_SERVICES_UNZIP_TEST_UNZIP_TEST_FILES_H_

#include <optional>
#include <span>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/test/scoped_log_capture.h"

namespace unzip::test {

inline base::FilePath TestFile(const char* name) {
  return base::FilePath::FromUTF8(UNZIP_TEST_DATA_DIR).AppendUTF8(name);
}

inline base::File OpenForRead(const base::FilePath& path) {
  return base::File(path, base::File::kOpenExisting | base::File::kRead);
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadWholeFile(const base::FilePath& path) {
  base::File file = OpenForRead(path);
  if (!file.IsValid())
    return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::optional<size_t> read = file.ReadAtCurrentPos(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)));
    if (!read)
      return std::nullopt;
    if (*read == 0)
      return bytes;
    bytes.append(buffer, *read);
  }
}

// Whether an ERROR line starting with `prefix` was logged.
inline bool LoggedError(const base::test::ScopedLogCapture& log,
                        const std::string& prefix) {
  for (const auto& [severity, text] : log.lines) {
    if (severity == logging::LOGGING_ERROR && text.starts_with(prefix))
      return true;
  }
  return false;
}

}  // namespace unzip::test

#endif  // COMPONENTS_SERVICES_UNZIP_TEST_UNZIP_TEST_FILES_H_
