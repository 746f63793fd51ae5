/*
 * Stands in for the system's side of event tracing. The constructor installs a table of static
 * functions, which reach the live object through g_session. Enable and Disable call the provider's
 * control callback, and events the provider then writes arrive in TraceEvent, which copies them
 * into events_.
 */
#include "base/win/test/fake_etw_session.h"

#include "base/check.h"

namespace base::win::test {

namespace {

FakeEtwSession* g_session = nullptr;

}  // namespace

FakeEtwSession::FakeEtwSession() {
  // The static functions can serve one object only, so a second session alive at the same time is
  // fatal.
  CHECK(!g_session);
  g_session = this;
  static constexpr EtwTraceFunctions kFunctions = {
      &FakeEtwSession::GetTraceLoggerHandle,
      &FakeEtwSession::GetTraceEnableFlags,
      &FakeEtwSession::GetTraceEnableLevel, &FakeEtwSession::TraceEvent};
  SetEtwTraceFunctionsForTesting(&kFunctions);
}

FakeEtwSession::~FakeEtwSession() {
  // Withdrawn before g_session is cleared, because the functions dereference it.
  SetEtwTraceFunctionsForTesting(nullptr);
  g_session = nullptr;
}

ULONG FakeEtwSession::Enable(EtwTraceProvider* provider,
                             UCHAR level,
                             ULONG flags,
                             TRACEHANDLE handle) {
  // Level and flags are stored before the callback runs, so a provider that queries them from
  // inside it gets the new values.
  level_ = level;
  flags_ = flags;
  WNODE_HEADER buffer = {};
  buffer.BufferSize = sizeof(buffer);
  buffer.HistoricalContext = handle;
  return EtwTraceProvider::OnTraceControl(WMI_ENABLE_EVENTS, provider, nullptr,
                                          &buffer);
}

ULONG FakeEtwSession::Disable(EtwTraceProvider* provider) {
  return EtwTraceProvider::OnTraceControl(WMI_DISABLE_EVENTS, provider, nullptr,
                                          nullptr);
}

// static
TRACEHANDLE WINAPI FakeEtwSession::GetTraceLoggerHandle(PVOID buffer) {
  // Reads back the handle that Enable put into the buffer. Zero also sets the last error, as for
  // an unknown session.
  const TRACEHANDLE handle =
      static_cast<WNODE_HEADER*>(buffer)->HistoricalContext;
  if (handle == 0)
    ::SetLastError(ERROR_INVALID_HANDLE);
  return handle;
}

// static
ULONG WINAPI FakeEtwSession::GetTraceEnableFlags(TRACEHANDLE) {
  return g_session->flags_;
}

// static
UCHAR WINAPI FakeEtwSession::GetTraceEnableLevel(TRACEHANDLE) {
  return g_session->level_;
}

// static
ULONG WINAPI FakeEtwSession::TraceEvent(TRACEHANDLE session,
                                        PEVENT_TRACE_HEADER header) {
  RecordedEtwEvent event;
  event.session = session;
  event.size = header->Size;
  event.flags = header->Flags;
  event.guid = header->Guid;
  event.type = header->Class.Type;
  event.level = header->Class.Level;
  const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
  // Size covers the header and the descriptors behind it: 80 bytes less the 48-byte header leave
  // 32, which is two 16-byte descriptors.
  const size_t count = (header->Size - sizeof(*header)) / sizeof(MOF_FIELD);
  for (size_t i = 0; i < count; ++i) {
    // Copies the bytes, since the writer's data need not outlive this call.
    event.fields.emplace_back(reinterpret_cast<const char*>(fields[i].DataPtr),
                              fields[i].Length);
  }
  g_session->events_.push_back(std::move(event));
  return ERROR_SUCCESS;
}

}  // namespace base::win::test
