/*
 * Brings the registrations in line with the registry in a chain of asynchronous steps. Run first
 * registers applications that only the registry knows, then compares each registered version with
 * the installed one on a blocking task runner, and finally records and pings the differences one
 * at a time. Persisted data is used on the calling sequence only, while version lookups and pings
 * run on the task's own sequence and post back. Each step passes the caller's closure on to the
 * next, and bound references to the task keep it alive until the chain ends.
 */
#include "brisel/updater/app/handle_inconsistent_apps_task.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/version.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/installer_api.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

// A copy of one registration, taken on the calling sequence so that the lookup on the task runner
// does not have to touch persisted data.
struct RegisteredVersion {
  std::string app_id;
  base::Version version;
  std::string version_key;
  base::FilePath version_path;
};

// The line recorded is the one in this helper, so the function name is what tells the posting
// methods apart.
base::Location Here(const char* function) {
  return base::Location(function, __FILE__, __LINE__);
}

// Runs on the task runner because the lookup may block. It only gathers the differences; recording
// and pinging are left to the reply on the calling sequence.
std::vector<update_client::CrxComponent> FindOverinstalledApps(
    UpdaterScope scope,
    const std::vector<RegisteredVersion>& registered) {
  std::vector<update_client::CrxComponent> components;
  for (const RegisteredVersion& app : registered) {
    // The version path and key are not consulted on this platform: the
    // installer's "pv" decides.
    const base::Version installed =
        ReadRegisteredAppVersion(scope, app.app_id, base::Version());
    // The invalid default stands for "no usable version", so an application without a readable
    // installed version keeps its registration as it is.
    if (!installed.IsValid()) {
      VLOG(2) << "Failed to lookup version for " << app.app_id
              << ". Not sending an overinstall ping.";
      continue;
    }
    // Any difference counts, not just a newer version: with 2.0 registered and 1.0 installed, 1.0
    // is what gets recorded and pinged.
    if (installed == app.version) {
      continue;
    }
    LOG(WARNING) << "App " << app.app_id
                 << " has a different version than what is installed. "
                    "Expected: "
                 << app.version.GetString()
                 << ", actually installed: " << installed.GetString()
                 << ". An install ping will be sent.";
    update_client::CrxComponent component;
    component.app_id = app.app_id;
    // The installed version, not the registered one: it is both written to persisted data and
    // reported in the ping. For 1.0 registered and 2.0 installed, this is 2.0.
    component.version = installed;
    component.requires_network_encryption = false;
    components.push_back(std::move(component));
  }
  return components;
}

}  // namespace

// The factory is run once per ping, so each ping gets a configurator from its own
// CreatePingConfigurator call.
HandleInconsistentAppsTask::HandleInconsistentAppsTask(
    base::SharedRef<Configurator> config,
    UpdaterScope scope)
    : HandleInconsistentAppsTask(
          std::move(config),
          scope,
          base::BindRepeating([] { return CreatePingConfigurator(); })) {}

HandleInconsistentAppsTask::HandleInconsistentAppsTask(
    base::SharedRef<Configurator> config,
    UpdaterScope scope,
    PingConfiguratorFactory ping_configurator_factory)
    : config_(std::move(config)),
      scope_(scope),
      ping_configurator_factory_(std::move(ping_configurator_factory)),
      task_runner_(
          base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())) {}

HandleInconsistentAppsTask::~HandleInconsistentAppsTask() = default;

// The bound reference lets a caller drop its own right after this call. Registration has to come
// before the version check, so that applications found in the registry are checked in the same
// run.
void HandleInconsistentAppsTask::Run(base::OnceClosure done) {
  FindUnregisteredApps(base::BindOnce(
      &HandleInconsistentAppsTask::PingOverinstalledApps,
      base::SharedRef<HandleInconsistentAppsTask>(this), std::move(done)));
}

// Reads the registry on the calling sequence and registers what is missing before the next step is
// posted.
void HandleInconsistentAppsTask::FindUnregisteredApps(base::OnceClosure next) {
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  ReadRegistrationsFromRegistry(
      scope_, [&persisted_data](const RegistrationRequest& found) {
        RegistrationRequest request = found;
        // Ids are compared as plain strings, so they are lowered first; otherwise an upper-case
        // registry entry would be registered beside its lower-case twin.
        request.app_id = base::ToLowerAscii(request.app_id);
        // Fetched again for each entry, so an application registered a moment ago is seen, and two
        // entries that differ only in case are registered once.
        const std::vector<std::string> registered = persisted_data->GetAppIds();
        if (request.app_id.empty() ||
            std::find(registered.begin(), registered.end(), request.app_id) !=
                registered.end()) {
          // An existing registration wins: nothing from the registry is merged into it.
          return;
        }
        VLOG(1) << "Registering app from legacy updater: " << request.app_id;
        persisted_data->RegisterApp(request);
      });
  // Posted rather than run directly, so the rest of the chain, and with it the caller's closure,
  // does not run inside Run.
  base::CurrentSequencedTaskRunner()->PostTask(Here("FindUnregisteredApps"),
                                               std::move(next));
}

