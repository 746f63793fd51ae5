/*
 * Rebuilds an updater installation while keeping its application registrations. The list to
 * restore is read from the global preferences first, because the uninstall that follows may remove
 * them. The preferences are then released, and a pool thread runs the uninstaller and the
 * installer one after the other. Back on the app's own sequence, each saved registration is sent
 * to the update service, and the app shuts down with 0 once every one has been answered. A failure
 * before that point ends the run with its own code.
 */
#include "brisel/updater/app/app_recover.h"

#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_util.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/win/setup/setup_errors.h"

namespace updater {
namespace {

constexpr int kErrorFailedAwaitingUninstall = 75005;
constexpr int kErrorFailedAwaitingInstall = 75006;

// Runs `command_line` and waits for it; none when it could not be started
// or waited for.
std::optional<int> RunAndWait(const base::CommandLine& command_line) {
  // An invalid process and a failed wait give the same empty result, which keeps them apart from
  // every real exit code, including the initial -1.
  base::Process process = base::LaunchProcessWithOptions(command_line, {});
  int exit_code = -1;
  if (!process.IsValid() || !process.WaitForExit(&exit_code)) {
    return std::nullopt;
  }
  return exit_code;
}

// Runs on the thread pool. It uses the running program itself as both uninstaller and installer,
// so a path that cannot be found ends the recovery before anything is removed.
int Reinstall(UpdaterScope scope) {
  base::FilePath executable;
  if (!base::PathRegistry::Get(base::ExecutableFile, &executable)) {
    LOG(ERROR) << "PathService failed.";
    return kErrorPathServiceFailed;
  }
  return ReinstallUpdater(scope, executable);
}

}  // namespace

// Blocks until both children have ended, so it must run where blocking is allowed. A child that
// ran gives its own exit code; one that could not be started or awaited gives 75005 for the
// uninstall or 75006 for the install.
int ReinstallUpdater(UpdaterScope scope, const base::FilePath& executable) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  base::CommandLine uninstall(executable);
  uninstall.AppendSwitch("uninstall");
  if (scope == UpdaterScope::kSystem) {
    uninstall.AppendSwitch("system");
  }
  const std::optional<int> uninstalled = RunAndWait(uninstall);
  if (!uninstalled) {
    LOG(INFO) << "Failed to wait for the uninstaller to exit.";
    return kErrorFailedAwaitingUninstall;
  }
  LOG(INFO) << "Uninstaller returned " << *uninstalled << ".";
  // Installing over a failed uninstall is not tried: an uninstaller that ends with 1 makes the
  // whole call return 1.
  if (*uninstalled != 0) {
    return *uninstalled;
  }

  base::CommandLine install(executable);
  install.AppendSwitch("install");
  install.AppendSwitch("silent");
  if (scope == UpdaterScope::kSystem) {
    install.AppendSwitch("system");
  }
  const std::optional<int> installed = RunAndWait(install);
  if (!installed) {
    LOG(INFO) << "Failed to wait for the installer to exit.";
    return kErrorFailedAwaitingInstall;
  }
  LOG(INFO) << "Installer returned " << *installed << ".";
  return *installed;
}

namespace {

// The switches are read once, at construction. A missing or malformed browser version gives an
// invalid base::Version, which RecoveryRegistrations checks for before using it on a registered
// application.
class AppRecover : public App {
 public:
  explicit AppRecover(ServiceClients clients)
      : clients_(std::move(clients)),
        browser_version_(base::CommandLine::Current()->GetSwitchValueASCII(
            "browser-version")),
        app_guid_(
            base::CommandLine::Current()->GetSwitchValueASCII("appguid")) {}

 private:
  ~AppRecover() override = default;

  // Null preferences are not an error here: FirstTaskRun checks for them and ends the run with a
  // code.
  int Initialize() override {
    global_prefs_ = CreateGlobalPrefs(Scope());
    return 0;
  }

