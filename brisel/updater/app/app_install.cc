/*
 * Carries an installation through as a chain of callbacks on the main sequence, each holding a
 * reference to the mode. `FirstTaskRun` checks the user, the setup lock and the tag, then asks for
 * the active version; an older or unknown one leads through setup, activation, Hello and
 * registration, a current one skips them. Both ways meet in `SetBundledPrefs` and end in
 * `InstallApp`. Failures up to registration leave through `EndWith`, which also sends a ping;
 * later ends only close the window and shut down. Activation and the ping's preparation may block
 * and so run on pool sequences.
 */
#include "brisel/updater/app/app_install.h"

#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/bind_post_task.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/dpi_awareness.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/util/win_util.h"
#include "brisel/updater/win/setup/setup_win.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

// As the tag parser reads the attribute.
constexpr int kBundledPrefsJsonOptions = 52;
// Preferences nested deeper than this do not parse, and the run goes on as if the tag carried
// none.
constexpr size_t kBundledPrefsJsonMaxDepth = 200;

// The ACTIVATE pair around making this version the scope's active one at
// once, without qualification.
void Activate(UpdaterScope scope) {
  // Without the preferences nothing is activated, yet the run continues: the task has no result,
  // so `OnActivated` follows in either case.
  base::SharedRef<GlobalPrefs> global_prefs = CreateGlobalPrefs(scope);
  if (!global_prefs) {
    return;
  }
  ActivateEndEvent end = ActivateStartEvent().WriteStartAndCreateEnd();
  global_prefs->SetActiveVersion(kUpdaterVersion);
  global_prefs->SetSwapping(true);
  if (base::CommandLine::Current()->HasSwitch("eularequired")) {
    base::MakeSharedRef<PersistedData>(scope, global_prefs->GetPrefService(),
                                       nullptr)
        ->SetEulaRequired(true);
  }
  // Must come after the last change and before the end event. The reply that sends the run on to
  // the new server is posted only after this function returns, so the new version is on record by
  // then.
  PrefsCommitPendingWrites(global_prefs->GetPrefService());
  end.SetActivated(true).WriteAsync();
}

// Runs on a pool sequence and sees to it that `done` runs once: at once for exit code 0, otherwise
// when the ping is over. An exit code of 75050 is sent as event type 2, result 0, error code
// 75050.
void SendInstallErrorPing(
    int exit_code,
    base::RepeatingCallback<base::SharedRef<update_client::Configurator>()>
        ping_configurator,
    base::OnceClosure done) {
  if (exit_code == 0) {
    std::move(done).Run();
    return;
  }
  update_client::CrxComponent component;
  component.app_id = kUpdaterAppId;
  component.version = base::Version(kUpdaterVersion);
  component.requires_network_encryption = false;
  update_client::PingEventParams ping;
  ping.event_type = 2;
  ping.result = 0;
  ping.error_code = exit_code;
  base::SharedRef<update_client::UpdateClient> update_client =
      update_client::UpdateClientFactory(ping_configurator.Run());
  // The bound reference keeps the client alive until the ping is answered. The ping's own error is
  // dropped, so an unreachable server delays the end of the run but does not change its exit code.
  update_client->SendPing(
      component, ping,
      base::BindOnce(
          [](base::SharedRef<update_client::UpdateClient>,
             base::OnceClosure done,
             update_client::UpdateClientError) { std::move(done).Run(); },
          update_client, std::move(done)));
}

class AppInstall : public App {
 public:
  explicit AppInstall(AppInstallDependencies dependencies)
      : dependencies_(std::move(dependencies)),
        external_constants_(CreateExternalConstants()) {}

 private:
  // Private because the last reference deletes the object, and a callback still under way may hold
  // that one.
  ~AppInstall() override = default;

  // Returns 0 even when the lock was not obtained. A nonzero result would end `Run` before the
  // loop exists, with neither a message in the window nor a ping, so `FirstTaskRun` judges the
  // lock instead.
  int Initialize() override {
    controller_ = dependencies_.make_controller.Run();
    controller_->Initialize();
    setup_lock_ = TakeSetupLock(Scope());
    return 0;
  }

