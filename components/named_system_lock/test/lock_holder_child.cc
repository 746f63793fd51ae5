// The other process of the named system lock tests.
//   lock_holder_child.exe hold LOCK READY RELEASE: acquires LOCK (at once or
//     exits 2), signals the event READY, waits for the event RELEASE, then
//     releases the lock and exits 0.
//   lock_holder_child.exe try LOCK: exits 0 when LOCK can be acquired at
//     once, else 1.
#include <windows.h>

#include <string>

#include "base/time/time.h"
#include "components/named_system_lock/named_system_lock.h"

int wmain(int argc, wchar_t** argv) {
  using named_system_lock::NamedSystemLock;
  if (argc < 3) {
    return 90;
  }
  const std::wstring mode = argv[1];
  if (mode == L"try" && argc == 3) {
    return NamedSystemLock::Create(argv[2], nullptr, base::TimeDelta()) ? 0 : 1;
  }
  if (mode != L"hold" || argc != 5) {
    return 91;
  }
  auto lock = NamedSystemLock::Create(argv[2], nullptr, base::TimeDelta());
  if (!lock) {
    return 2;
  }
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (!ready || !release || !::SetEvent(ready)) {
    return 3;
  }
  // Bounded so that a parent that died cannot leave this process behind.
  if (::WaitForSingleObject(release, 120000) != WAIT_OBJECT_0) {
    return 4;
  }
  lock.reset();
  return 0;
}
