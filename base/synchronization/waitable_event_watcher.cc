#include "base/synchronization/waitable_event_watcher.h"

#include <utility>

#include "base/check.h"
#include "base/location.h"

namespace base {

WaitableEventWatcher::WaitableEventWatcher() = default;

WaitableEventWatcher::~WaitableEventWatcher() {
  StopWatching();
}

bool WaitableEventWatcher::StartWatching(WaitableEvent* event,
                                         EventCallback callback,
                                         SharedRef<SequenceTaskRunner>) {
  // A wait registered for an earlier watch would otherwise go on, on a
  // duplicate that is closed here.
  watcher_.StopWatching();
  duplicated_handle_.Close();
  callback_ = std::move(callback);
  event_ = event;
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event->handle(),
                         ::GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  duplicated_handle_.Set(duplicate);
  return watcher_.StartWatching(duplicated_handle_.Get(), this,
                                Location("StartWatching", __FILE__, __LINE__));
}

void WaitableEventWatcher::StopWatching() {
  callback_.Reset();
  event_ = nullptr;
  watcher_.StopWatching();
  duplicated_handle_.Close();
}

void WaitableEventWatcher::ObjectSignaled(HANDLE) {
  // The object watcher ended the watch before this call, so the callback
  // may start another or destroy this watcher.
  EventCallback callback = std::move(callback_);
  WaitableEvent* event = event_;
  event_ = nullptr;
  duplicated_handle_.Close();
  CHECK(!callback.is_null());
  std::move(callback).Run(event);
}

}  // namespace base
