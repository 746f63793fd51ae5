// Diagnostic log lines: severities, destinations, the per-module verbose
// levels and the statements that compose one line in a `LogMessage`, which
// writes it out when the statement ends.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/check_op.h"
#include "base/log_stream.h"
#include "base/notreached.h"

namespace logging {

using LogSeverity = int32_t;

constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;
#if DCHECK_IS_ON()
constexpr LogSeverity LOGGING_DFATAL = LOGGING_FATAL;
#else
constexpr LogSeverity LOGGING_DFATAL = LOGGING_ERROR;
#endif
// <windows.h> defines ERROR as 0, which turns LOG(ERROR) into LOG(0).
constexpr LogSeverity LOGGING_0 = LOGGING_ERROR;

// A bit set of where lines go.
using LoggingDestination = uint32_t;
constexpr LoggingDestination LOG_NONE = 0;
constexpr LoggingDestination LOG_TO_FILE = 1 << 0;
constexpr LoggingDestination LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1;
constexpr LoggingDestination LOG_TO_STDERR = 1 << 2;
constexpr LoggingDestination LOG_TO_ALL =
    LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR;

// Messages of the maker's own log facility at or above this severity are
// written.
constexpr LogSeverity kFerrowLogThreshold = -1;

struct LogSettings {
  uint32_t logging_dest = LOG_TO_FILE;
  // In MiB; an older log file above it is deleted. 0 means no limit.
  uint32_t max_log_file_size_in_mb = 0;
  std::wstring log_file_path;
  // False deletes the old file; true keeps it (subject to the limit).
  bool append_to_log = false;
  // An already open file to log into; the path must then be empty.
  void* log_file = nullptr;
};

// Configures logging; true when the log file could be opened or none is
// configured.
bool InitLogging(const LogSettings& settings);

void SetMinLogLevel(LogSeverity level);
LogSeverity GetMinLogLevel();

void SetLogHeaderItems(bool enable_process_id,
                       bool enable_thread_id,
                       bool enable_timestamp,
                       bool enable_tickcount);

// Sees every message before the destinations; returning true consumes it.
// `str` is the whole line (header, text and newline) and `message_start` the
// length of its header.
using LogMessageHandlerFunction = bool (*)(LogSeverity severity,
                                           const char* file,
                                           int line,
                                           size_t message_start,
                                           const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// Turns the Abseil library's raw fatal messages into FATAL log messages.
void InstallAbseilLogHook();

bool ShouldLog(LogSeverity severity);

// `N` counts the terminating zero of the file literal.
int GetVerboseLevelForFile(const char* file, size_t N);

bool IsFerrowLogLevelEnabled(LogSeverity severity);

// True when a handler's `file` marks a message of the maker's log facility.
bool HasFerrowLogPrefix(std::string_view file);

// The name of a severity as it appears in a line's header ("VERBOSE2",
// "INFO", "FERROW_ERROR", ...).
std::string LogSeverityName(LogSeverity severity, bool ferrow);

using SystemErrorCode = uint32_t;
SystemErrorCode GetLastSystemErrorCode();
// The system's text of a Windows error code, followed by the code in hex.
std::string WindowsErrorToString(SystemErrorCode error_code);

// Drops the per-module verbose table so a test can install another.
void ResetVerboseLogTableForTesting();

// One message under construction; writes itself out when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const char* file,
             int line,
             LogSeverity severity,
             bool ferrow,
             std::optional<std::string> throttle_key);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  virtual ~LogMessage();

  // What the statement streams goes after the header.
  LogStream& stream() { return stream_; }
  // Adds text after what was written so far.
  void Append(std::string_view text) { stream_.Write(text); }
  void Append(std::initializer_list<std::string_view> pieces);

  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  // "<file name>:<line>: " and the text written so far without the header,
  // for crash keys.
  std::string BuildCrashString() const;

 protected:
  void Flush();

 private:
  void Init();

  const LogSeverity severity_;
  // The header, then the message's text.
  LogStream stream_;
  size_t message_start_ = 0;
  const char* const file_;
  const int line_;
  const bool ferrow_ = false;
  std::optional<std::string> throttle_key_;
};

// Appends ": " and the text of a Windows error code when written out.
class WindowsErrorLogMessage : public LogMessage {
 public:
  WindowsErrorLogMessage(const char* file,
                         int line,
                         LogSeverity severity,
                         SystemErrorCode err);
  ~WindowsErrorLogMessage() override;

 protected:
  // Adds the error text; the destructor of a derived class calls it before
  // its own work so the text is in the line.
  void AppendError();

 private:
  const SystemErrorCode err_;
  bool appended_ = false;
};

