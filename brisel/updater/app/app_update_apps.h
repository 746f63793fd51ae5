// The update-apps mode: a console tool that updates every registered
// application through the scope's update service, one after the other,
// printing their progress.
#ifndef BRISEL_UPDATER_APP_APP_UPDATE_APPS_H_
#define BRISEL_UPDATER_APP_APP_UPDATE_APPS_H_

#include <string>

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/service_clients.h"
#include "brisel/updater/update_service.h"

namespace updater {

base::SharedRef<App> MakeAppUpdateApps(ServiceClients clients);

// The console lines: the application id in double quotes (a quote or a
// backslash inside escaped by a backslash), then the state or the result.
std::string UpdateStateLine(const UpdateState& state);
std::string UpdateResultLine(const std::string& app_id,
                             UpdateService::Result result);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_UPDATE_APPS_H_
