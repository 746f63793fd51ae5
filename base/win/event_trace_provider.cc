/*
 * Connects a provider object to classic event tracing. Register passes `this` as the callback
 * context; the system hands it back to OnTraceControl, which routes the request to EnableEvents or
 * DisableEvents. These update the atomic session fields that TraceLoggingWriteIfEnabled reads.
 * Session calls go through a replaceable function table, while registration calls the system
 * directly.
 */
#include "base/win/event_trace_provider.h"

#include <cstring>

namespace base::win {

namespace {

constexpr EtwTraceFunctions kSystemFunctions = {
    &::GetTraceLoggerHandle,
    &::GetTraceEnableFlags,
    &::GetTraceEnableLevel,
    &::TraceEvent,
};

// Holds only a pointer, so a table installed by a test must stay alive until it is replaced.
std::atomic<const EtwTraceFunctions*> g_functions = &kSystemFunctions;

const EtwTraceFunctions& Functions() {
  return *g_functions.load(std::memory_order_acquire);
}

// The registration's one trace GUID record. The system fills in its handle,
// so it must outlive every registration.
GUID g_trace_guid = {};
TRACE_GUID_REGISTRATION g_trace_guid_registration = {&g_trace_guid, nullptr};

bool IsZeroGuid(const GUID& guid) {
  static constexpr GUID kZero = {};
  return std::memcmp(&guid, &kZero, sizeof(GUID)) == 0;
}

}  // namespace

void SetEtwTraceFunctionsForTesting(const EtwTraceFunctions* functions) {
  g_functions.store(functions ? functions : &kSystemFunctions,
                    std::memory_order_release);
}

EtwTraceProvider::EtwTraceProvider() = default;

EtwTraceProvider::EtwTraceProvider(const GUID& provider_name)
    : provider_name_(provider_name) {}

EtwTraceProvider::~EtwTraceProvider() {
  // The derived part is already destroyed here, so any hooks that run are the empty base versions.
  // A subclass that needs its own disable hooks must call Unregister in its own destructor.
  Unregister();
}

ULONG EtwTraceProvider::Register() {
  if (IsZeroGuid(provider_name_))
    return ERROR_INVALID_NAME;
  return ::RegisterTraceGuidsW(&EtwTraceProvider::OnTraceControl, this,
                               &provider_name_, 1, &g_trace_guid_registration,
                               nullptr, nullptr, &registration_handle_);
}

ULONG EtwTraceProvider::Unregister() {
  // A session still recorded is ended first, so the hooks run and the fields are cleared before
  // the registration is given up.
  if (session_handle() != 0)
    DisableEvents();
  const ULONG result = ::UnregisterTraceGuids(registration_handle_);
  registration_handle_ = 0;
  return result;
}

// static
ULONG WINAPI EtwTraceProvider::OnTraceControl(WMIDPREQUESTCODE request,
                                              PVOID context,
                                              ULONG* /*reserved*/,
                                              PVOID buffer) {
  auto* provider = static_cast<EtwTraceProvider*>(context);
  switch (request) {
    case WMI_ENABLE_EVENTS:
      return provider->EnableEvents(buffer);
    case WMI_DISABLE_EVENTS:
      return provider->DisableEvents();
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG EtwTraceProvider::EnableEvents(PVOID buffer) {
  const TRACEHANDLE session = Functions().get_trace_logger_handle(buffer);
  // The system reports a failure as INVALID_HANDLE_VALUE; a session of that
  // value would enable the provider with the flags and level of no session.
  // A failure is never answered with success.
  if (session == 0 ||
      session == reinterpret_cast<TRACEHANDLE>(INVALID_HANDLE_VALUE)) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE;
  }
  session_handle_.store(session, std::memory_order_relaxed);
  enable_flags_.store(Functions().get_trace_enable_flags(session),
                      std::memory_order_relaxed);
  enable_level_.store(Functions().get_trace_enable_level(session),
                      std::memory_order_relaxed);
  OnEventsEnabled();
  return ERROR_SUCCESS;
}

ULONG EtwTraceProvider::DisableEvents() {
  OnEventsDisabled();
  enable_level_.store(0, std::memory_order_relaxed);
  enable_flags_.store(0, std::memory_order_relaxed);
  session_handle_.store(0, std::memory_order_relaxed);
  AfterEventsDisabled();
  return ERROR_SUCCESS;
}

ULONG EtwTraceProvider::TraceLoggingWriteIfEnabled(EVENT_TRACE_HEADER* event) {
  // With a session level of 4, an event of level 5 is dropped and events of level 4 or 2 are
  // written. Without a session the level is 0, so a level-0 event still passes and is sent with
  // handle 0.
  if (enable_level() < event->Class.Level)
    return ERROR_SUCCESS;
  return Functions().trace_event(session_handle(), event);
}

}  // namespace base::win
