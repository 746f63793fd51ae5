#include "base/synchronization/waitable_event.h"

#include <limits>
#include <optional>
#include <utility>

#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// A wait on an event the program owns cannot fail unless its state is
// corrupt; keep the reason for the crash report.
[[noreturn]] void CrashOnFailedWait(DWORD error) {
  static debug::CrashKeyString* const key =
      debug::AllocateCrashKey("WaitableEvent-last_error", debug::Size32);
  debug::SetCrashKey(key, std::to_string(error));
  CHECK(false);
  __builtin_unreachable();
}

constexpr char kFlowCategory[] = "wakeup.flow,toplevel.flow";

// An instant event of the flow that `event` begins when it is signalled and
// that the wait it releases ends.
void TraceFlowStep(const WaitableEvent* event, const char* name) {
  auto* category = TRACE_EVENT_CATEGORY(kFlowCategory);
  if (!category->is_enabled())
    return;
  trace_event::TracedDictionary args;
  args.Add("flow_id", static_cast<int64_t>(reinterpret_cast<intptr_t>(event)));
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kInstant,
                              name, std::move(args));
}

}  // namespace

WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state) {
  HANDLE event =
      ::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                     initial_state == InitialState::kSignaled, nullptr);
  CHECK(event);
  handle_.Set(event);
}

WaitableEvent::WaitableEvent(win::ScopedHandle event_handle)
    : handle_(std::move(event_handle)) {
  CHECK(handle_.IsValid());
}

WaitableEvent::~WaitableEvent() {
  if (only_used_while_idle_)
    return;
  // Close a flow that a signal began and no wait ended. The event is only
  // tested while tracing is on.
  if (TRACE_EVENT_CATEGORY_ENABLED("wakeup.flow") && IsSignaled())
    TraceFlowStep(this, "~WaitableEvent while Signaled");
}

void WaitableEvent::Signal() {
  if (!only_used_while_idle_)
    TraceFlowStep(this, "WaitableEvent::Signal");
  ::SetEvent(handle_.Get());
}

void WaitableEvent::Reset() {
  ::ResetEvent(handle_.Get());
}

bool WaitableEvent::IsSignaled() {
  return ::WaitForSingleObject(handle_.Get(), 0) == WAIT_OBJECT_0;
}

void WaitableEvent::Wait(const Location& from_here) {
  TimedWait(TimeDelta::Max(), from_here);
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta, const Location& from_here) {
  if (!wait_delta.is_positive())
    return IsSignaled();
  if (only_used_while_idle_)
    return TimedWaitImpl(wait_delta);
  // An event that is already signalled needs no blocking scope.
  if (IsSignaled())
    return true;
  ScopedBlockingCallWithBaseSyncPrimitives blocking(from_here,
                                                    BlockingType::kWillBlock);
  const bool signaled = TimedWaitImpl(wait_delta);
  if (signaled)
    TraceFlowStep(this, "WaitableEvent::Wait Complete");
  return signaled;
}

bool WaitableEvent::TimedWaitImpl(TimeDelta wait_delta) {
  const TimeTicks end_time =
      wait_delta.is_max() ? TimeTicks::Max() : TimeTicks::Now() + wait_delta;
  TimeDelta remaining = wait_delta;
  while (true) {
    DWORD timeout_ms = INFINITE;
    if (!remaining.is_max()) {
      const int64_t rounded_up = remaining.InMillisecondsRoundedUp();
      // INFINITE itself is 2^32 - 1, so only values below it are finite.
      if (rounded_up < static_cast<int64_t>(INFINITE))
        timeout_ms = static_cast<DWORD>(rounded_up);
    }
    const DWORD result = ::WaitForSingleObject(handle_.Get(), timeout_ms);
    if (result == WAIT_OBJECT_0)
      return true;
    if (result == WAIT_FAILED)
      CrashOnFailedWait(::GetLastError());
    if (end_time.is_max())
      continue;
    remaining = end_time - TimeTicks::Now();
    if (!remaining.is_positive())
      return false;
  }
}

// static
std::optional<size_t> WaitableEvent::WaitMany(
    std::span<WaitableEvent* const> events) {
  CHECK(!events.empty());
  CHECK(events.size() <= MAXIMUM_WAIT_OBJECTS);
  // The first signalled event in order wins without a blocking scope; for an
  // automatic event this consumes its signal.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->IsSignaled())
      return i;
  }

  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                    BlockingType::kWillBlock);
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (size_t i = 0; i < events.size(); ++i)
    handles[i] = events[i]->handle();
  const DWORD count = static_cast<DWORD>(events.size());
  const DWORD result =
      ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result >= WAIT_OBJECT_0 + count) {
    PLOG(ERROR) << "WaitForMultipleObjects failed";
    return std::nullopt;
  }
  const size_t index = result - WAIT_OBJECT_0;
  if (!events[index]->only_used_while_idle())
    TraceFlowStep(events[index], "WaitableEvent::WaitMany Complete");
  return index;
}

}  // namespace base
