// The mojo clients of the update service of a scope (with the maker service
// beside it on a second link) and of this version's internal service. Each
// link connects on its first call: requests wait in a fresh pipe while the
// dialer finds the server, then flow once that pipe is fused with the
// server's. Every call the transport drops answers kErrorIpcDisconnect; the
// clients never retry themselves.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_MOJO_IMPL_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_MOJO_IMPL_H_

#include <unknwn.h>
#include <windows.h>
#include <wrl/client.h>

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/weak_ref.h"
#include "base/time/time.h"
#include "brisel/updater/ipc/update_service_internal_proxy.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/ipc/update_service_proxy_impl.h"
#include "brisel/updater/updater_scope.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {

// How long a dial of each link may take.
inline constexpr base::TimeDelta kUpdateServiceDialTimeout = base::Seconds(180);
inline constexpr base::TimeDelta kInternalServiceDialTimeout =
    base::Seconds(600);

// Used on the sequence of its first call, where its replies run.
class UpdateServiceProxyMojoImpl : public UpdateServiceProxyImpl {
 public:
  // A server that accepted the connection but leaves GetVersion unanswered
  // for `get_version_timeout` loses the update-service link.
  UpdateServiceProxyMojoImpl(UpdaterScope scope,
                             base::TimeDelta get_version_timeout);

  void GetVersion(Reply<base::Version> callback) override;
  void FetchPolicies(int reason, Reply<int> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   Reply<int> callback) override;
  void GetAppStates(Reply<std::vector<AppState>> callback) override;
  void RunPeriodicTasks(Reply<int> callback) override;
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Reply<Result> callback) override;
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language,
              StateChangeCallback state_update,
              Reply<Result> callback) override;
  void UpdateAll(StateChangeCallback state_update,
                 Reply<Result> callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Reply<Result> callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Reply<Result> callback) override;
  void GetUpdaterState(Reply<UpdaterState> callback) override;
  void GetPoliciesJson(Reply<std::string> callback) override;
  void FerrowSetPrefs(base::Value::Dict prefs, Reply<int> callback) override;
  // The list goes in one message: `delivered` never runs.
  void FerrowSendLogMessages(base::Value::List messages,
                             DeliveredCallback delivered,
                             Reply<int> callback) override;

 private:
  ~UpdateServiceProxyMojoImpl() override;

  void EnsureConnecting();
  void EnsureFerrowConnecting();
  // `pipe` is the far end of the remote's pipe, bound by dial `dial`.
  void OnConnected(uint64_t dial,
                   mojo::PendingReceiverEndpoint pipe,
                   std::optional<mojo::PlatformChannelEndpoint> endpoint,
                   Microsoft::WRL::ComPtr<IUnknown> server);
  void OnFerrowConnected(mojo::PendingReceiverEndpoint pipe,
                         std::optional<mojo::PlatformChannelEndpoint> endpoint,
                         Microsoft::WRL::ComPtr<IUnknown> server);
  void OnDisconnected();
  void OnFerrowDisconnected();

  const UpdaterScope scope_;
  const base::TimeDelta get_version_timeout_;
  std::unique_ptr<mojo::PeerConnection> connection_;
  mojo::Remote<mojom::UpdateService> remote_;
  // Counts the binds of `remote_`, so that the answer of a dial whose
  // remote was reset and bound anew is dropped.
  uint64_t dials_ = 0;
  std::unique_ptr<mojo::PeerConnection> ferrow_connection_;
  mojo::Remote<ferrow::mojom::FerrowUpdateService> ferrow_remote_;
  Microsoft::WRL::ComPtr<IUnknown> server_;
  Microsoft::WRL::ComPtr<IUnknown> ferrow_server_;
  base::WeakRefFactory<UpdateServiceProxyMojoImpl> weak_factory_{this};
};

class UpdateServiceInternalProxyMojoImpl
    : public UpdateServiceInternalProxyImpl {
 public:
  explicit UpdateServiceInternalProxyMojoImpl(UpdaterScope scope);

  void Run(Callback callback) override;
  void Hello(Callback callback) override;

 private:
  ~UpdateServiceInternalProxyMojoImpl() override;

  void EnsureConnecting();
  void OnConnected(mojo::PendingReceiverEndpoint pipe,
                   std::optional<mojo::PlatformChannelEndpoint> endpoint,
                   Microsoft::WRL::ComPtr<IUnknown> server);
  void OnDisconnected();
  // Posts the reply to this sequence; a dropped call answers the
  // disconnection.
  base::OnceClosure MakeReply(Callback callback);

  const UpdaterScope scope_;
  std::unique_ptr<mojo::PeerConnection> connection_;
  mojo::Remote<mojom::UpdateServiceInternal> remote_;
  Microsoft::WRL::ComPtr<IUnknown> server_;
  base::WeakRefFactory<UpdateServiceInternalProxyMojoImpl> weak_factory_{this};
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_MOJO_IMPL_H_
