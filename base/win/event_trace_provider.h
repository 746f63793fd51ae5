// A classic Event Tracing for Windows provider: registration under a provider
// GUID, the control callback through which a trace session enables and
// disables it, and the writing of one event while a session listens.
#ifndef BASE_WIN_EVENT_TRACE_PROVIDER_H_
#define BASE_WIN_EVENT_TRACE_PROVIDER_H_

// clang-format off
#include <windows.h>
#include <evntrace.h>
#include <wmistr.h>
// clang-format on

#include <atomic>
#include <cstdint>

namespace base::win {

// The system calls a provider makes while a session controls it; replaceable
// by tests, because a real session needs rights a test does not have.
struct EtwTraceFunctions {
  TRACEHANDLE(WINAPI* get_trace_logger_handle)(PVOID buffer);
  ULONG(WINAPI* get_trace_enable_flags)(TRACEHANDLE session);
  UCHAR(WINAPI* get_trace_enable_level)(TRACEHANDLE session);
  ULONG(WINAPI* trace_event)(TRACEHANDLE session, PEVENT_TRACE_HEADER event);
};

// Null puts the system's functions back.
void SetEtwTraceFunctionsForTesting(const EtwTraceFunctions* functions);

class EtwTraceProvider {
 public:
  // Everything zero; set the provider GUID before registering.
  EtwTraceProvider();
  explicit EtwTraceProvider(const GUID& provider_name);
  EtwTraceProvider(const EtwTraceProvider&) = delete;
  EtwTraceProvider& operator=(const EtwTraceProvider&) = delete;
  // Unregisters.
  virtual ~EtwTraceProvider();

  // ERROR_INVALID_NAME for the all-zero GUID, else the registration's
  // result.
  ULONG Register();
  // Disables first when a session is still recorded.
  ULONG Unregister();

  // The control callback given to the registration; `context` is the
  // provider.
  static ULONG WINAPI OnTraceControl(WMIDPREQUESTCODE request,
                                     PVOID context,
                                     ULONG* reserved,
                                     PVOID buffer);

  ULONG EnableEvents(PVOID buffer);
  ULONG DisableEvents();

  // Writes `event` unless its level (byte 5 of the header) is above the
  // session's level; 0 when it was left out.
  ULONG TraceLoggingWriteIfEnabled(EVENT_TRACE_HEADER* event);

  void set_provider_name(const GUID& provider_name) {
    provider_name_ = provider_name;
  }
  const GUID& provider_name() const { return provider_name_; }
  TRACEHANDLE registration_handle() const { return registration_handle_; }
  TRACEHANDLE session_handle() const {
    return session_handle_.load(std::memory_order_relaxed);
  }
  ULONG enable_flags() const {
    return enable_flags_.load(std::memory_order_relaxed);
  }
  UCHAR enable_level() const {
    return enable_level_.load(std::memory_order_relaxed);
  }

 protected:
  // After a session enabled the provider; the fields hold its values.
  virtual void OnEventsEnabled() {}
  // When a session disables the provider, before the fields are cleared.
  virtual void OnEventsDisabled() {}
  // After the fields were cleared.
  virtual void AfterEventsDisabled() {}

 private:
  GUID provider_name_ = {};
  TRACEHANDLE registration_handle_ = 0;
  // Written by the control callback on a system thread, read by every
  // thread that writes events.
  std::atomic<TRACEHANDLE> session_handle_ = 0;
  std::atomic<ULONG> enable_flags_ = 0;
  std::atomic<UCHAR> enable_level_ = 0;
};

}  // namespace base::win

#endif  // BASE_WIN_EVENT_TRACE_PROVIDER_H_
