// Log messages as Event Tracing for Windows events. The provider installs
// itself as the process-wide log-message handler; while a session has
// enabled it, every message at or above the session's level becomes one
// event, and the program's minimum log level follows the session's level.
#ifndef BASE_TRACE_EVENT_ETW_LOG_PROVIDER_H_
#define BASE_TRACE_EVENT_ETW_LOG_PROVIDER_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "base/win/event_trace_provider.h"

namespace logging {

// The event class of every log event: {7FE69228-633E-4F06-80C1-527FEA23E3A7}.
inline constexpr GUID kLogEventId = {
    0x7fe69228,
    0x633e,
    0x4f06,
    {0x80, 0xc1, 0x52, 0x7f, 0xea, 0x23, 0xe3, 0xa7}};

// Flags a session may set.
enum EtwLogEnableFlags : uint32_t {
  // Full events carry the caller's stack.
  kCaptureStackTrace = 0x1,
  // Only the short event with the message text is sent.
  kMessageTextOnly = 0x2,
};

// Event types.
inline constexpr uint8_t kLogMessage = 10;
inline constexpr uint8_t kLogMessageFull = 12;

// The trace level of a log severity: 4 - severity below 4 (INFO 4, FATAL 1,
// verbose level n 4 + n), 0 from 4 up.
uint8_t LogSeverityToTraceLevel(LogSeverity severity);
// The minimum log severity a session level asks for: 0 and 1 FATAL, 2
// ERROR, 3 WARNING, 4 INFO, 5 and above verbose levels 1, 2, ...
LogSeverity TraceLevelToMinLogSeverity(uint8_t level);

class EtwLogProvider : public base::win::EtwTraceProvider {
 public:
  EtwLogProvider(const EtwLogProvider&) = delete;
  EtwLogProvider& operator=(const EtwLogProvider&) = delete;

  // Creates the instance when needed, registers it under `provider_name`
  // and installs the log-message handler (also when the registration
  // failed). Returns the registration's result.
  static ULONG Initialize(const GUID& provider_name);

  // The process-wide instance, created on first use; at exit it is
  // unregistered through the exit-callback registry.
  static EtwLogProvider* GetInstance();

  // The handler `Initialize` installs.
  static bool HandleLogMessage(LogSeverity severity,
                               const char* file,
                               int line,
                               size_t message_start,
                               const std::string& str);

  LogSeverity saved_min_log_level() const {
    return saved_min_log_level_.load(std::memory_order_relaxed);
  }

 protected:
  void OnEventsEnabled() override;
  void OnEventsDisabled() override;

 private:
  EtwLogProvider();
  ~EtwLogProvider() override;

  static void UnregisterAtExit(void* provider);

  void SendMessageEvent(LogSeverity severity,
                        const char* file,
                        int line,
                        size_t message_start,
                        const std::string& str);

  // Written by the control callback, read by every thread that logs.
  std::atomic<LogSeverity> saved_min_log_level_ = LOGGING_INFO;
};

}  // namespace logging

#endif  // BASE_TRACE_EVENT_ETW_LOG_PROVIDER_H_
