/*
 * Finds registered apps whose installation is gone, drops their registrations and reports each
 * one. Run collects the candidates from the persisted data, a pool task keeps those for which the
 * registry gives an uninstall reason, and the reply removes them and sends the pings. The list of
 * AppToRemove records is moved from step to step, so no step shares it with another. The done
 * closure runs after the last removal or ping answer.
 */
#include "brisel/updater/app/remove_uninstalled_apps_task.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/task/thread_pool.h"
#include "base/version.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/small_util.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater {

struct RemoveUninstalledAppsTask::AppToRemove {
  std::string app_id;
  base::Version version;
  int32_t reason = 0;
  // Read before the registration goes, for the ping.
  std::string ap;
  std::string brand;
};

namespace {

// The uninstall event's pair around the removal; the end record carries
// (0, 1, 0) when the registration could not be removed.
template <typename App>
bool RemoveRegistration(PersistedData& persisted_data, const App& app) {
  // The start record is written before the removal, so an attempt that fails leaves a trace too;
  // the end object made from it closes the pair.
  UninstallEndEvent end =
      UninstallStartEvent()
          .SetAppId(app.app_id)
          .SetVersion(app.version.GetString())
          .SetReason(static_cast<UninstallReason>(app.reason))
          .WriteStartAndCreateEnd();
  const bool removed = persisted_data.RemoveApp(app.app_id);
  if (!removed) {
    end.AddError({.category = 0, .code = 1, .extracode1 = 0});
  }
  end.WriteAsync();
  return removed;
}

}  // namespace

// The client is built from the config_ member, since the parameter has already been moved from;
// this relies on config_ being declared before update_client_.
RemoveUninstalledAppsTask::RemoveUninstalledAppsTask(
    base::SharedRef<Configurator> config,
    UpdaterScope scope)
    : config_(std::move(config)),
      update_client_(update_client::UpdateClientFactory(config_)),
      scope_(scope) {}

RemoveUninstalledAppsTask::~RemoveUninstalledAppsTask() = default;

void RemoveUninstalledAppsTask::Run(base::OnceClosure done) {
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  std::vector<AppToRemove> candidates;
  for (const std::string& app_id : persisted_data->GetAppIds()) {
    // The updater must not remove its own registration. Both ids are lowered, so a difference in
    // case cannot let it through.
    if (base::ToLowerAscii(app_id) == base::ToLowerAscii(kUpdaterAppId)) {
      continue;
    }
    AppToRemove candidate;
    candidate.app_id = app_id;
    // Read now because the history record and the ping need the version after the registration is
    // gone.
    candidate.version = persisted_data->GetProductVersion(app_id);
    candidates.push_back(std::move(candidate));
  }
  // The registry reads may block, so they run on the pool and the answer comes back as a reply.
  // The reply holds a reference to this task, which keeps it alive even if the caller dropped its
  // own.
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("Run", __FILE__, __LINE__),
      base::TaskAttributes().MayBlock(),
      base::BindOnce(
          [](UpdaterScope scope, std::vector<AppToRemove> candidates) {
            std::vector<AppToRemove> apps;
            for (AppToRemove& candidate : candidates) {
              // The existence-checker path is not consulted here: the
              // Clients key in either registry view decides.
              if (const std::optional<int> reason =
                      GetUninstallPingReasonFromRegistry(scope,
                                                         candidate.app_id)) {
                // An app without a reason still counts as installed and falls out of the list
                // here.
                candidate.reason = *reason;
                apps.push_back(std::move(candidate));
              }
            }
            return apps;
          },
          scope_, std::move(candidates)),
      base::BindOnce(
          &RemoveUninstalledAppsTask::RemoveAppIdsAndSendUninstallPings,
          base::SharedRef<RemoveUninstalledAppsTask>(this), std::move(done)));
}

void RemoveUninstalledAppsTask::RemoveAppIdsAndSendUninstallPings(
    base::OnceClosure done,
    std::vector<AppToRemove> apps) {
  if (apps.empty()) {
    std::move(done).Run();
    return;
  }
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  // While the agreement is still required, registrations go and the history is written, but no
  // ping is sent.
  if (persisted_data->GetEulaRequired()) {
    for (const AppToRemove& app : apps) {
      if (!RemoveRegistration(*persisted_data, app)) {
        LOG(ERROR) << "Could not remove registration of app " << app.app_id;
      }
    }
    std::move(done).Run();
    return;
  }
  // The barrier expects one run per app, so each pass of the loop must lead to exactly one. With
  // three apps of which one cannot be removed, the failure branch runs it once and the two ping
  // callbacks once each; a path that missed it would leave done waiting forever.
  const base::RepeatingClosure barrier =
      MakeBarrierClosure(apps.size(), std::move(done));
  for (AppToRemove& app : apps) {
    app.ap = persisted_data->GetAp(app.app_id);
    app.brand = persisted_data->GetBrandCode(app.app_id);
    if (!RemoveRegistration(*persisted_data, app)) {
      LOG(ERROR) << "Could not remove registration of app " << app.app_id;
      barrier.Run();
      continue;
    }
    VLOG(1) << "Uninstall ping for app id: " << app.app_id
            << ". Ping reason: " << app.reason;
    update_client::CrxComponent component;
    component.app_id = app.app_id;
    component.version = app.version;
    component.ap = app.ap;
    component.brand = app.brand;
    component.requires_network_encryption = false;
    update_client::PingEventParams ping;
    ping.event_type = 4;  // uninstall
    ping.result = 1;      // success
    ping.extra_code1 = app.reason;
    update_client_->SendPing(
        component, ping,
        base::BindOnce(
            [](base::RepeatingClosure barrier,
               update_client::UpdateClientError error) {
              // A failed ping is logged and not sent again from here; the barrier runs either way,
              // so a network error cannot hold up done.
              if (error != update_client::UpdateClientError::kNone) {
                VLOG(1) << "UninstallPingSent"
                        << ": Error: " << static_cast<int>(error);
              }
              barrier.Run();
            },
            barrier));
  }
}

}  // namespace updater
