// Serves the scope's update service and the maker's service on their named
// mojo servers. In the system scope every caller gets the restricted
// interface, which refuses what only an administrator's process may ask
// (registering, installing, running an installer, cancelling installs,
// setting preferences, sending log messages); in the user scope the pipe admits
// only the owner, administrators and local system, and they get the full
// interface.
#ifndef BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_STUB_H_
#define BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_STUB_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/app/server/named_receiver_server.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The error integer replies of refused calls carry.
inline constexpr int32_t kErrorPermissionDenied = 75004;

// Declared ahead because the restricted stub's constructor takes a pointer to it, while the full
// stub in turn owns restricted ones. Converting that pointer to the base type kept in `owner_`
// needs the complete class, so the constructor's body has to come after the definition below.
class UpdateServiceStub;

// The restricted interface: forwards to the full one what any
// authenticated user may ask, and refuses the rest without reaching the
// service.
class UntrustedUpdateServiceStub : public mojom::UpdateService,
                                   public ferrow::mojom::FerrowUpdateService {
 public:
  // The same type in both interfaces.
  using ResultCallback = mojom::UpdateService::ResultCallback;

  // Keeps `owner` as a raw pointer and takes no share in it, so the owner has to outlive this
  // object. UpdateServiceStub sees to that by holding its restricted stubs in unique_ptr members.
  explicit UntrustedUpdateServiceStub(UpdateServiceStub* owner);

  // mojom::UpdateService:
  void GetVersion(TextCallback callback) override;
  void FetchPolicies(int reason, ResultCallback callback) override;
  // Refused: the reply is kErrorPermissionDenied and the request is dropped, so a later
  // GetAppStates does not list the app.
  void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                   ResultCallback callback) override;
  void GetAppStates(AppStatesCallback callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void UpdateAll(ObserverCallback callback) override;
  // Forwarded, but without the priority the caller claimed: a request sent with priority 1 reaches
  // the service with 2, because nothing here vouches for who is asking. That holds for a
  // check-only request too.
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              updater::UpdateService::Priority priority,
              updater::UpdateService::PolicySameVersionUpdate policy,
              bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override;
  // Refused through the observer instead of an integer reply: it gets no state change, only a
  // completion with result 11, so the caller still learns that the call has ended.
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               updater::UpdateService::Priority priority,
               const std::optional<std::string>& language,
               ObserverCallback callback) override;
  // There is no callback to refuse through, so the call is dropped silently and the caller cannot
  // tell this from a cancel that was carried out.
  void CancelInstalls(const std::string& app_id) override;
  // Refused in the same way as Install: no state change, then completion with result 11.
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::optional<std::string>& language,
                    ObserverCallback callback) override;
  void CheckForUpdate(const std::string& app_id,
                      updater::UpdateService::Priority priority,
                      updater::UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override;
  void GetUpdaterState(UpdaterStateCallback callback) override;
  void GetPoliciesJson(TextCallback callback) override;

  // ferrow::mojom::FerrowUpdateService:
  void SetPrefs(
      base::Value::Dict prefs,
      ferrow::mojom::FerrowUpdateService::ResultCallback callback) override;
  // Answered with kErrorPermissionDenied like SetPrefs. Neither could be forwarded through
  // `owner_`, whose type has no maker methods.
  void SendLogMessages(
      base::Value::List messages,
      ferrow::mojom::FerrowUpdateService::ResultCallback callback) override;

 private:
  // It forwards no maker call.
  mojom::UpdateService* const owner_;
};

// The full interface, which hands each call to the service and counts it as one server task. Calls
// let through by a restricted stub pass through here as well and are counted the same way: sixteen
// different calls make 16 tasks in the user scope, and 10 in the system scope, where six of them
// are refused.
class UpdateServiceStub : public mojom::UpdateService,
                          public ferrow::mojom::FerrowUpdateService {
 public:
  using ResultCallback = mojom::UpdateService::ResultCallback;

  // Listens from construction on: the update server, then the maker's.
  UpdateServiceStub(base::SharedRef<updater::UpdateService> service,
                    UpdaterScope scope,
                    base::RepeatingClosure task_start,
                    base::RepeatingClosure task_end);
  // An UntrustedUpdateServiceStub holds the raw address of its owner, so this object must stay
  // where it was built. Deleting the copy operations rules out moves as well.
  UpdateServiceStub(const UpdateServiceStub&) = delete;
  UpdateServiceStub& operator=(const UpdateServiceStub&) = delete;
  ~UpdateServiceStub() override;

  // mojom::UpdateService:
  void GetVersion(TextCallback callback) override;
  void FetchPolicies(int reason, ResultCallback callback) override;
  void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                   ResultCallback callback) override;
  void GetAppStates(AppStatesCallback callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void UpdateAll(ObserverCallback callback) override;
  // With `check_only` set, the service's CheckForUpdate is called in place of its Update, and
  // `install_data_index` is dropped because CheckForUpdate has no parameter for it. A missing
  // language is passed on as "".
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              updater::UpdateService::Priority priority,
              updater::UpdateService::PolicySameVersionUpdate policy,
              bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override;
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               updater::UpdateService::Priority priority,
               const std::optional<std::string>& language,
               ObserverCallback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::optional<std::string>& language,
                    ObserverCallback callback) override;
  void CheckForUpdate(const std::string& app_id,
                      updater::UpdateService::Priority priority,
                      updater::UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override;
  void GetUpdaterState(UpdaterStateCallback callback) override;
  void GetPoliciesJson(TextCallback callback) override;

  // ferrow::mojom::FerrowUpdateService:
  void SetPrefs(
      base::Value::Dict prefs,
      ferrow::mojom::FerrowUpdateService::ResultCallback callback) override;
  void SendLogMessages(
      base::Value::List messages,
      ferrow::mojom::FerrowUpdateService::ResultCallback callback) override;

  // Lets tests wait for the pipe to be created and read the number of connected clients. The
  // reference is good only as long as the stub lives.
  NamedReceiverServer<mojom::UpdateService>& update_server() {
    return *update_server_;
  }
  NamedReceiverServer<ferrow::mojom::FerrowUpdateService>& maker_server() {
    return *maker_server_;
  }

 private:
  // Declared before its server, so it is built first and destroyed after it, since members are
  // destroyed in reverse order. The maker's pair below follows the same rule.
  std::unique_ptr<UntrustedUpdateServiceStub> restricted_service_;
  std::unique_ptr<NamedReceiverServer<mojom::UpdateService>> update_server_;
  std::unique_ptr<UntrustedUpdateServiceStub> restricted_maker_service_;
  std::unique_ptr<NamedReceiverServer<ferrow::mojom::FerrowUpdateService>>
      maker_server_;
  base::SharedRef<updater::UpdateService> service_;
  // Run once for each forwarded call and matched by one run of `task_end_`; refused calls run
  // neither.
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_STUB_H_