// Takes a snapshot of the registrations, has it compared on the task runner, and gets the
// differences back on this sequence, where persisted data may be written.
void HandleInconsistentAppsTask::PingOverinstalledApps(base::OnceClosure done) {
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  std::vector<RegisteredVersion> registered;
  for (const std::string& app_id : persisted_data->GetAppIds()) {
    registered.push_back({app_id, persisted_data->GetProductVersion(app_id),
                          persisted_data->GetProductVersionKey(app_id),
                          persisted_data->GetProductVersionPath(app_id)});
  }
  task_runner_->PostTaskAndReplyWithResult(
      Here("PingOverinstalledApps"),
      base::BindOnce(&FindOverinstalledApps, scope_, std::move(registered)),
      base::BindOnce(&HandleInconsistentAppsTask::SendOverinstallPings,
                     base::SharedRef<HandleInconsistentAppsTask>(this),
                     std::move(done)));
}

// Handles one component per call and binds itself, with the rest of the list, as the continuation.
// A list of A, B, C is thus pinged as C, B, A, and a fourth call finds it empty and posts `done`.
void HandleInconsistentAppsTask::SendOverinstallPings(
    base::OnceClosure done,
    std::vector<update_client::CrxComponent> components) {
  if (components.empty()) {
    base::CurrentSequencedTaskRunner()->PostTask(Here("SendOverinstallPings"),
                                                 std::move(done));
    return;
  }
  // Taken off before the list is moved into the continuation below, which shortens the list each
  // time and so ends the chain.
  update_client::CrxComponent component = std::move(components.back());
  components.pop_back();
  // Recorded before the ping goes out and whatever its result, so the next run finds the versions
  // equal and does not ping again. It has to happen here, before the work moves to the other
  // sequence.
  config_->GetUpdaterPersistedData()->SetProductVersion(component.app_id,
                                                        component.version);
  // Each ping has an update client of its own, on the task's sequence; the
  // next ping starts from the calling sequence once this one is done.
  base::OnceClosure next =
      base::BindOnce(&HandleInconsistentAppsTask::SendOverinstallPings,
                     base::SharedRef<HandleInconsistentAppsTask>(this),
                     std::move(done), std::move(components));
  // The current runner is bound while still on the calling sequence, which is how the ping's
  // callback finds its way back.
  task_runner_->PostTask(
      Here("SendOverinstallPings"),
      base::BindOnce(
          [](PingConfiguratorFactory factory,
             base::SharedRef<base::SequenceTaskRunner> reply_runner,
             update_client::CrxComponent component, base::OnceClosure next) {
            base::SharedRef<update_client::UpdateClient> update_client =
                update_client::UpdateClientFactory(factory.Run());
            update_client::PingEventParams ping;
            ping.event_type = 2;  // install
            ping.result = 1;      // success
            // The callback holds a reference to the update client, which keeps it alive after this
            // task returns and until the ping has finished.
            update_client->SendPing(
                component, ping,
                base::BindOnce(
                    [](base::SharedRef<update_client::UpdateClient>,
                       base::SharedRef<base::SequenceTaskRunner> reply_runner,
                       base::OnceClosure next,
                       update_client::UpdateClientError error) {
                      // A failed ping is only logged; the chain goes on, so the remaining
                      // applications are still handled and `done` still runs.
                      if (error != update_client::UpdateClientError::kNone) {
                        VLOG(1) << "Failed to send overinstall ping: "
                                << static_cast<int>(error);
                      }
                      // The continuation writes persisted data, so it must run on the calling
                      // sequence and not on this one.
                      reply_runner->PostTask(Here("SendOverinstallPings"),
                                             std::move(next));
                    },
                    update_client, std::move(reply_runner), std::move(next)));
          },
          ping_configurator_factory_, base::CurrentSequencedTaskRunner(),
          std::move(component), std::move(next)));
}

}  // namespace updater
