#include "brisel/updater/app/app_uninstall.h"

#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/enterprise_companion/installer_paths_win.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/win/setup/uninstall.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

constexpr base::TimeDelta kVanishPollInterval = base::Milliseconds(100);
constexpr base::TimeDelta kVanishWait = base::Seconds(20);

// Polls until `gone` answers true or the wait has passed; answers the last
// reading.
bool WaitUntil(const base::RepeatingCallback<bool()>& gone) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + kVanishWait;
  while (!gone.Run()) {
    if (base::TimeTicks::Now() >= deadline) {
      return false;
    }
    base::PlatformThread::Sleep(kVanishPollInterval);
  }
  return true;
}

int UninstallAll(UpdaterScope scope, const CompanionLocator& find_companion) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  // Nothing goes, not the companion nor other versions, when this version
  // could not finish the removal.
  if (const int32_t missing = CheckUninstallPrerequisites(scope)) {
    return missing;
  }
  const int companion = scope == UpdaterScope::kSystem
                            ? UninstallEnterpriseCompanionApp(find_companion)
                            : 0;
  const int others = UninstallOtherVersions(scope);
  const int updater = UninstallUpdater(scope);
  return updater ? updater : others ? others : companion;
}

class AppUninstall : public App {
 public:
  explicit AppUninstall(base::SharedRef<ExternalConstants> external_constants)
      : external_constants_(std::move(external_constants)) {}

 private:
  ~AppUninstall() override = default;

  int Initialize() override {
    setup_lock_ = TakeSetupLock(Scope());
    global_prefs_ = CreateGlobalPrefs(Scope());
    if (global_prefs_) {
      configurator_ = base::MakeSharedRef<Configurator>(
          global_prefs_, external_constants_, Scope());
    }
    return 0;
  }

  // The server-start count of a run that keeps the updater must survive
  // the process, which ends without tidying up.
  void Uninitialize() override {
    if (global_prefs_) {
      PrefsCommitPendingWrites(global_prefs_->GetPrefService());
    }
  }

  void FirstTaskRun() override {
    if (const int refused = RefuseSetupMode(Scope(), setup_lock_)) {
      Shutdown(refused);
      return;
    }
    if (!global_prefs_) {
      LOG(INFO) << "Failed to acquire global prefs; shutting down.";
      Shutdown(kErrorFailedToLockPrefsMutex);
      return;
    }
    const base::CommandLine& command_line = *base::CommandLine::Current();
    if (command_line.HasSwitch("uninstall")) {
      Uninstall(UninstallReason::kUninstalled);
      return;
    }
    const base::SharedRef<PersistedData> persisted_data =
        configurator_->GetUpdaterPersistedData();
    const bool had_apps = persisted_data->GetHadApps();
    const int server_starts = global_prefs_->CountServerStarts();
    const bool should_uninstall =
        ShouldUninstall(persisted_data->GetAppIds(), server_starts, had_apps);
    VLOG(1) << "ShouldUninstall returned: " << should_uninstall;
    if (should_uninstall) {
      Uninstall(had_apps ? UninstallReason::kNoAppsRemain
                         : UninstallReason::kNeverHadApps);
      return;
    }
    base::CurrentSequencedTaskRunner()->PostTask(
        base::Location("FirstTaskRun", __FILE__, __LINE__),
        base::BindOnce(&App::Shutdown, base::SharedRef<App>(this), 0));
  }

  void Uninstall(UninstallReason reason) {
    const base::SharedRef<PersistedData> persisted_data =
        configurator_->GetUpdaterPersistedData();
    update_client::CrxComponent component;
    component.app_id = kUpdaterAppId;
    component.ap = persisted_data->GetAp(kUpdaterAppId);
    component.brand = persisted_data->GetBrandCode(kUpdaterAppId);
    component.version = persisted_data->GetProductVersion(kUpdaterAppId);
    if (!component.version.IsValid()) {
      component.version = base::Version(kUpdaterVersion);
    }

    UninstallStartEvent start;
    start.SetAppId(kUpdaterAppId)
        .SetVersion(component.version.GetString())
        .SetReason(reason);
    base::OnceCallback<void(int)> completion = base::BindOnce(
        [](base::SharedRef<App> app, UninstallEndEvent end, int result) {
          if (result != 0) {
            end.AddError({.category = 0, .code = result, .extracode1 = 0});
          }
          end.WriteAsync();
          app->Shutdown(result);
        },
        base::SharedRef<App>(this), start.WriteStartAndCreateEnd());

    if (persisted_data->GetEulaRequired()) {
      UninstallInThreadPool(Scope(), std::move(completion));
      return;
    }
    // The ping goes after the removal, with its result: sent before, it
    // reported success for an uninstall that then failed.
    UninstallInThreadPool(
        Scope(),
        base::BindOnce(&AppUninstall::SendUninstallPing,
                       base::SharedRef<AppUninstall>(this),
                       std::move(component), reason, std::move(completion)));
  }