// FATAL messages for places that must not return.
class FatalLogMessage : public LogMessage {
 public:
  FatalLogMessage(const char* file, int line);
  [[noreturn]] ~FatalLogMessage() override;
};

class FatalWindowsErrorLogMessage : public WindowsErrorLogMessage {
 public:
  FatalWindowsErrorLogMessage(const char* file, int line, SystemErrorCode err);
  [[noreturn]] ~FatalWindowsErrorLogMessage() override;
};

// Gives the conditional operator of the statement macros a void branch.
class LogMessageVoidify {
 public:
  void operator&(LogStream&) {}
};

}  // namespace logging

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) \
  (::logging::ShouldLog(::logging::LOGGING_##severity))
#define LOG_STREAM(severity)                                               \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity) \
      .stream()

#define LOG(severity) LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

// A line of text pieces (each a std::string_view).
#define LOG_TEXT(severity, ...)                                               \
  (LOG_IS_ON(severity) ? ::logging::LogMessage(__FILE__, __LINE__,            \
                                               ::logging::LOGGING_##severity) \
                             .Append({__VA_ARGS__})                           \
                       : (void)0)

#define VLOG_IS_ON(verbose_level) \
  ((verbose_level) <=             \
   ::logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)))
#define VLOG_STREAM(verbose_level) \
  ::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream()
#define VLOG(verbose_level) \
  LAZY_STREAM(VLOG_STREAM(verbose_level), VLOG_IS_ON(verbose_level))
#define VLOG_IF(verbose_level, condition) \
  LAZY_STREAM(VLOG_STREAM(verbose_level), \
              VLOG_IS_ON(verbose_level) && (condition))

#define PLOG_STREAM(severity)                                            \
  ::logging::WindowsErrorLogMessage(__FILE__, __LINE__,                  \
                                    ::logging::LOGGING_##severity,       \
                                    ::logging::GetLastSystemErrorCode()) \
      .stream()
#define PLOG(severity) LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity))
#define PLOG_IF(severity, condition) \
  LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity) && (condition))
#define VPLOG_STREAM(verbose_level)                                       \
  ::logging::WindowsErrorLogMessage(__FILE__, __LINE__, -(verbose_level), \
                                    ::logging::GetLastSystemErrorCode())  \
      .stream()
#define VPLOG(verbose_level) \
  LAZY_STREAM(VPLOG_STREAM(verbose_level), VLOG_IS_ON(verbose_level))

// The maker's own log facility: lines named "FERROW_<severity>", written
// whatever the minimum severity; the throttled form writes one line a day
// per file, line and key.
#define FERROW_LOG_STREAM_WITH_KEY(severity_value, key)                    \
  ::logging::LogMessage(__FILE__, __LINE__, (severity_value), true, (key)) \
      .stream()
#define FERROW_LOG(severity)                                                   \
  LAZY_STREAM(                                                                 \
      FERROW_LOG_STREAM_WITH_KEY(::logging::LOGGING_##severity, std::nullopt), \
      ::logging::IsFerrowLogLevelEnabled(::logging::LOGGING_##severity))
#define FERROW_VLOG(verbose_level)                                        \
  LAZY_STREAM(FERROW_LOG_STREAM_WITH_KEY(-(verbose_level), std::nullopt), \
              ::logging::IsFerrowLogLevelEnabled(-(verbose_level)))
#define FERROW_LOG_THROTTLED(severity, throttle_key)                        \
  LAZY_STREAM(                                                              \
      FERROW_LOG_STREAM_WITH_KEY(::logging::LOGGING_##severity,             \
                                 std::optional<std::string>(throttle_key)), \
      ::logging::IsFerrowLogLevelEnabled(::logging::LOGGING_##severity))

#if DCHECK_IS_ON()
#define DLOG_IS_ON(severity) LOG_IS_ON(severity)
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#define DPLOG(severity) PLOG(severity)
#define DVLOG(verbose_level) VLOG(verbose_level)
#define DVLOG_IF(verbose_level, condition) VLOG_IF(verbose_level, condition)
#else
// Compiled but never run, so the operands stay checked and used.
#define DLOG_IS_ON(severity) false
#define DLOG(severity) LAZY_STREAM(LOG_STREAM(severity), false)
#define DLOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), false && (condition))
#define DPLOG(severity) LAZY_STREAM(PLOG_STREAM(severity), false)
#define DVLOG(verbose_level) LAZY_STREAM(VLOG_STREAM(verbose_level), false)
#define DVLOG_IF(verbose_level, condition) \
  LAZY_STREAM(VLOG_STREAM(verbose_level), false && (condition))
#endif

#endif  // BASE_LOGGING_H_