  void FirstTaskRun() override {
    if (!global_prefs_) {
      LOG(INFO) << "Recovery task could not acquire global prefs.";
      // The version is asked for only to log it. The shutdown waits for the answer, and the bound
      // reference keeps the app alive until then.
      clients_.update_service.Run(Scope(), base::TimeDelta::Max())
          ->GetVersion(base::BindOnce(
              [](base::SharedRef<App> app, const base::Version& version) {
                LOG(INFO) << "GetVersion returned " << version.GetString();
                app->Shutdown(kErrorFailedToLockPrefsMutex);
              },
              base::SharedRef<App>(this)));
      return;
    }
    std::vector<RegistrationRequest> requests;
    {
      // The inner block drops this object, which was built on the preference service, before the
      // preferences themselves are released.
      const base::SharedRef<PersistedData> persisted_data =
          base::MakeSharedRef<PersistedData>(
              Scope(), global_prefs_->GetPrefService(), nullptr);
      requests =
          RecoveryRegistrations(*persisted_data, app_guid_, browser_version_);
    }
    // Released before anything is uninstalled: the children need the lock.
    global_prefs_ = nullptr;
    base::PostTaskAndReplyWithResultOnPool(
        base::Location("FirstTaskRun", __FILE__, __LINE__),
        base::TaskAttributes().MayBlock(), base::BindOnce(&Reinstall, Scope()),
        base::BindOnce(&AppRecover::OnReinstalled,
                       base::SharedRef<AppRecover>(this), std::move(requests)));
  }

  // Gets the code from Reinstall. Registration is tried only after 0, since otherwise there may be
  // no updater to register with.
  void OnReinstalled(std::vector<RegistrationRequest> requests, int result) {
    if (result != 0) {
      Shutdown(result);
      return;
    }
    base::SharedRef<UpdateService> service =
        clients_.update_service.Run(Scope(), base::TimeDelta::Max());
    // Shuts down after as many runs as there are requests. Each reply runs the barrier whatever
    // its result, so a failed registration is logged but does not change the exit code 0.
    base::RepeatingClosure barrier = MakeBarrierClosure(
        requests.size(),
        base::BindOnce(&App::Shutdown, base::SharedRef<App>(this), 0));
    for (const RegistrationRequest& request : requests) {
      service->RegisterApp(
          request, base::BindOnce(
                       [](std::string app_id, base::RepeatingClosure barrier,
                          int result) {
                         LOG(INFO) << "Registration for " << app_id
                                   << " result: " << result << ".";
                         barrier.Run();
                       },
                       request.app_id, barrier));
    }
  }

  const ServiceClients clients_;
  const base::Version browser_version_;
  const std::string app_guid_;
  base::SharedRef<GlobalPrefs> global_prefs_;
};

}  // namespace

base::SharedRef<App> MakeAppRecover(ServiceClients clients) {
  return base::MakeSharedRef<AppRecover>(std::move(clients));
}

// Keeps the order of GetAppIds and puts an added application last. With "1.0" registered for the
// named application, a browser version of "2.5" gives "2.5", while an invalid one keeps "1.0".
std::vector<RegistrationRequest> RecoveryRegistrations(
    PersistedData& persisted_data,
    const std::string& app_guid,
    const base::Version& browser_version) {
  std::vector<RegistrationRequest> requests;
  bool found = false;
  for (const std::string& app_id : persisted_data.GetAppIds()) {
    // The installer brings the updater itself back, so its entry is left out. Letter case is
    // ignored here, unlike in the comparison with `app_guid` below.
    if (base::ToLowerAscii(app_id) == base::ToLowerAscii(kUpdaterAppId)) {
      continue;
    }
    RegistrationRequest request;
    request.app_id = app_id;
    request.brand_code = persisted_data.GetBrandCode(app_id);
    request.brand_path = persisted_data.GetBrandPath(app_id);
    request.ap = persisted_data.GetAp(app_id);
    request.existence_checker_path =
        persisted_data.GetExistenceCheckerPath(app_id);
    // Compared exactly: an `app_guid` in another letter case counts as not registered and is
    // appended as a further entry.
    if (app_id == app_guid) {
      found = true;
    }
    request.version =
        app_id == app_guid && browser_version.IsValid()
            ? browser_version.GetString()
            : persisted_data.GetProductVersion(app_id).GetString();
    requests.push_back(std::move(request));
  }
  // Without an application named there is nothing to add.
  if (!found && !app_guid.empty()) {
    // Only the id and the version are known for this one, so brand code, brand path and the other
    // fields keep their defaults.
    RegistrationRequest request;
    request.app_id = app_guid;
    request.version = browser_version.GetString();
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace updater
