// The COM client of the update service of a scope: every operation posts a
// step to one of two COM clients, each on its own sequence (IUpdater and,
// where the server offers it, IUpdater2; and the maker's IFerrowUpdater),
// and its replies and states come back to the caller's sequence through
// the client-side callback objects.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_

#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/ipc/proxy_impl_base.h"
#include "brisel/updater/ipc/update_service_proxy_impl.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class UpdaterComClient : public ProxyImplBase<UpdaterComClient, IUpdater> {
 public:
  explicit UpdaterComClient(UpdaterScope scope);

  // On the client's sequence: connects and queries IUpdater2 afresh, which
  // an older server does not offer.
  HRESULT Connect();
  IUpdater2* updater2() const { return updater2_.Get(); }

 private:
  friend class base::ThreadSafeRefCounted<UpdaterComClient>;
  ~UpdaterComClient() = default;

  Microsoft::WRL::ComPtr<IUpdater2> updater2_;
};

class FerrowComClient : public ProxyImplBase<FerrowComClient, IFerrowUpdater> {
 public:
  explicit FerrowComClient(UpdaterScope scope);

 private:
  friend class base::ThreadSafeRefCounted<FerrowComClient>;
  ~FerrowComClient() = default;
};

class UpdateServiceProxyWinImpl : public UpdateServiceProxyImpl {
 public:
  // Connects nothing until the first call.
  explicit UpdateServiceProxyWinImpl(UpdaterScope scope);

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
  // Only the mojo transport carries these two: E_NOTIMPL.
  void GetUpdaterState(Reply<UpdaterState> callback) override;
  void GetPoliciesJson(Reply<std::string> callback) override;
  void FerrowSetPrefs(base::Value::Dict prefs, Reply<int> callback) override;
  // In consecutive calls that each fit; `delivered` hears of each one the
  // server answered.
  void FerrowSendLogMessages(base::Value::List messages,
                             DeliveredCallback delivered,
                             Reply<int> callback) override;
  // The same without progress reports.
  void FerrowSendLogMessages(base::Value::List messages, Reply<int> callback);

 private:
  ~UpdateServiceProxyWinImpl() override;

  const base::SharedRef<UpdaterComClient> updater_client_;
  const base::SharedRef<FerrowComClient> ferrow_client_;
};

// The text of a maker value as IFerrowUpdater takes it: compact JSON with
// every non-ASCII character escaped, converted from UTF-8; none when the
// value cannot be written as JSON.
std::optional<std::wstring> FerrowComText(const base::Value& value);

// One SendLogMessages call: its text and how many of the leading entries
// it stands for.
struct FerrowLogMessageText {
  std::wstring text;
  size_t entries = 0;
};

// The consecutive SendLogMessages calls that carry `messages`: ASCII JSON
// lists below the interface's limit, without the raw bytes ("str_bytes")
// that JSON cannot hold; an entry too long for one call has its texts cut.
// An empty list is one call of "[]".
std::vector<FerrowLogMessageText> FerrowLogMessageTexts(
    const base::Value::List& messages);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_
