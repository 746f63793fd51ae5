/*
 * Decides at start which service this process offers, by comparing its own version with the active
 * one in the global preferences, and then runs until it is idle. Initialize stores the closure
 * that ModeCheck picks, and FirstTaskRun runs it; the closure either serves an interface or shuts
 * down with a code. Running tasks are counted, and a task still counts for a keep-alive time after
 * it ends, which holds off the idle shutdown. Uninitialize flushes telemetry and commits
 * preferences, starts any uninstall that is due, and drops the preferences and the configuration
 * last.
 */
#include "brisel/updater/app/app_server.h"

#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/enterprise_companion/ipc/companion_policy_fetcher.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/activity/activity.h"
#include "brisel/updater/app/update_service_impl.h"
#include "brisel/updater/app/update_service_internal_impl_qualifying.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/out_of_process/worker_factories.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/util/win_util.h"
#include "components/prefs/pref_service.h"

namespace updater {
namespace {

// The updater's own channel, which a qualifying version updates its
// qualification application on.
std::string ReadTargetChannel(const GlobalPrefs& global_prefs) {
  // The key is "targetchannel" followed directly by the updater's app id. A missing preference, a
  // missing key or a value that is not a string all lead to "stable".
  prefs::PrefService* pref_service = global_prefs.GetPrefService();
  if (pref_service->FindPreference("zel_policies")) {
    if (const std::string* channel =
            pref_service->GetDict("zel_policies")
                .FindString(std::string("targetchannel") + kUpdaterAppId)) {
      return *channel;
    }
  }
  return "stable";
}

}  // namespace

bool IsInternalService() {
  return base::CommandLine::Current()->GetSwitchValueASCII("service") ==
         "update-internal";
}

// A null `external_constants` is replaced by the default set. The lock wait and the user check are
// members that ModeCheck passes on when it opens the global preferences.
AppServer::AppServer(base::SharedRef<ExternalConstants> external_constants)
    : external_constants_(external_constants ? std::move(external_constants)
                                             : CreateExternalConstants()),
      global_prefs_wait_(kGlobalPrefsLockWait),
      incompatible_user_(
          [](UpdaterScope scope) { return WrongUserForScope(scope); }) {}

AppServer::~AppServer() = default;

// Returns a reference of its own, taken under the lock, so the caller's configuration stays alive
// even if SetConfig replaces or clears the member meanwhile.
base::SharedRef<Configurator> AppServer::config() const {
  base::AutoLock lock(config_lock_);
  return config_;
}

void AppServer::SetConfig(base::SharedRef<Configurator> config) {
  base::AutoLock lock(config_lock_);
  config_ = std::move(config);
}

// Returns 0 even when ModeCheck fails; the failure code travels in the stored closure and takes
// effect in FirstTaskRun.
int AppServer::Initialize() {
  first_task_ = ModeCheck();
  return 0;
}

void AppServer::FirstTaskRun() {
  CHECK(first_task_);
  std::move(first_task_).Run();
  // The task holds the server: the check runs unless Uninitialize stopped
  // the timer first.
  idle_timer_.Start(FROM_HERE, external_constants_->ServerFirstIdleCheckDelay(),
                    base::BindOnce(&AppServer::ShutdownIfIdle,
                                   base::SharedRef<AppServer>(this)));
}

// Lets ModeCheck return a failure in the same form as a service to run. The bound reference keeps
// the app alive until then.
base::OnceClosure AppServer::ShutdownTask(int exit_code) {
  return base::BindOnce(&App::Shutdown, base::SharedRef<App>(this), exit_code);
}

base::OnceClosure AppServer::ServeUpdateServiceTask(
    base::SharedRef<UpdateService> service) {
  return base::BindOnce(&AppServer::ServeUpdateService,
                        base::SharedRef<AppServer>(this), std::move(service));
}

base::OnceClosure AppServer::ServeInternalServiceTask(
    base::SharedRef<UpdateServiceInternal> service) {
  return base::BindOnce(&AppServer::ServeInternalService,
                        base::SharedRef<AppServer>(this), std::move(service));
}

// Picks the role from the two versions. With active 3.0, version 2.0 is outdated and only answers
// as inactive. With active 2.0, version 3.0 must qualify first and may swap itself in at a later
// start. With no active version, it swaps at once without qualifying. With equal versions and no
// swap pending, it goes straight to serving. Only an active version gets past the swap step.
base::OnceClosure AppServer::ModeCheck() {
  VLOG(2) << "ModeCheck";
  const UpdaterScope scope = Scope();
  const bool internal = IsInternalService();
  base::SharedRef<GlobalPrefs> global_prefs =
      CreateGlobalPrefsInternal(scope, incompatible_user_, global_prefs_wait_);
  if (!global_prefs) {
    return ShutdownTask(kErrorFailedToLockPrefsMutex);
  }
  const std::string target_channel = ReadTargetChannel(*global_prefs);

  const base::Version this_version(kUpdaterVersion);
  base::Version active_version(global_prefs->GetActiveVersion());
  // An unset or unreadable value becomes "0", which the qualification step below treats as nothing
  // to replace.
  if (!active_version.IsValid()) {
    active_version = base::Version("0");
  }
  VLOG(2) << "This version: " << this_version.GetString()
          << ", active version: " << active_version.GetString();

  if (this_version < active_version) {
    // Gives up the global preferences before serving or shutting down, so that the active version
    // does not have to wait for this process.
    global_prefs.reset();
    if (internal) {
      // Read in Uninitialize: an outdated version removes itself, but only after it has answered
      // its internal callers.
      uninstall_self_ = true;
      return ServeInternalServiceTask(
          base::MakeSharedRef<UpdateServiceInternalInactive>());
    }
    return ShutdownTask(static_cast<int>(UpdateService::Result::kInactive));
  }

  // A newer version may not replace a working one until its local preferences say it is qualified.
  // Once they do, control falls through to the swap.
  if (active_version != base::Version("0") && this_version > active_version) {
    base::SharedRef<LocalPrefs> local_prefs = CreateLocalPrefs(scope);
    if (!local_prefs || !local_prefs->GetQualified()) {
      global_prefs.reset();
      if (!internal) {
        return ShutdownTask(static_cast<int>(UpdateService::Result::kInactive));
      }
      if (!local_prefs) {
        // Nowhere to record a qualification: this start only replies, and
        // a later one qualifies.
        LOG(ERROR) << "The local preferences of version " << kUpdaterVersion
                   << " cannot be opened; not qualifying.";
        return ServeInternalServiceTask(
            base::MakeSharedRef<UpdateServiceInternalInactive>());
      }
      // The qualifying service works on the local preferences only, so Uninitialize commits those;
      // the global ones were released above.
      prefs_ = local_prefs;
      auto config = base::MakeSharedRef<Configurator>(
          local_prefs, external_constants_, scope,
          MakeCompanionPolicyFetcherFactory(), MakeWorkerFactories(scope));
      SetConfig(config);
      return ServeInternalServiceTask(
          base::MakeSharedRef<UpdateServiceInternalQualifying>(
              config, local_prefs, target_channel));
    }
  }

  // The swapping flag also sends an equal version through here. If 3.0 was interrupted while
  // replacing 2.0, a starting 2.0 finds the flag set, activates itself again and clears it.
  if (this_version > active_version || global_prefs->GetSwapping()) {
    ActivateEndEvent end_event = ActivateStartEvent().WriteStartAndCreateEnd();
    base::SharedRef<LocalPrefs> local_prefs = CreateLocalPrefs(scope);
    // Without the local preferences the swap could not finish: it fails
    // before writing anything.
    const bool swapped =
        local_prefs && SwapVersion(*global_prefs, *local_prefs);
    end_event.SetActivated(swapped);
    end_event.WriteAsync();
    if (!swapped) {
      FERROW_LOG(ERROR) << "Updater version swap failed. new version: "
                        << this_version.GetString()
                        << ", previous version: " << active_version.GetString();
      return ShutdownTask(kErrorFailedToSwap);
    }
    LOG(INFO) << "Updater version swap complete. new version: "
              << this_version.GetString()
              << ", previous version: " << active_version.GetString();
  }

  // This version is the active one now.
  EnsureComInterfaces(scope, internal);

  if (internal) {
    // The internal service does not keep the global preferences: the local reference to them ends
    // with this function.
    prefs_ = CreateLocalPrefs(scope);
    return ServeInternalServiceTask(
        base::MakeSharedRef<UpdateServiceInternalImpl>(
            update_service_client_factory_));
  }
  // Saved for LaunchUninstallIfUnused, which weighs the number of starts when no applications are
  // registered.
  server_starts_ = global_prefs->CountServerStarts();
  // Held until Uninitialize, and with it the scope's global-preferences
  // lock: one active update service per scope.
  prefs_ = global_prefs;
  // Archives are decoded and patches applied in worker children of this
  // version, never in the server itself; cloud policy is refreshed
  // through the enterprise companion.
  auto config = base::MakeSharedRef<Configurator>(
      global_prefs, external_constants_, scope,
      MakeCompanionPolicyFetcherFactory(), MakeWorkerFactories(scope));
  SetConfig(config);
  return ServeUpdateServiceTask(UpdateServiceImpl::Create(scope, config));
}

// The order lets an interrupted swap be repeated. The flag is written out before any change and
// cleared together with the new active version, and the qualification is dropped last. A failure
// on the way returns with the flag still set and the version still qualified, so the next start
// can try again.
bool AppServer::SwapVersion(GlobalPrefs& global_prefs,
                            LocalPrefs& local_prefs) {
  global_prefs.SetSwapping(true);
  PrefsCommitPendingWrites(global_prefs.GetPrefService());

  // Takes over registrations from the registry once. The mark is set only after the whole read has
  // succeeded, so a failed read is repeated at the next swap.
  if (!global_prefs.GetMigratedLegacyUpdaters()) {
    ActivityDataService activity(Scope());
    auto persisted_data = base::MakeSharedRef<PersistedData>(
        Scope(), global_prefs.GetPrefService(), &activity);
    if (!ReadRegistrationsFromRegistry(
            Scope(), [&persisted_data](const RegistrationRequest& request) {
              persisted_data->RegisterApp(request);
            })) {
      return false;
    }
    global_prefs.SetMigratedLegacyUpdaters();
  }

  if (!ActivateVersion()) {
    return false;
  }

  // Recorded only after ActivateVersion has succeeded, so the preferences do not name a version
  // whose activation failed.
  global_prefs.SetActiveVersion(kUpdaterVersion);
  global_prefs.SetSwapping(false);
  PrefsCommitPendingWrites(global_prefs.GetPrefService());

  local_prefs.SetQualified(false);
  PrefsCommitPendingWrites(local_prefs.GetPrefService());
  return true;
}

// Each call needs one matching TaskCompleted, or the count never returns to 0 and the server does
// not shut down as idle.
void AppServer::TaskStarted() {
  ++tasks_running_;
  VLOG(2) << "TaskStarted. Count: " << tasks_running_;
}

// Leaves the count unchanged until the keep-alive time has passed, so a client that calls again
// soon finds the server still running. The posted task holds a reference to the server.
void AppServer::TaskCompleted() {
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(&AppServer::CompleteTaskAfterKeepAlive,
                     base::SharedRef<AppServer>(this)),
      external_constants_->ServerKeepAliveTime());
}