  void FirstTaskRun() override {
    // Tested ahead of the lock, so that a wrong user is reported as such even when the lock is
    // missing as well.
    if (WrongUserForScope(Scope())) {
      LOG(INFO) << "The current user is not compatible with the current "
                   "scope. "
                << (Scope() == UpdaterScope::kSystem
                        ? "Did you mean to run as admin/root?"
                        : "Did you mean to run as a non-admin/non-root user?");
      EndWith(kErrorWrongUser);
      return;
    }
    if (!setup_lock_) {
      LOG(INFO) << "Failed to acquire setup mutex; shutting down.";
      EndWith(kErrorFailedToLockSetupMutex);
      return;
    }
    const tagging::TagParsingResult tag = tagging::GetTagArgs();
    if (tag.error != tagging::ErrorCode::kSuccess) {
      EndWith(kErrorTagParsing);
      return;
    }
    // Only the tag's first application is installed; further ones are ignored. Without one, the
    // "app-id" switch names it and the display name stays empty. If that is missing too, the id is
    // empty and `InstallApp` ends the run with 0.
    if (tag.tag_args && !tag.tag_args->apps.empty()) {
      app_id_ = tag.tag_args->apps.front().app_id;
      app_name_ = tag.tag_args->apps.front().app_name;
    } else {
      app_id_ = base::CommandLine::Current()->GetSwitchValueUTF8("app-id");
    }
    ConnectToUpdateService();
    update_service_->GetVersion(base::BindOnce(
        &AppInstall::OnActiveVersion, base::SharedRef<AppInstall>(this)));
  }

  // Called twice in a run that replaces the updater: before `GetVersion`, and again in
  // `RegisterUpdater` for a client that reaches the newly activated version. The controller must
  // get the same client each time, as it installs the application through it.
  void ConnectToUpdateService() {
    update_service_ =
        dependencies_.clients.update_service.Run(Scope(), ServiceTimeout());
    controller_->SetUpdateService(update_service_);
  }

  // How long a server may stay silent in a call before the run gives up on
  // it. The test build's program tests shorten it with a switch; what
  // ships always waits the external constants' time.
  base::TimeDelta ServiceTimeout() const {
#if defined(BRISEL_TEST_SWITCHES)
    int milliseconds = 0;
    // A missing switch yields an empty text, which is no number; zero and negative values are
    // passed over too. In these cases the external constants decide.
    if (base::StringToInt(base::CommandLine::Current()->GetSwitchValueASCII(
                              "test-service-timeout-ms"),
                          &milliseconds) &&
        milliseconds > 0) {
      return base::Milliseconds(milliseconds);
    }
#endif
    return external_constants_->ServiceProxyTimeout();
  }

  // An invalid version stands for no usable updater, whether none is installed or the server did
  // not answer in time.
  void OnActiveVersion(const base::Version& active_version) {
    if (active_version.IsValid()) {
      VLOG(1) << "Active version: " << active_version.GetString();
      // An equal version needs no setup and a newer one is never replaced by this older one. With
      // 1.0 active and a newer version here, the test fails and setup runs.
      if (active_version >= base::Version(kUpdaterVersion)) {
        SetBundledPrefs();
        return;
      }
    }
    // Whether a version was active matters only for the log line in `InstallCandidateDone`.
    dependencies_.install_candidate.Run(
        Scope(), base::BindOnce(&AppInstall::InstallCandidateDone,
                                base::SharedRef<AppInstall>(this),
                                active_version.IsValid()));
  }

