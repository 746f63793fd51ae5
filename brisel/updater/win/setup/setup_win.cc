/*
 * Runs Setup on the thread pool after a check of the Windows version, and hands the result to the
 * caller's callback.
 */
#include "brisel/updater/win/setup/setup_win.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_traits.h"
#include "base/win/windows_version.h"
#include "brisel/updater/util/run_in_thread_pool.h"
#include "brisel/updater/win/setup/setup_errors.h"
#include "brisel/updater/win/setup/win_setup.h"

namespace updater {

void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback) {
  if (base::win::GetWindowsVersion() < base::win::WindowsVersion::kWin10) {
    // Posted rather than called directly, so that the callback never runs before InstallCandidate
    // has returned, just as on the path through the thread pool.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), kErrorUnsupportedWindowsVersion));
    return;
  }
  RunInThreadPool(FROM_HERE, base::TaskAttributes().MayBlock(),
                  base::BindOnce(&Setup, scope), std::move(callback));
}

}  // namespace updater
