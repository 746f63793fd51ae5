/*
 * Forwards log messages to an Event Tracing for Windows session. `Initialize` registers the single
 * provider and installs the log handler, which drops messages too verbose for the session and has
 * the rest packed as a text-only or a full event. While a session is enabled, the process's
 * minimum log level is replaced by one that fits the session; the earlier level is saved, restored
 * on disable, and used by the handler to tell which messages exist for the trace alone.
 */
#include "base/trace_event/etw_log_provider.h"

#include <algorithm>
#include <cstring>

#include "base/debug/stack_trace.h"
#include "base/lazy_instance_helpers.h"

namespace logging {

namespace {

// Frames of the handler and of the event builder are left out of a stack.
constexpr size_t kSkippedFrames = 2;
// The capture buffer adds the skipped frames to this, 34 entries in total, so a full capture still
// leaves 32 to send.
constexpr size_t kMaxStackFrames = 32;

// With the pointer flag, the fields after the header hold addresses and lengths of the data
// instead of the data itself.
constexpr ULONG kEventFlags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;

struct MessageOnlyEvent {
  EVENT_TRACE_HEADER header;
  MOF_FIELD fields[1];
};
static_assert(sizeof(MessageOnlyEvent) == 64);

struct FullEvent {
  EVENT_TRACE_HEADER header;
  MOF_FIELD fields[5];
};
// A header of 48 bytes and five fields of 16. The struct's size is what the header reports, so the
// fields must follow without a gap.
static_assert(sizeof(FullEvent) == 128);

base::LazyInstanceState g_instance_state = 0;

void InitHeader(EVENT_TRACE_HEADER* header,
                size_t size,
                uint8_t type,
                uint8_t level) {
  std::memset(header, 0, sizeof(*header));
  header->Size = static_cast<USHORT>(size);
  header->Flags = kEventFlags;
  header->Guid = kLogEventId;
  header->Class.Type = type;
  header->Class.Level = level;
}

// Stores the address without copying, so the data must stay alive until the event is written.
void SetField(MOF_FIELD* field, const void* data, size_t length) {
  field->DataPtr = reinterpret_cast<ULONG64>(data);
  field->Length = static_cast<ULONG>(length);
  field->DataType = 0;
}

}  // namespace

// Turns the scale round, as trace levels grow with verbosity: info (0) gives 4, fatal (3) gives 1,
// verbose 1 (-1) gives 5. The subtraction is done in 64 bits so that a very low severity cannot
// overflow.
uint8_t LogSeverityToTraceLevel(LogSeverity severity) {
  if (severity >= LOGGING_NUM_SEVERITIES)
    return 0;
  // Verbose levels past 251 would wrap; they all land on the last level.
  return static_cast<uint8_t>(
      std::min<int64_t>(int64_t{LOGGING_NUM_SEVERITIES} - severity, 255));
}

// The reverse mapping; past level 4 it goes into the verbose severities, so level 5 gives -1.
LogSeverity TraceLevelToMinLogSeverity(uint8_t level) {
  switch (level) {
    case 0:
    case 1:
      return LOGGING_FATAL;
    case 2:
      return LOGGING_ERROR;
    case 3:
      return LOGGING_WARNING;
    case 4:
      return LOGGING_INFO;
    default:
      return 4 - static_cast<LogSeverity>(level);
  }
}

EtwLogProvider::EtwLogProvider() = default;

EtwLogProvider::~EtwLogProvider() = default;

// static
ULONG EtwLogProvider::Initialize(const GUID& provider_name) {
  EtwLogProvider* provider = GetInstance();
  provider->set_provider_name(provider_name);
  const ULONG result = provider->Register();
  SetLogMessageHandler(&EtwLogProvider::HandleLogMessage);
  return result;
}

// static
EtwLogProvider* EtwLogProvider::GetInstance() {
  // The caller that finds no instance builds and publishes it. At exit the provider is
  // unregistered but not deleted, so the pointer stays valid for late messages.
  if (base::LazyInstanceNeedsInit(&g_instance_state)) {
    auto* provider = new EtwLogProvider();
    base::LazyInstanceComplete(&g_instance_state, provider,
                               &EtwLogProvider::UnregisterAtExit, provider);
  }
  return reinterpret_cast<EtwLogProvider*>(
      g_instance_state.load(std::memory_order_acquire));
}

// static
void EtwLogProvider::UnregisterAtExit(void* provider) {
  static_cast<EtwLogProvider*>(provider)->Unregister();
}

// static
bool EtwLogProvider::HandleLogMessage(LogSeverity severity,
                                      const char* file,
                                      int line,
                                      size_t message_start,
                                      const std::string& str) {
  EtwLogProvider* provider = GetInstance();
  if (!provider)
    return false;
  // A warning has trace level 3, so a session enabled at level 2 does not get it. Returning false
  // leaves the message to the ordinary log output.
  if (provider->enable_level() < LogSeverityToTraceLevel(severity))
    return false;
  provider->SendMessageEvent(severity, file, line, message_start, str);
  // A message below the saved level exists only because the session lowered
  // the level: it goes to the trace alone.
  return severity < provider->saved_min_log_level();
}

void EtwLogProvider::OnEventsEnabled() {
  // Must be read before the next line overwrites the process's level.
  saved_min_log_level_.store(GetMinLogLevel(), std::memory_order_relaxed);
  SetMinLogLevel(TraceLevelToMinLogSeverity(enable_level()));
}

void EtwLogProvider::OnEventsDisabled() {
  SetMinLogLevel(saved_min_log_level());
}

void EtwLogProvider::SendMessageEvent(LogSeverity severity,
                                      const char* file,
                                      int line,
                                      size_t message_start,
                                      const std::string& str) {
  const uint8_t level = LogSeverityToTraceLevel(severity);
  // The text after the header, with the newline and the terminating zero.
  const size_t start = std::min(message_start, str.size());
  const char* const message = str.c_str() + start;
  // A start past the end was cut to the string's size, which leaves a length of 1: just the
  // terminating zero.
  const size_t message_length = str.size() - start + 1;

  // Takes precedence over the stack flag: a text-only event carries no stack.
  if (enable_flags() & kMessageTextOnly) {
    MessageOnlyEvent event;
    InitHeader(&event.header, sizeof(event), kLogMessage, level);
    SetField(&event.fields[0], message, message_length);
    TraceLoggingWriteIfEnabled(&event.header);
    return;
  }

  const void* frames[kMaxStackFrames + kSkippedFrames];
  DWORD depth = 0;
  if (enable_flags() & kCaptureStackTrace) {
    const size_t captured =
        base::debug::CaptureStackTrace(frames, std::size(frames));
    // Ten captured frames give a depth of 8; two or fewer give 0, where the unsigned subtraction
    // alone could wrap.
    depth = static_cast<DWORD>(
        captured > kSkippedFrames ? captured - kSkippedFrames : 0);
  }
  const DWORD line_number = static_cast<DWORD>(line);
  const char* const file_name = file ? file : "";

  FullEvent event;
  InitHeader(&event.header, sizeof(event), kLogMessageFull, level);
  SetField(&event.fields[0], &depth, sizeof(depth));
  // With a depth of 3 and 8-byte pointers this is 24 bytes from the third entry on. At depth 0 the
  // length is 0, so the unfilled buffer is not read.
  SetField(&event.fields[1], frames + kSkippedFrames, depth * sizeof(void*));
  SetField(&event.fields[2], &line_number, sizeof(line_number));
  SetField(&event.fields[3], file_name, std::strlen(file_name) + 1);
  SetField(&event.fields[4], message, message_length);
  TraceLoggingWriteIfEnabled(&event.header);
}

}  // namespace logging