  void InstallCandidateDone(bool had_active_version, int result) {
    if (result != 0) {
      EndWith(result);
      return;
    }
    if (had_active_version) {
      LOG(INFO) << "Ferrow installer flow forcing immediate activation of "
                   "newer bundled updater version (skipping qualification): "
                << kUpdaterVersion;
    }
    // The old version's server must not be asked anything more.
    update_service_ = nullptr;
    // The controller and the helper can hold the client too, so each has to let go. From here
    // until `RegisterUpdater` connects again, `update_service_` is null and must not be called.
    controller_->SetUpdateService(nullptr);
    if (UpdaterHelper* helper = GetUpdaterHelper()) {
      helper->ReleaseUpdateService();
    }
    // `Activate` reads and writes preferences, which the main sequence forbids while the loop
    // runs. The reply comes back here only after the task has finished.
    base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())
        ->PostTaskAndReply(FROM_HERE, base::BindOnce(&Activate, Scope()),
                           base::BindOnce(&AppInstall::OnActivated,
                                          base::SharedRef<AppInstall>(this)));
  }

  // A new server that stalls or dies in Hello ends the wait at the time-out
  // as if it had answered: the registration that follows finds out whether
  // this version serves.
  void OnActivated() {
    WithServiceTimeout(
        dependencies_.clients.update_service_internal.Run(Scope()),
        ServiceTimeout())
        ->Hello(base::BindOnce(&AppInstall::RegisterUpdater,
                               base::SharedRef<AppInstall>(this)));
  }

  void RegisterUpdater() {
    ConnectToUpdateService();
    RegistrationRequest request;
    request.app_id = kUpdaterAppId;
    request.version = kUpdaterVersion;
    update_service_->RegisterApp(
        request, base::BindOnce(
                     [](base::SharedRef<AppInstall> app, int result) {
                       // Whatever the service's code, the run ends with the one registration
                       // error: a result of 1 becomes exit code 75003, and the 1 shows only in the
                       // log.
                       if (result != 0) {
                         VLOG(2) << "Updater registration failed: " << result;
                         app->EndWith(kErrorFailedToRegisterUpdater);
                         return;
                       }
                       app->SetBundledPrefs();
                     },
                     base::SharedRef<AppInstall>(this)));
  }

  // Reached with a connected service on both ways: from `OnActiveVersion` with the first client,
  // or after registration with the second. The preferences go out before the application is
  // installed, so that they are already in place for it.
  void SetBundledPrefs() {
    const tagging::TagParsingResult tag = tagging::GetTagArgs();
    std::optional<base::Value::Dict> prefs;
    if (tag.tag_args && tag.tag_args->prefs_json) {
      // Text that does not parse as a dictionary gives no value, the same as a tag without
      // preferences, and the installation starts directly.
      prefs = base::JsonReader::ReadDict(*tag.tag_args->prefs_json,
                                         kBundledPrefsJsonOptions,
                                         kBundledPrefsJsonMaxDepth);
    }
    // Logs a copy, because `base::Value` takes the dictionary over and the original is still to be
    // handed to the service.
    VLOG(1) << "Parsed bundled prefs: "
            << (prefs ? base::Value(prefs->Clone()).DebugString() : "none");
    if (!prefs) {
      InstallApp();
      return;
    }
    VLOG(1) << "Setting bundled prefs before getting version";
    update_service_->FerrowSetPrefs(
        base::Value(std::move(*prefs)),
        base::BindOnce(
            [](base::SharedRef<AppInstall> app, int result) {
              if (result != 0) {
                LOG(ERROR) << "FerrowSetPrefs failed: " << result;
                // No ping, but the window must end: the process joins the
                // user-interface thread before it exits.
                app->controller_->Exit(result);
                app->Shutdown(result);
                return;
              }
              app->InstallApp();
            },
            base::SharedRef<AppInstall>(this)));
  }

  void InstallApp() {
    // Nothing to install is a success: the updater itself is in place by now.
    if (app_id_.empty()) {
      controller_->Exit(0);
      Shutdown(0);
      return;
    }
    // The controller's result becomes the process's exit code. The window is told before
    // `Shutdown` ends the loop, and no ping is sent from here even if the installation failed.
    base::OnceCallback<void(int)> done = base::BindOnce(
        [](base::SharedRef<AppInstall> app, int exit_code) {
          app->controller_->Exit(exit_code);
          app->Shutdown(exit_code);
        },
        base::SharedRef<AppInstall>(this));
    // Only the presence of the switch counts here; its value is not read.
    if (base::CommandLine::Current()->HasSwitch("offlinedir")) {
      controller_->InstallAppOffline(app_id_, app_name_, std::move(done));
    } else {
      controller_->InstallApp(app_id_, app_name_, std::move(done));
    }
  }

  // An early end: the window shows the startup error and the update server
  // hears of it.
  void EndWith(int exit_code) {
    controller_->Exit(exit_code);
    // `Shutdown` waits for the ping, so the loop keeps running and the process does not exit with
    // the ping still under way.
    SendPing(exit_code, base::BindOnce(&App::Shutdown,
                                       base::SharedRef<App>(this), exit_code));
  }

  // The ping ends on a pool sequence, while `Shutdown` belongs on the main one.
  // `CurrentSequencedTaskRunner` is evaluated here, on the main sequence, and so brings the
  // callback back to it.
  void SendPing(int exit_code, base::OnceClosure callback) {
    base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())
        ->PostTask(FROM_HERE,
                   base::BindOnce(
                       &SendInstallErrorPing, exit_code,
                       dependencies_.ping_configurator,
                       base::BindPostTask(base::CurrentSequencedTaskRunner(),
                                          std::move(callback), FROM_HERE)));
  }

  const AppInstallDependencies dependencies_;
  const base::SharedRef<ExternalConstants> external_constants_;
  base::SharedRef<InstallController> controller_;
  // Held until the mode is destroyed, not just during setup, which keeps a second setup of this
  // scope out for the whole run.
  ScopedLock setup_lock_;
  std::string app_id_;
  std::string app_name_;
  // Null before the first connection and between setup and registration.
  base::SharedRef<UpdateService> update_service_;
};

}  // namespace

