#include "brisel/updater/app/app_uninstall_self.h"

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/task_traits.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/util/run_in_thread_pool.h"
#include "brisel/updater/win/setup/uninstall.h"

namespace updater {
namespace {

class AppUninstallSelf : public SetupLockedApp {
 private:
  ~AppUninstallSelf() override = default;

  void RunUnderSetupLock() override {
    RunInThreadPool(base::Location("FirstTaskRun", __FILE__, __LINE__),
                    base::TaskAttributes().MayBlock().WithPriority(
                        base::TaskPriority::kUserBlocking),
                    base::BindOnce(&UninstallCandidateVersion, Scope()),
                    base::BindOnce(&App::Shutdown, base::SharedRef<App>(this)));
  }
};

}  // namespace

base::SharedRef<App> MakeAppUninstallSelf() {
  return base::MakeSharedRef<AppUninstallSelf>();
}

}  // namespace updater