void AppServer::CompleteTaskAfterKeepAlive() {
  --tasks_running_;
  VLOG(2) << "TaskCompleted. Count: " << tasks_running_;
  LogTaskCompleted();
  // A task started during the delay keeps the count above 0, so its own completion makes this
  // decision later.
  if (tasks_running_ == 0 && ShouldShutdownWhenIdle()) {
    Shutdown(0);
  }
}

// Runs once, from the timer set in FirstTaskRun, for a server that nobody called. If tasks are
// counted at that moment it does nothing, and CompleteTaskAfterKeepAlive takes over the shutdown.
void AppServer::ShutdownIfIdle() {
  if (tasks_running_ == 0) {
    VLOG(2) << "Server is idle.";
    Shutdown(kErrorIdle);
  }
}

// The order matters: the telemetry logger and the uninstall check both need the configuration, so
// it is cleared at the very end.
void AppServer::Uninitialize() {
  const base::SharedRef<Configurator> config = this->config();
  if (config) {
    if (base::SharedRef<UpdaterTelemetryLogger> logger =
            config->GetEventLogger()) {
      // Waits in a nested loop until Flush runs the quit closure, so pending events are handed on
      // before the process ends.
      base::RunLoop loop;
      logger->Flush(loop.MakeQuitCallback());
      loop.Run(FROM_HERE);
    }
  }
  // A check still pending would call Shutdown again and holds a reference to the server.
  idle_timer_.Stop();
  if (prefs_) {
    // Committed before the uninstall step, so that a process started there finds the current state
    // on disk.
    PrefsCommitPendingWrites(prefs_->GetPrefService());
  }
  if (uninstall_self_) {
    VLOG(1) << "Uninstalling version " << kUpdaterVersion;
    UninstallSelf();
  } else {
    LaunchUninstallIfUnused();
  }
  // Ends the hold on the preferences; for the active update service this also lets go of the
  // scope's lock.
  prefs_.reset();
  SetConfig(nullptr);
}