AppInstallDependencies::AppInstallDependencies() = default;
AppInstallDependencies::AppInstallDependencies(const AppInstallDependencies&) =
    default;
AppInstallDependencies& AppInstallDependencies::operator=(
    const AppInstallDependencies&) = default;
AppInstallDependencies::~AppInstallDependencies() = default;

// Nothing is created yet: the controller is made in `Initialize`, setup runs only for an older or
// unknown active version, and the configurator is built only when an error ping is sent.
AppInstallDependencies MakeAppInstallDependencies(bool is_silent,
                                                  ServiceClients clients) {
  AppInstallDependencies dependencies;
  dependencies.clients = std::move(clients);
  dependencies.make_controller = base::BindRepeating(
      [](bool is_silent) {
        return base::MakeSharedRef<InstallController>(is_silent);
      },
      is_silent);
  dependencies.install_candidate = base::BindRepeating(
      [](UpdaterScope scope, base::OnceCallback<void(int32_t)> callback) {
        InstallCandidate(scope, std::move(callback));
      });
  dependencies.ping_configurator =
      base::BindRepeating([]() -> base::SharedRef<update_client::Configurator> {
        return CreatePingConfigurator();
      });
  return dependencies;
}

base::SharedRef<App> MakeAppInstall(bool is_silent, ServiceClients clients) {
  return MakeAppInstall(
      is_silent, MakeAppInstallDependencies(is_silent, std::move(clients)));
}

base::SharedRef<App> MakeAppInstall(bool is_silent,
                                    AppInstallDependencies dependencies) {
  if (!is_silent) {
    // Has to happen before the process creates its first window, hence here and not in the
    // controller.
    base::win::EnableHighDpiSupport();
  }
  // Failures in this block are logged and do not stop the installation. The tag's error is not
  // looked at either; `FirstTaskRun` reads the tag again and ends the run for it.
  if (GetUpdaterScope() == UpdaterScope::kSystem) {
    if (base::CommandLine::Current()->HasSwitch("oem") &&
        !StoreOemInstallTime()) {
      LOG(ERROR) << "SetOemInstallState failed";
    }
    const tagging::TagParsingResult tag = tagging::GetTagArgs();
    if (tag.tag_args && !tag.tag_args->enrollment_token.empty() &&
        !StoreRunTimeEnrollmentToken(tag.tag_args->enrollment_token)) {
      LOG(ERROR) << "StoreRunTimeEnrollmentToken failed";
    }
  }
  return base::MakeSharedRef<AppInstall>(std::move(dependencies));
}

}  // namespace updater
