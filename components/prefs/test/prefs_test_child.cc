// The second process of the preference tests:
//   prefs_test_child READY RELEASE hold-exclusive PATH
//     opens PATH with no sharing, sets READY and keeps it open until
//     RELEASE is set.
//   prefs_test_child READY RELEASE write-loop PATH
//     keeps changing the preference file at PATH and committing each change,
//     setting READY after the first commit, until it is ended.
#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/threading/thread.h"
#include "base/values.h"
#include "base/win/scoped_handle.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/test/pref_test_util.h"

namespace {

int HoldExclusive(HANDLE ready, HANDLE release, const wchar_t* path) {
  base::win::ScopedHandle file(
      ::CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.IsValid()) {
    return 2;
  }
  ::SetEvent(ready);
  return ::WaitForSingleObject(release, 60000) == WAIT_OBJECT_0 ? 0 : 3;
}

int WriteLoop(HANDLE ready, const wchar_t* path) {
  base::SingleThreadTaskExecutor executor;
  base::Thread file_thread("PrefsFile");
  if (!file_thread.Start()) {
    return 2;
  }
  auto store = base::MakeSharedRef<prefs::JsonPrefStore>(
      base::FilePath(path), file_thread.task_runner());
  store->ReadPrefs();
  // Each child goes on from what the one before committed.
  int64_t counter = 0;
  const base::Value* value = nullptr;
  if (store->GetValue("counter", &value) && value->is_string()) {
    base::StringToInt64(value->GetString(), &counter);
  }
  for (;;) {
    ++counter;
    store->SetPrefValue("counter", base::Value(base::NumberToString(counter)),
                        prefs::kNoWriteFlags);
    store->SetPrefValue("payload.text",
                        base::Value(prefs::test::PayloadFor(counter)),
                        prefs::kNoWriteFlags);
    base::RunLoop run_loop;
    store->CommitPendingWrite(run_loop.MakeQuitCallback(), base::OnceClosure());
    run_loop.Run();
    ::SetEvent(ready);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    return 1;
  }
  base::win::ScopedHandle ready(
      ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[1]));
  base::win::ScopedHandle release(
      ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[2]));
  if (!ready.IsValid() || !release.IsValid()) {
    return 1;
  }
  const std::wstring mode = argv[3];
  if (mode == L"hold-exclusive") {
    return HoldExclusive(ready.Get(), release.Get(), argv[4]);
  }
  if (mode == L"write-loop") {
    return WriteLoop(ready.Get(), argv[4]);
  }
  return 1;
}
