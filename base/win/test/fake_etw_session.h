// A trace session that a test controls: it enables and disables providers
// through their control callback, as the system does, and records the events
// they write. A real session needs rights a test does not have.
#ifndef BASE_WIN_TEST_FAKE_ETW_SESSION_H_
#define BASE_WIN_TEST_FAKE_ETW_SESSION_H_

#include <string>
#include <vector>

#include "base/win/event_trace_provider.h"

namespace base::win::test {

struct RecordedEtwEvent {
  TRACEHANDLE session = 0;
  USHORT size = 0;
  ULONG flags = 0;
  GUID guid = {};
  UCHAR type = 0;
  UCHAR level = 0;
  // The bytes each data descriptor after the header points at.
  std::vector<std::string> fields;
};

// Installs its session functions for its lifetime; one at a time.
class FakeEtwSession {
 public:
  static constexpr TRACEHANDLE kHandle = 0x5e55;

  FakeEtwSession();
  FakeEtwSession(const FakeEtwSession&) = delete;
  FakeEtwSession& operator=(const FakeEtwSession&) = delete;
  ~FakeEtwSession();

  // Asks `provider` to enable events for a session of `handle` with `level`
  // and `flags`; a zero handle is one the system does not know.
  ULONG Enable(EtwTraceProvider* provider,
               UCHAR level,
               ULONG flags,
               TRACEHANDLE handle = kHandle);
  ULONG Disable(EtwTraceProvider* provider);

  const std::vector<RecordedEtwEvent>& events() const { return events_; }

 private:
  static TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer);
  static ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE session);
  static UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE session);
  static ULONG WINAPI TraceEvent(TRACEHANDLE session,
                                 PEVENT_TRACE_HEADER header);

  ULONG flags_ = 0;
  UCHAR level_ = 0;
  std::vector<RecordedEtwEvent> events_;
};

}  // namespace base::win::test

#endif  // BASE_WIN_TEST_FAKE_ETW_SESSION_H_
