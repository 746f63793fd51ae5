// The streams of log statements and failed checks: a message gets one the
// first time a statement streams into it. The line writer is
// log_message.cc.
#include "base/logging.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "absl/base/internal/raw_logging.h"

#include "base/strings/utf_string_conversions.h"

namespace logging {

namespace {

class StringLogStream : public internal::LogMessageStream {
 public:
  std::ostream& stream() override { return stream_; }
  std::string_view View() const override { return stream_.view(); }
  void Write(std::string_view text) override { stream_ << text; }

 private:
  std::ostringstream stream_;
};

// Abseil's raw fatal messages end the process as FATAL log messages.
void AbseilAbortHook(const char* file,
                     int line,
                     const char* buf_start,
                     const char* prefix_end,
                     const char* buf_end) {
  std::string_view text(prefix_end, strnlen(prefix_end, buf_end - prefix_end));
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  FatalLogMessage(file, line).stream() << "NOTREACHED hit. " << text;
}

}  // namespace

void InstallAbseilLogHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::raw_logging_internal::RegisterAbortHook(&AbseilAbortHook);
  });
}

std::ostream& LogMessage::stream() {
  if (!stream_)
    stream_ = std::make_unique<StringLogStream>();
  return stream_->stream();
}

std::ostream& CheckFailure::stream() {
  return log_message_->stream();
}

void WideStringToStream(std::ostream& out, std::wstring_view wstr) {
  out << base::ConvertWideToUTF8(wstr);
}

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const wchar_t* wstr) {
  logging::WideStringToStream(
      out, wstr ? std::wstring_view(wstr) : std::wstring_view());
  return out;
}

std::ostream& operator<<(std::ostream& out, std::wstring_view wstr) {
  logging::WideStringToStream(out, wstr);
  return out;
}