  void SendUninstallPing(update_client::CrxComponent component,
                         UninstallReason reason,
                         base::OnceCallback<void(int)> completion,
                         int result) {
    update_client::PingEventParams ping;
    ping.event_type = 4;
    ping.result = result == 0 ? 1 : 0;
    ping.error_code = result;
    ping.extra_code1 = static_cast<int32_t>(reason);
    base::SharedRef<update_client::UpdateClient> update_client =
        update_client::UpdateClientFactory(configurator_);
    update_client->SendPing(
        component, ping,
        base::BindOnce(
            [](base::SharedRef<update_client::UpdateClient>,
               base::OnceCallback<void(int)> completion, int result,
               update_client::UpdateClientError error) {
              if (error != update_client::UpdateClientError::kNone) {
                VLOG(1) << "Uninstall ping failed: " << static_cast<int>(error);
              }
              std::move(completion).Run(result);
            },
            update_client, std::move(completion), result));
  }

  const base::SharedRef<ExternalConstants> external_constants_;
  ScopedLock setup_lock_;
  base::SharedRef<GlobalPrefs> global_prefs_;
  base::SharedRef<Configurator> configurator_;
};

}  // namespace

base::SharedRef<App> MakeAppUninstall() {
  return MakeAppUninstall(CreateExternalConstants());
}

base::SharedRef<App> MakeAppUninstall(
    base::SharedRef<ExternalConstants> external_constants) {
  return base::MakeSharedRef<AppUninstall>(std::move(external_constants));
}

int UninstallOtherVersions(UpdaterScope scope) {
  bool failed = false;
  for (const base::FilePath& executable : GetVersionExecutablePaths(scope)) {
    if (!base::PathExists(executable)) {
      VLOG(1) << "UninstallOtherVersions"
              << ": Other version updater missing main binary. Deleting "
                 "orphaned directory: "
              << executable.DirName();
      base::DeletePathRecursively(executable.DirName());
      continue;
    }
    const base::CommandLine command_line =
        MakeUninstallSelfCommandLine(scope, executable);
    std::string output;
    int exit_code = -1;
    if (!base::GetAppOutputWithExitCode(command_line, &output, &exit_code)) {
      VLOG(1) << "Failed to run the command to uninstall other versions.";
      failed = true;
      continue;
    }
    VLOG(1) << "UninstallOtherVersions"
            << ": Ran: "
            << base::ConvertWideToUTF8(command_line.ArgumentsToString()) << ": "
            << output << ": " << exit_code;
    if (exit_code != 0) {
      failed = true;
      continue;
    }
    WaitUntil(base::BindRepeating(
        [](const base::FilePath& path) { return !base::PathExists(path); },
        executable));
  }
  return failed ? kErrorFailedToUninstallOtherVersion : 0;
}

int UninstallEnterpriseCompanionApp(const CompanionLocator& find_companion) {
  const std::optional<base::FilePath> companion = find_companion.Run();
  if (!companion) {
    VLOG(1) << "UninstallEnterpriseCompanionApp"
            << ": Could not locate an enterprise companion app installation.";
    return 0;
  }
  base::CommandLine command_line(*companion);
  command_line.AppendSwitch("uninstall");
  std::string output;
  int exit_code = -1;
  if (!base::GetAppOutputWithExitCode(command_line, &output, &exit_code)) {
    return kErrorFailedToUninstallCompanionApp;
  }
  VLOG(1) << "UninstallEnterpriseCompanionApp"
          << ": Ran: "
          << base::ConvertWideToUTF8(command_line.ArgumentsToString()) << ": "
          << output << ": " << exit_code;
  const bool gone = WaitUntil(base::BindRepeating(
      [](const CompanionLocator& find) { return !find.Run(); },
      find_companion));
  VLOG(1) << "UninstallEnterpriseCompanionApp"
          << ": !enterprise_companion::FindExistingInstall(): " << gone;
  return exit_code == 0 ? 0 : kErrorFailedToUninstallCompanionApp;
}

void UninstallInThreadPool(UpdaterScope scope,
                           base::OnceCallback<void(int)> completion) {
  UninstallInThreadPool(
      scope, base::BindRepeating(&enterprise_companion::FindExistingInstall),
      std::move(completion));
}

void UninstallInThreadPool(UpdaterScope scope,
                           CompanionLocator find_companion,
                           base::OnceCallback<void(int)> completion) {
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("UninstallInThreadPool", __FILE__, __LINE__),
      base::TaskAttributes().MayBlock().WithPriority(
          base::TaskPriority::kUserBlocking),
      base::BindOnce(&UninstallAll, scope, std::move(find_companion)),
      std::move(completion));
}

}  // namespace updater
