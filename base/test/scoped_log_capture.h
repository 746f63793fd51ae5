// Collects the log lines written while it lives and keeps them off the
// destinations, so tests can check what was logged. Lines of pool threads
// are appended under a lock; read `lines` once the work that logs is done.
#ifndef BASE_TEST_SCOPED_LOG_CAPTURE_H_
#define BASE_TEST_SCOPED_LOG_CAPTURE_H_

#include <stddef.h>

#include <functional>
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

  // `on_line` sees the text of each line as it is logged, on the logging
  // thread, before the line is kept.
  ScopedLogCapture() : ScopedLogCapture(nullptr) {}
  explicit ScopedLogCapture(std::function<void(const std::string&)> on_line)
      : previous_(logging::GetLogMessageHandler()) {
    std::lock_guard lock(mutex_);
    lines_ = &lines;
    on_line_ = std::move(on_line);
    logging::SetLogMessageHandler(&Handle);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() {
    logging::SetLogMessageHandler(previous_);
    std::lock_guard lock(mutex_);
    lines_ = nullptr;
    on_line_ = nullptr;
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

  // The texts of the lines that hold `part`; safe while other threads log.
  std::vector<std::string> LinesWith(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const Line& line : lines) {
      if (line.second.find(part) != std::string::npos)
        found.push_back(line.second);
    }
    return found;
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
    if (on_line_)
      on_line_(text);
    lines_->emplace_back(severity, std::move(text));
    return true;
  }

  static inline std::vector<Line>* lines_ = nullptr;
  static inline std::function<void(const std::string&)> on_line_;
  static inline std::mutex mutex_;
  logging::LogMessageHandlerFunction previous_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_LOG_CAPTURE_H_
