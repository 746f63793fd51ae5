#include "brisel/updater/app/service_clients.h"

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/registration_data.h"

namespace updater {
namespace {

// The answer of a call that fails on the way to the server.
constexpr int kErrorIpcFailed = 75035;

template <typename Callback, typename... Args>
void Reply(Callback callback, Args&&... args) {
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback), std::forward<Args>(args)...));
}

class UnreachableUpdateService : public UpdateService {
 public:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    Reply(std::move(callback), base::Version());
  }
  void FetchPolicies(int, base::OnceCallback<void(int)> callback) override {
    Reply(std::move(callback), kErrorIpcFailed);
  }
  void RegisterApp(const RegistrationRequest&,
                   base::OnceCallback<void(int)> callback) override {
    Reply(std::move(callback), kErrorIpcFailed);
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    Reply(std::move(callback), std::vector<AppState>());
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    Reply(std::move(callback));
  }
  void CheckForUpdate(const std::string&,
                      Priority,
                      PolicySameVersionUpdate,
                      const std::string&,
                      StateChangeCallback,
                      Callback callback) override {
    Reply(std::move(callback), Result::kIPCConnectionFailed);
  }
  void Update(const std::string&,
              const std::string&,
              Priority,
              PolicySameVersionUpdate,
              const std::string&,
              StateChangeCallback,
              Callback callback) override {
    Reply(std::move(callback), Result::kIPCConnectionFailed);
  }
  void UpdateAll(StateChangeCallback, Callback callback) override {
    Reply(std::move(callback), Result::kIPCConnectionFailed);
  }
  void Install(const RegistrationRequest&,
               const std::string&,
               const std::string&,
               Priority,
               const std::string&,
               StateChangeCallback,
               Callback callback) override {
    Reply(std::move(callback), Result::kIPCConnectionFailed);
  }
  void CancelInstalls(const std::string&) override {}
  void RunInstaller(const std::string&,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    StateChangeCallback,
                    Callback callback) override {
    Reply(std::move(callback), Result::kIPCConnectionFailed);
  }
  void FerrowSetPrefs(base::Value,
                      base::OnceCallback<void(int)> callback) override {
    Reply(std::move(callback), kErrorIpcFailed);
  }
  void FerrowSendLogMessages(base::Value,
                             base::OnceCallback<void(int)> callback) override {
    Reply(std::move(callback), kErrorIpcFailed);
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override {
    Reply(std::move(callback), UpdaterState());
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    Reply(std::move(callback), std::string());
  }

 private:
  ~UnreachableUpdateService() override = default;
};

class UnreachableUpdateServiceInternal : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { Reply(std::move(callback)); }
  void Hello(base::OnceClosure callback) override {
    Reply(std::move(callback));
  }

 private:
  ~UnreachableUpdateServiceInternal() override = default;
};

}  // namespace

ServiceClients::ServiceClients() = default;
ServiceClients::ServiceClients(const ServiceClients&) = default;
ServiceClients& ServiceClients::operator=(const ServiceClients&) = default;
ServiceClients::~ServiceClients() = default;

ServiceClients MakeServiceClients() {
  ServiceClients clients;
  clients.update_service = base::BindRepeating(
      [](UpdaterScope, base::TimeDelta) -> base::SharedRef<UpdateService> {
        return base::MakeSharedRef<UnreachableUpdateService>();
      });
  clients.update_service_internal = base::BindRepeating(
      [](UpdaterScope) -> base::SharedRef<UpdateServiceInternal> {
        return base::MakeSharedRef<UnreachableUpdateServiceInternal>();
      });
  return clients;
}

}  // namespace updater