// Only a process that got as far as serving updates goes on: the internal service returns first,
// and a start that ended in an error has no configuration.
void AppServer::LaunchUninstallIfUnused() {
  if (IsInternalService()) {
    return;
  }
  const base::SharedRef<Configurator> config = this->config();
  if (!config) {
    return;
  }
  const base::SharedRef<PersistedData> persisted_data =
      config->GetUpdaterPersistedData();
  // Decides from the registered ids, the number of server starts and whether there were ever
  // applications.
  if (!ShouldUninstall(persisted_data->GetAppIds(), server_starts_,
                       persisted_data->GetHadApps())) {
    return;
  }
  const std::optional<base::FilePath> executable =
      GetUpdaterExecutablePath(Scope());
  if (!executable) {
    return;
  }
  base::CommandLine command_line(*executable);
  command_line.AppendSwitch("uninstall-if-unused");
  if (Scope() == UpdaterScope::kSystem) {
    command_line.AppendSwitch("system");
  }
  VLOG(2) << "Launching uninstall command: " << command_line.ToString();
  // The child is not waited for, and a failed launch is only logged, so shutting down goes on
  // either way.
  if (!base::LaunchProcessWithOptions(command_line,
                                      base::ProcessLaunchOptions())
           .IsValid()) {
    VLOG(2) << "Invalid process launching command: " << command_line.ToString();
  }
}

}  // namespace updater
