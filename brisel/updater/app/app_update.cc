/*
 * Installs the running version as a candidate while the setup lock is held; the completion
 * callback keeps a reference to the mode and passes the installer's result to Shutdown.
 */
#include "brisel/updater/app/app_update.h"

#include "base/functional/bind.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/win/setup/setup_win.h"

namespace updater {
namespace {

class AppUpdate : public SetupLockedApp {
 private:
  ~AppUpdate() override = default;

  void RunUnderSetupLock() override {
    InstallCandidate(
        Scope(), base::BindOnce(&App::Shutdown, base::SharedRef<App>(this)));
  }
};

}  // namespace

base::SharedRef<App> MakeAppUpdate() {
  return base::MakeSharedRef<AppUpdate>();
}

}  // namespace updater
