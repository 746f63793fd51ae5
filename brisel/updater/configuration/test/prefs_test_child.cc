// The second process of the updater preference tests:
//   updater_prefs_test_child READY RELEASE hold-global
//     opens the user scope's global preferences, sets READY and keeps them
//     (and so their lock) until RELEASE is set.
#include <windows.h>

#include <string>

#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/configuration/updater_prefs.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || std::wstring(argv[3]) != L"hold-global") {
    return 1;
  }
  base::win::ScopedHandle ready(
      ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[1]));
  base::win::ScopedHandle release(
      ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[2]));
  if (!ready.IsValid() || !release.IsValid()) {
    return 1;
  }
  base::SingleThreadTaskExecutor executor;
  base::ThreadPool::Create("PrefsChild");
  base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
  base::SharedRef<updater::GlobalPrefs> prefs =
      updater::CreateGlobalPrefsInternal(
          updater::UpdaterScope::kUser,
          [](updater::UpdaterScope) { return false; }, base::Seconds(30));
  if (!prefs) {
    return 2;
  }
  ::SetEvent(ready.Get());
  const DWORD waited = ::WaitForSingleObject(release.Get(), 60000);
  prefs.reset();
  // The pool is left running: the process ends here.
  ::ExitProcess(waited == WAIT_OBJECT_0 ? 0 : 3);
}
