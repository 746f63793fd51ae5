#include "brisel/updater/app/service_clients.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"
#include "brisel/updater/ipc/update_service_proxy.h"
#include "brisel/updater/registration_data.h"

namespace updater {
namespace {

// One call's completion, given once: by the server's reply, or by the
// fallback when the time-out passes first. The first progress report shows
// that the server serves the call; from then on only the reply ends it, as
// an operation such as an install may run far longer than the time-out.
template <typename... Args>
class TimedReply {
 public:
  explicit TimedReply(base::OnceCallback<void(Args...)> callback)
      : callback_(std::move(callback)) {}

  bool done() const { return callback_.is_null(); }

  void Reply(Args... args) {
    if (!done())
      std::move(callback_).Run(std::forward<Args>(args)...);
  }
  void Report() { serving_ = true; }
  // True when the time-out ends the call.
  bool Expire() { return !done() && !serving_; }
  base::OnceCallback<void(Args...)> TakeCallback() {
    return std::move(callback_);
  }

 private:
  base::OnceCallback<void(Args...)> callback_;
  bool serving_ = false;
};

// Wraps `callback` so that `timeout` ends the call with `fallback`, logged
// with the names of the service and the operation.
template <typename... Args, typename... Fallback>
std::shared_ptr<TimedReply<Args...>> ArmTimeout(
    const char* service,
    const char* operation,
    base::TimeDelta timeout,
    base::OnceCallback<void(Args...)> callback,
    Fallback... fallback) {
  auto reply = std::make_shared<TimedReply<Args...>>(std::move(callback));
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](const std::shared_ptr<TimedReply<Args...>>& reply,
             const char* service, const char* operation,
             base::TimeDelta timeout, Fallback... fallback) {
            if (!reply->Expire())
              return;
            LOG(ERROR) << "The " << service << " did not answer " << operation
                       << " within " << timeout.InSecondsF() << " s.";
            reply->TakeCallback().Run(std::move(fallback)...);
          },
          reply, service, operation, timeout, std::move(fallback)...),
      timeout);
  return reply;
}

template <typename... Args>
base::OnceCallback<void(Args...)> ReplyTo(
    std::shared_ptr<TimedReply<Args...>> reply) {
  return base::BindOnce(
      [](const std::shared_ptr<TimedReply<Args...>>& reply, Args... args) {
        reply->Reply(std::forward<Args>(args)...);
      },
      std::move(reply));
}

