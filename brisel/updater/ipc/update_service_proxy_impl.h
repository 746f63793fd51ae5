// The transport beneath the retrying update-service proxy: every operation
// of the update service as another process's server answers it, each reply
// either the operation's value or the transport's error. Implemented over
// COM and over mojo.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_IMPL_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_IMPL_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"

namespace updater {

// Called on a sequence with a current runner; every reply and state reaches
// that sequence.
class UpdateServiceProxyImpl
    : public base::ThreadSafeRefCounted<UpdateServiceProxyImpl> {
 public:
  template <typename T>
  using Reply = base::OnceCallback<void(RpcResult<T>)>;
  using Result = UpdateService::Result;
  using Priority = UpdateService::Priority;
  using PolicySameVersionUpdate = UpdateService::PolicySameVersionUpdate;
  using StateChangeCallback = UpdateService::StateChangeCallback;

  UpdateServiceProxyImpl() = default;
  UpdateServiceProxyImpl(const UpdateServiceProxyImpl&) = delete;
  UpdateServiceProxyImpl& operator=(const UpdateServiceProxyImpl&) = delete;

  // In slot order.
  virtual void GetVersion(Reply<base::Version> callback) = 0;
  virtual void FetchPolicies(int reason, Reply<int> callback) = 0;
  virtual void RegisterApp(const RegistrationRequest& request,
                           Reply<int> callback) = 0;
  virtual void GetAppStates(Reply<std::vector<AppState>> callback) = 0;
  virtual void RunPeriodicTasks(Reply<int> callback) = 0;
  virtual void CheckForUpdate(
      const std::string& app_id,
      Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language,
      StateChangeCallback state_update,
      Reply<Result> callback) = 0;
  virtual void Update(const std::string& app_id,
                      const std::string& install_data_index,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Reply<Result> callback) = 0;
  virtual void UpdateAll(StateChangeCallback state_update,
                         Reply<Result> callback) = 0;
  virtual void Install(const RegistrationRequest& registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index,
                       Priority priority,
                       const std::string& language,
                       StateChangeCallback state_update,
                       Reply<Result> callback) = 0;
  // No reply.
  virtual void CancelInstalls(const std::string& app_id) = 0;
  virtual void RunInstaller(const std::string& app_id,
                            const base::FilePath& installer_path,
                            const std::string& install_args,
                            const std::string& install_data,
                            const std::string& install_settings,
                            const std::string& language,
                            StateChangeCallback state_update,
                            Reply<Result> callback) = 0;
  virtual void GetUpdaterState(Reply<UpdaterState> callback) = 0;
  virtual void GetPoliciesJson(Reply<std::string> callback) = 0;
  virtual void FerrowSetPrefs(base::Value::Dict prefs, Reply<int> callback) = 0;
  // `delivered`, when set, runs on the caller's sequence as parts of the
  // list reach the server, with the number of leading entries each part
  // stands for and the server's answer to it, so that a call that fails
  // part way can be issued again with only the rest. A transport that sends
  // the list whole does not run it.
  using DeliveredCallback =
      base::RepeatingCallback<void(size_t entries, int result)>;
  virtual void FerrowSendLogMessages(base::Value::List messages,
                                     DeliveredCallback delivered,
                                     Reply<int> callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateServiceProxyImpl>;
  virtual ~UpdateServiceProxyImpl() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_IMPL_H_
