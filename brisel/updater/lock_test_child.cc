// Holds an updater lock for the lock tests:
//   lock_test_child BASE_NAME SCOPE READY_EVENT RELEASE_EVENT [abandon]
// Acquires BASE_NAME in SCOPE (1 user, 2 system), signals READY_EVENT, waits
// for RELEASE_EVENT, then releases the lock, or with "abandon" ends without
// releasing it. Exit code 0, 1 when the lock was not acquired, or 4 when no
// release came within 5 minutes (its test is gone).
#include <windows.h>

#include <string>

#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "brisel/updater/lock.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    return 2;
  }
  const updater::UpdaterScope scope = std::wstring(argv[2]) == L"2"
                                          ? updater::UpdaterScope::kSystem
                                          : updater::UpdaterScope::kUser;
  updater::ScopedLock lock = updater::CreateScopedLock(
      base::ConvertWideToUTF8(argv[1]), scope, base::Seconds(60));
  if (!lock) {
    return 1;
  }
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (!ready || !release) {
    return 3;
  }
  ::SetEvent(ready);
  if (::WaitForSingleObject(release, 300000) != WAIT_OBJECT_0) {
    return 4;
  }
  if (argc > 5 && std::wstring(argv[5]) == L"abandon") {
    ::ExitProcess(0);
  }
  lock.reset();
  return 0;
}