class TimedUpdateService : public UpdateService {
 public:
  TimedUpdateService(base::SharedRef<UpdateService> service,
                     base::TimeDelta timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    service_->GetVersion(
        Timed("GetVersion", std::move(callback), base::Version()));
  }
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override {
    service_->FetchPolicies(reason,
                            Timed("FetchPolicies", std::move(callback),
                                  static_cast<int>(kErrorIpcDisconnect)));
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override {
    service_->RegisterApp(request,
                          Timed("RegisterApp", std::move(callback),
                                static_cast<int>(kErrorIpcDisconnect)));
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    service_->GetAppStates(
        Timed("GetAppStates", std::move(callback), std::vector<AppState>()));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    service_->RunPeriodicTasks(Timed("RunPeriodicTasks", std::move(callback)));
  }
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    auto reply = Arm("CheckForUpdate", std::move(callback),
                     Result::kIPCConnectionFailed);
    service_->CheckForUpdate(app_id, priority, policy_same_version_update,
                             language, Reports(reply, std::move(state_update)),
                             ReplyTo(reply));
  }
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override {
    auto reply =
        Arm("Update", std::move(callback), Result::kIPCConnectionFailed);
    service_->Update(app_id, install_data_index, priority,
                     policy_same_version_update, language,
                     Reports(reply, std::move(state_update)), ReplyTo(reply));
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    auto reply =
        Arm("UpdateAll", std::move(callback), Result::kIPCConnectionFailed);
    service_->UpdateAll(Reports(reply, std::move(state_update)),
                        ReplyTo(reply));
  }
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override {
    auto reply =
        Arm("Install", std::move(callback), Result::kIPCConnectionFailed);
    service_->Install(registration, client_install_data, install_data_index,
                      priority, language,
                      Reports(reply, std::move(state_update)), ReplyTo(reply));
  }
  void CancelInstalls(const std::string& app_id) override {
    service_->CancelInstalls(app_id);
  }
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override {
    auto reply =
        Arm("RunInstaller", std::move(callback), Result::kIPCConnectionFailed);
    service_->RunInstaller(
        app_id, installer_path, install_args, install_data, install_settings,
        language, Reports(reply, std::move(state_update)), ReplyTo(reply));
  }
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override {
    service_->FerrowSetPrefs(std::move(prefs),
                             Timed("FerrowSetPrefs", std::move(callback),
                                   static_cast<int>(kErrorIpcDisconnect)));
  }
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override {
    service_->FerrowSendLogMessages(
        std::move(messages), Timed("FerrowSendLogMessages", std::move(callback),
                                   static_cast<int>(kErrorIpcDisconnect)));
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override {
    service_->GetUpdaterState(
        Timed("GetUpdaterState", std::move(callback), UpdaterState()));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    service_->GetPoliciesJson(
        Timed("GetPoliciesJson", std::move(callback), std::string()));
  }

 private:
  ~TimedUpdateService() override = default;

  template <typename... Args, typename... Fallback>
  std::shared_ptr<TimedReply<Args...>> Arm(
      const char* operation,
      base::OnceCallback<void(Args...)> callback,
      Fallback... fallback) {
    return ArmTimeout("update service", operation, timeout_,
                      std::move(callback), std::move(fallback)...);
  }

  template <typename... Args, typename... Fallback>
  base::OnceCallback<void(Args...)> Timed(
      const char* operation,
      base::OnceCallback<void(Args...)> callback,
      Fallback... fallback) {
    return ReplyTo(Arm(operation, std::move(callback), std::move(fallback)...));
  }

  // Reports of a call whose time-out has ended it are dropped.
  static StateChangeCallback Reports(std::shared_ptr<TimedReply<Result>> reply,
                                     StateChangeCallback state_update) {
    return base::BindRepeating(
        [](const std::shared_ptr<TimedReply<Result>>& reply,
           const StateChangeCallback& state_update, const UpdateState& state) {
          if (reply->done())
            return;
          reply->Report();
          if (!state_update.is_null())
            state_update.Run(state);
        },
        std::move(reply), std::move(state_update));
  }

  const base::SharedRef<UpdateService> service_;
  const base::TimeDelta timeout_;
};

// The internal service's calls reply with nothing: the time-out ends them
// as if the server had answered.
class TimedUpdateServiceInternal : public UpdateServiceInternal {
 public:
  TimedUpdateServiceInternal(base::SharedRef<UpdateServiceInternal> service,
                             base::TimeDelta timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  void Run(base::OnceClosure callback) override {
    service_->Run(ReplyTo(
        ArmTimeout("internal service", "Run", timeout_, std::move(callback))));
  }
  void Hello(base::OnceClosure callback) override {
    service_->Hello(ReplyTo(ArmTimeout("internal service", "Hello", timeout_,
                                       std::move(callback))));
  }

 private:
  ~TimedUpdateServiceInternal() override = default;

  const base::SharedRef<UpdateServiceInternal> service_;
  const base::TimeDelta timeout_;
};

}  // namespace

ServiceClients::ServiceClients() = default;
ServiceClients::ServiceClients(const ServiceClients&) = default;
ServiceClients& ServiceClients::operator=(const ServiceClients&) = default;
ServiceClients::~ServiceClients() = default;

base::SharedRef<UpdateService> WithServiceTimeout(
    base::SharedRef<UpdateService> service,
    base::TimeDelta timeout) {
  if (!timeout.is_positive() || timeout.is_max())
    return service;
  return base::MakeSharedRef<TimedUpdateService>(std::move(service), timeout);
}

base::SharedRef<UpdateServiceInternal> WithServiceTimeout(
    base::SharedRef<UpdateServiceInternal> service,
    base::TimeDelta timeout) {
  if (!timeout.is_positive() || timeout.is_max())
    return service;
  return base::MakeSharedRef<TimedUpdateServiceInternal>(std::move(service),
                                                         timeout);
}

ServiceClients MakeServiceClients() {
  ServiceClients clients;
  // The COM client waits for its server's answer or its failure; a stalled
  // server is ended by the caller's time-out, where it gives one.
  clients.update_service =
      base::BindRepeating([](UpdaterScope scope, base::TimeDelta timeout) {
        return WithServiceTimeout(CreateUpdateServiceProxy(scope), timeout);
      });
  clients.update_service_internal = base::BindRepeating(
      [](UpdaterScope scope) -> base::SharedRef<UpdateServiceInternal> {
        return CreateUpdateServiceInternalProxy(scope);
      });
  return clients;
}

}  // namespace updater
