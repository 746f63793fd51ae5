// Looks for a captured log line, whole or in part.
#ifndef BRISEL_INSTALLER_UTIL_TEST_LOG_LINES_H_
#define BRISEL_INSTALLER_UTIL_TEST_LOG_LINES_H_

#include <string_view>

#include "base/test/scoped_log_capture.h"

namespace installer::test {

// The whole line must equal `text`, case included; severity is ignored.
inline bool HasLine(const base::test::ScopedLogCapture& log,
                    std::string_view text) {
  for (const auto& [severity, line] : log.lines) {
    if (line == text)
      return true;
  }
  return false;
}

// Finds `text` anywhere in one line; text split over two captured lines does not match. An empty
// `text` matches as soon as one line was captured.
inline bool HasLineContaining(const base::test::ScopedLogCapture& log,
                              std::string_view text) {
  for (const auto& [severity, line] : log.lines) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace installer::test

#endif  // BRISEL_INSTALLER_UTIL_TEST_LOG_LINES_H_
