// Appends records to a history file from a second process, for the test of
// concurrent writers:
//   history_test_child PATH COUNT READY_EVENT GO_EVENT
// Opens PATH, signals READY_EVENT, waits for GO_EVENT, then writes COUNT
// UPDATER_PROCESS END records with exit codes 0 to COUNT-1.
#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "brisel/updater/event_history.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    return 1;
  }
  const base::FilePath path(argv[1]);
  const int count = _wtoi(argv[2]);
  updater::OpenHistoryFile(path, 1024 * 1024, updater::UpdaterScope::kUser);
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (!ready || !go) {
    return 2;
  }
  ::SetEvent(ready);
  ::WaitForSingleObject(go, INFINITE);
  for (int i = 0; i < count; ++i) {
    updater::UpdaterProcessEndEvent().SetExitCode(i).Write();
  }
  return 0;
}
