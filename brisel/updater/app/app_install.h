// The install mode: installs this updater version for its scope when the
// active one is older or absent, activates and registers it at once, hands
// the tag's preferences to the update service and installs the tagged
// application with the install controller's progress window.
#ifndef BRISEL_UPDATER_APP_APP_INSTALL_H_
#define BRISEL_UPDATER_APP_APP_INSTALL_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/install_controller.h"
#include "brisel/updater/app/service_clients.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/configurator.h"

namespace updater {

// The tag does not parse; the updater could not register itself.
inline constexpr int kErrorTagParsing = 75050;
inline constexpr int kErrorFailedToRegisterUpdater = 75003;

struct AppInstallDependencies {
  AppInstallDependencies();
  AppInstallDependencies(const AppInstallDependencies&);
  AppInstallDependencies& operator=(const AppInstallDependencies&);
  ~AppInstallDependencies();

  ServiceClients clients;
  base::RepeatingCallback<base::SharedRef<InstallController>()> make_controller;
  // Sets this version up for the scope; the reply on the calling sequence.
  base::RepeatingCallback<void(UpdaterScope, base::OnceCallback<void(int32_t)>)>
      install_candidate;
  // Of the install-error ping; called on a pool sequence.
  base::RepeatingCallback<base::SharedRef<update_client::Configurator>()>
      ping_configurator;
};

// The program's: the controller with the silent flag, the real setup and
// the ping configurator of the external constants.
AppInstallDependencies MakeAppInstallDependencies(bool is_silent,
                                                  ServiceClients clients);

base::SharedRef<App> MakeAppInstall(bool is_silent, ServiceClients clients);
base::SharedRef<App> MakeAppInstall(bool is_silent,
                                    AppInstallDependencies dependencies);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_INSTALL_H_
