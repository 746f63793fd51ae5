// The server mode: decides by version which service this process may serve
// (the scope's update service, or this version's active, qualifying or
// inactive internal service), swaps a qualified version in as the active
// one, counts the tasks it runs and ends itself when idle. What touches
// COM, the registry or the Windows service is the platform host's.
#ifndef BRISEL_UPDATER_APP_APP_SERVER_H_
#define BRISEL_UPDATER_APP_APP_SERVER_H_

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/update_service_internal_impl.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class Configurator;
class ExternalConstants;

// The exit codes of the mode check.
inline constexpr int kErrorFailedToLockPrefsMutex = 75001;
inline constexpr int kErrorFailedToSwap = 75002;
// The idle check found nothing running.
inline constexpr int kErrorIdle = 75045;

// Whether `service` on the command line asks for this version's internal
// service: exactly "update-internal".
bool IsInternalService();

class AppServer : public App {
 public:
  // The server's configurator, which the COM classes read from their own
  // threads; none before the mode check chose a role that has one.
  base::SharedRef<Configurator> config() const;

  // Bracket every task of the server (the host calls them on the main
  // sequence); the count drops a keep-alive time after each task ends.
  void TaskStarted();
  void TaskCompleted();

 protected:
  explicit AppServer(base::SharedRef<ExternalConstants> external_constants);
  ~AppServer() override;

  // App:
  int Initialize() override;
  void Uninitialize() override;
  void FirstTaskRun() override;

  // The platform host's part.
  virtual void ServeUpdateService(base::SharedRef<UpdateService> service) = 0;
  virtual void ServeInternalService(
      base::SharedRef<UpdateServiceInternal> service) = 0;
  virtual bool ActivateVersion() = 0;
  virtual bool EnsureComInterfaces(UpdaterScope scope, bool internal) = 0;
  virtual void UninstallSelf() = 0;
  virtual bool ShouldShutdownWhenIdle() = 0;
  virtual void LogTaskCompleted() = 0;

  const base::SharedRef<ExternalConstants>& external_constants() const {
    return external_constants_;
  }

  // How long the mode check waits for the scope's global-preferences lock,
  // and whom it refuses the scope.
  void set_global_prefs_wait(base::TimeDelta wait) {
    global_prefs_wait_ = wait;
  }
  void set_incompatible_user_test(IncompatibleUserTest test) {
    incompatible_user_ = std::move(test);
  }
  // The client the active internal service reaches the update service with.
  void set_update_service_client_factory(UpdateServiceClientFactory factory) {
    update_service_client_factory_ = std::move(factory);
  }

 private:
  base::OnceClosure ModeCheck();
  bool SwapVersion(GlobalPrefs& global_prefs, LocalPrefs& local_prefs);
  void ShutdownIfIdle();
  void CompleteTaskAfterKeepAlive();
  void LaunchUninstallIfUnused();
  void SetConfig(base::SharedRef<Configurator> config);

  base::OnceClosure ShutdownTask(int exit_code);
  base::OnceClosure ServeUpdateServiceTask(
      base::SharedRef<UpdateService> service);
  base::OnceClosure ServeInternalServiceTask(
      base::SharedRef<UpdateServiceInternal> service);

  const base::SharedRef<ExternalConstants> external_constants_;
  base::OnceClosure first_task_;
  base::SharedRef<UpdaterPrefs> prefs_;
  mutable base::Lock config_lock_;
  base::SharedRef<Configurator> config_;
  base::OneShotTimer idle_timer_;
  bool uninstall_self_ = false;
  int server_starts_ = 0;
  int tasks_running_ = 0;
  base::TimeDelta global_prefs_wait_;
  IncompatibleUserTest incompatible_user_;
  UpdateServiceClientFactory update_service_client_factory_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_SERVER_H_
