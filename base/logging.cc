// Abseil's raw fatal messages as FATAL log messages. The line writer is
// log_message.cc.
#include "base/logging.h"

#include <string.h>

#include <mutex>
#include <string>

#include "absl/base/internal/raw_logging.h"

namespace logging {

namespace {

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

}  // namespace logging
