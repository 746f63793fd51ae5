// Collects the log lines written while it lives and keeps them off the
// destinations, so tests can check what was logged. Lines of pool threads
// are appended under a lock; read `lines` once the work that logs is done.
#ifndef BASE_TEST_SCOPED_LOG_CAPTURE_H_
#define BASE_TEST_SCOPED_LOG_CAPTURE_H_

#include <stddef.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace base::test {

class ScopedLogCapture {
 public:
  using Line = std::pair<logging::LogSeverity, std::string>;

  ScopedLogCapture() : previous_(logging::GetLogMessageHandler()) {
    lines_ = &lines;
    logging::SetLogMessageHandler(&Handle);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() {
    logging::SetLogMessageHandler(previous_);
    std::lock_guard lock(mutex_);
    lines_ = nullptr;
  }

  // Severity and text (without the header or the newline) of each line.
  std::vector<Line> lines;

  // Whether a line reads `text` exactly; safe while other threads log.
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const Line& line : lines) {
      if (line.second == text) {
        return true;
      }
    }
    return false;
  }

 private:
  static bool Handle(logging::LogSeverity severity,
                     const char*,
                     int,
                     size_t message_start,
                     const std::string& str) {
    std::string text = str.substr(message_start);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    std::lock_guard lock(mutex_);
    if (!lines_) {
      return false;
    }
    lines_->emplace_back(severity, std::move(text));
    return true;
  }

  static inline std::vector<Line>* lines_ = nullptr;
  static inline std::mutex mutex_;
  logging::LogMessageHandlerFunction previous_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_LOG_CAPTURE_H_
