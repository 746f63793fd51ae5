// A kernel event with manual or automatic reset, and waits on one event or
// on the first of many. Waits that have to sleep count as blocking calls.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/location.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy : int32_t {
    // Stays signalled until `Reset`.
    kManual = 0,
    // The system resets it when it releases one waiter.
    kAutomatic = 1,
  };
  enum class InitialState : int32_t {
    kSignaled = 0,
    kNotSignaled = 1,
  };

  explicit WaitableEvent(
      ResetPolicy reset_policy = ResetPolicy::kManual,
      InitialState initial_state = InitialState::kNotSignaled);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Signal();
  void Reset();

  // Tests without waiting; a signalled automatic event is reset by it.
  bool IsSignaled();

  void Wait(const Location& from_here);

  // True when the event is signalled within `wait_delta`. Zero or a negative
  // interval only tests the event.
  bool TimedWait(TimeDelta wait_delta, const Location& from_here);

  // Waits for the first of 1 to 64 events and returns its index; an earlier
  // event wins when several are signalled. A failure of the system wait is
  // answered with no index (the caller's events are then in an unknown
  // state), never with the index of an event that was not signalled.
  static std::optional<size_t> WaitMany(std::span<WaitableEvent* const> events);

  // For an event only waited on by an idle thread: no flow trace and no
  // blocking scope. Set before first use.
  void declare_only_used_while_idle() { only_used_while_idle_ = true; }
  bool only_used_while_idle() const { return only_used_while_idle_; }

  HANDLE handle() const { return handle_.Get(); }

 protected:
  // Takes over an event handle made elsewhere.
  explicit WaitableEvent(win::ScopedHandle event_handle);

 private:
  bool TimedWaitImpl(TimeDelta wait_delta);

  win::ScopedHandle handle_;
  bool only_used_while_idle_ = false;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
