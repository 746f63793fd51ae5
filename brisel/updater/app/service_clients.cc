/*
 * Limits how long a caller waits for a silent update service. WithServiceTimeout wraps a service
 * so that each call that takes a callback gets a TimedReply, shared by the server's reply, the
 * progress reports if there are any, and a delayed deadline check. Whichever of reply and expired
 * deadline comes first takes the caller's callback, and the other then finds it gone. That state
 * has no lock, so replies, reports and checks of a call have to run on one sequence.
 * MakeServiceClients supplies the factories that create the proxies.
 */
#include "brisel/updater/app/service_clients.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/time/time.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"
#include "brisel/updater/ipc/update_service_proxy.h"
#include "brisel/updater/registration_data.h"

namespace updater {
namespace {

// While the server says it unpacks, patches or runs the application's
// installer it may report nothing for long: an installer that writes no
// output reports once, and runs up to 15 minutes, with up to 35 s of pauses
// between its starts while another installation holds the machine. So much
// more silence is allowed then, so that a long, live install is never cut.
constexpr base::TimeDelta kSilentWorkAllowance =
    base::Minutes(15) + base::Seconds(35);

// A state not listed here gets the plain time-out. A new state in which the server can work for
// long without a report belongs in this list, or live work in it is ended early.
bool IsSilentWork(UpdateState::State state) {
  return state == UpdateState::State::kDecompressing ||
         state == UpdateState::State::kPatching ||
         state == UpdateState::State::kInstalling;
}

// One call's completion, given once: by the server's reply, or by the
// fallback when the server gave no sign of life for the call's limit. Each
// progress report is such a sign: the limit counts again from it.
template <typename... Args>
class TimedReply {
 public:
  using Callback = base::OnceCallback<void(Args...)>;
  // Runs the caller's callback with the fallback value.
  using Fallback = base::OnceCallback<void(Callback)>;

  // The limit counts from construction, but nothing watches it until PostCheck is called, which
  // ArmTimeout does. A null `callback` makes the call count as done from the start, so neither
  // `fallback` nor `give_up` would run.
  TimedReply(const char* service,
             const char* operation,
             Callback callback,
             base::TimeDelta timeout,
             Fallback fallback,
             base::OnceClosure give_up)
      : service_(service),
        operation_(operation),
        callback_(std::move(callback)),
        fallback_(std::move(fallback)),
        give_up_(std::move(give_up)),
        timeout_(timeout),
        deadline_(base::TimeTicks::Now() + timeout) {}

  // Both ways to end a call move the callback out, which leaves it null, so no separate flag is
  // needed.
  bool done() const { return callback_.is_null(); }

  // A reply that arrives after the deadline has ended the call is dropped, since the caller
  // already got the fallback.
  void Reply(Args... args) {
    if (!done())
      std::move(callback_).Run(std::forward<Args>(args)...);
  }
  void Report(const UpdateState& state) {
    // Only the first report is logged, to keep frequent progress out of the log. The flag also
    // selects the error text in CheckDeadline.
    if (!reported_) {
      VLOG(1) << "The " << service_ << " reports on " << operation_
              << ": state " << static_cast<int>(state.state) << ".";
    }
    reported_ = true;
    // The allowance follows the latest state alone. With a time-out of 60 s, a report of
    // kInstalling allows 60 + 900 + 35 = 995 s of silence, and a later report of a state that is
    // not silent sets the limit back to 60 s from that moment.
    allowed_ =
        IsSilentWork(state.state) ? timeout_ + kSilentWorkAllowance : timeout_;
    deadline_ = base::TimeTicks::Now() + allowed_;
  }

  // Runs at the deadline, or later: ends the call with the fallback unless
  // it ended or a report moved the deadline on; `give_up` runs first.
  static void CheckDeadline(const std::shared_ptr<TimedReply>& reply) {
    // The call ended earlier; returning without a new post ends the chain of checks and releases
    // its reference.
    if (reply->done())
      return;
    const base::TimeDelta left = reply->deadline_ - base::TimeTicks::Now();
    if (left.is_positive()) {
      // Reports only move the deadline and post nothing, so one check at a time is pending for a
      // call. With a time-out of 60 s and a report at 40 s that allows 60 s more, the check at 60
      // s finds 40 s left and posts itself again for 100 s.
      PostCheck(reply, left);
      return;
    }
    if (reply->reported_) {
      LOG(ERROR) << "The " << reply->service_ << " has not reported on "
                 << reply->operation_ << " for " << reply->allowed_.InSecondsF()
                 << " s.";
    } else {
      LOG(ERROR) << "The " << reply->service_ << " did not answer "
                 << reply->operation_ << " within "
                 << reply->allowed_.InSecondsF() << " s.";
    }
    // Taking the callback out first makes done() true before any other code runs, so a reply or
    // report that arrives while giving up cannot reach the caller a second time.
    Callback callback = std::move(reply->callback_);
    if (!reply->give_up_.is_null())
      std::move(reply->give_up_).Run();
    std::move(reply->fallback_).Run(std::move(callback));
  }

  // Static because the task has to hold a shared reference: it keeps the reply alive until the
  // check runs, even if the service has dropped its own callbacks. It needs a current sequenced
  // task runner.
  static void PostCheck(const std::shared_ptr<TimedReply>& reply,
                        base::TimeDelta delay) {
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, base::BindOnce(&TimedReply::CheckDeadline, reply), delay);
  }

 private:
  // For the log.
  const char* const service_;
  // Like the service name, a bare pointer that is read as late as the deadline; the callers here
  // pass string literals.
  const char* const operation_;
  Callback callback_;
  Fallback fallback_;
  base::OnceClosure give_up_;
  // Must stay declared before `allowed_`, whose initializer reads it; members are initialized in
  // the order of declaration.
  const base::TimeDelta timeout_;
  base::TimeTicks deadline_;
  // The silence that the deadline allows after the last sign of life.
  base::TimeDelta allowed_ = timeout_;
  bool reported_ = false;
};

// Wraps `callback` so that `timeout` of silence ends the call with
// `fallback`, logged with the names of the service and the operation;
// `give_up`, when given, runs just before.
template <typename... Args, typename... Fallback>
std::shared_ptr<TimedReply<Args...>> ArmTimeout(
    const char* service,
    const char* operation,
    base::TimeDelta timeout,
    base::OnceClosure give_up,
    base::OnceCallback<void(Args...)> callback,
    Fallback... fallback) {
  // The fallback values are bound now and the caller's callback stays the open argument, which
  // CheckDeadline supplies when it gives up. The values must therefore match the callback's
  // parameters in number and order.
  auto reply = std::make_shared<TimedReply<Args...>>(
      service, operation, std::move(callback), timeout,
      base::BindOnce(
          [](Fallback... fallback, base::OnceCallback<void(Args...)> callback) {
            std::move(callback).Run(std::move(fallback)...);
          },
          std::move(fallback)...),
      std::move(give_up));
  // Starts the chain of checks. The clock runs from here, so arm a call right before handing it to
  // the service.
  TimedReply<Args...>::PostCheck(reply, timeout);
  return reply;
}

// Turns the shared reply into the plain callback that a service takes. If the service destroys it
// without running it, the pending check still ends the call with the fallback, only later.
template <typename... Args>
base::OnceCallback<void(Args...)> ReplyTo(
    std::shared_ptr<TimedReply<Args...>> reply) {
  return base::BindOnce(
      [](const std::shared_ptr<TimedReply<Args...>>& reply, Args... args) {
        reply->Reply(std::forward<Args>(args)...);
      },
      std::move(reply));
}

// Forwards each call to the wrapped service with its callbacks replaced. Calls without progress
// reports use Timed; those with reports call Arm themselves, because Reports and ReplyTo must
// share the same TimedReply for a report to extend the limit of its call.
class TimedUpdateService : public UpdateService {
 public:
  TimedUpdateService(base::SharedRef<UpdateService> service,
                     base::TimeDelta timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    // After a time-out the caller gets a default Version, which is not valid.
    service_->GetVersion(
        Timed("GetVersion", std::move(callback), base::Version()));
  }
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override {
    // A time-out reaches the caller as an ordinary int result, kErrorIpcDisconnect, so it needs no
    // path of its own.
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
    // The empty list is all that the caller sees of a time-out; only the log tells it from a real
    // empty answer.
    service_->GetAppStates(
        Timed("GetAppStates", std::move(callback), std::vector<AppState>()));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    // The callback takes no arguments, so there is no fallback value and a time-out looks to the
    // caller like completion.
    service_->RunPeriodicTasks(Timed("RunPeriodicTasks", std::move(callback)));
  }
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    // The null closure means that nothing is sent to the server on a time-out: only the caller's
    // wait ends. Update and UpdateAll do the same.
    auto reply = Arm("CheckForUpdate", base::OnceClosure(), std::move(callback),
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
    auto reply = Arm("Update", base::OnceClosure(), std::move(callback),
                     Result::kIPCConnectionFailed);
    service_->Update(app_id, install_data_index, priority,
                     policy_same_version_update, language,
                     Reports(reply, std::move(state_update)), ReplyTo(reply));
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    auto reply = Arm("UpdateAll", base::OnceClosure(), std::move(callback),
                     Result::kIPCConnectionFailed);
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
    // Unlike Update, a time-out here also cancels on the server. The cancel goes out before the
    // caller hears kIPCConnectionFailed.
    auto reply = Arm("Install", GiveUpInstallsOf(registration.app_id),
                     std::move(callback), Result::kIPCConnectionFailed);
    service_->Install(registration, client_install_data, install_data_index,
                      priority, language,
                      Reports(reply, std::move(state_update)), ReplyTo(reply));
  }
  // There is no callback to wait for, so the call is passed on without a limit.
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
    auto reply = Arm("RunInstaller", GiveUpInstallsOf(app_id),
                     std::move(callback), Result::kIPCConnectionFailed);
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

  // Fixes the service name and the time-out for the calls of this class. `Args` is deduced from
  // the callback, `Fallback` from the values after it.
  template <typename... Args, typename... Fallback>
  std::shared_ptr<TimedReply<Args...>> Arm(
      const char* operation,
      base::OnceClosure give_up,
      base::OnceCallback<void(Args...)> callback,
      Fallback... fallback) {
    return ArmTimeout("update service", operation, timeout_, std::move(give_up),
                      std::move(callback), std::move(fallback)...);
  }

  // A server that went silent may still be preparing the install, and then
  // make it after the caller told its user that it failed: it is told to
  // cancel. One that runs the installer already cannot stop it.
  base::OnceClosure GiveUpInstallsOf(const std::string& app_id) {
    // The closure holds its own reference to the wrapped service and its own copy of the id, so it
    // can still run after this wrapper and the caller's request are gone.
    return base::BindOnce(
        [](base::SharedRef<UpdateService> service, const std::string& app_id) {
          LOG(ERROR) << "Cancelling the installs of " << app_id << ".";
          service->CancelInstalls(app_id);
        },
        service_, app_id);
  }

  // For calls whose only sign of life is the reply itself: with no reports the deadline never
  // moves, and the limit covers the whole call.
  template <typename... Args, typename... Fallback>
  base::OnceCallback<void(Args...)> Timed(
      const char* operation,
      base::OnceCallback<void(Args...)> callback,
      Fallback... fallback) {
    return ReplyTo(Arm(operation, base::OnceClosure(), std::move(callback),
                       std::move(fallback)...));
  }

  // Reports of a call whose time-out has ended it are dropped.
  static StateChangeCallback Reports(std::shared_ptr<TimedReply<Result>> reply,
                                     StateChangeCallback state_update) {
    return base::BindRepeating(
        [](const std::shared_ptr<TimedReply<Result>>& reply,
           const StateChangeCallback& state_update, const UpdateState& state) {
          if (reply->done())
            return;
          // The deadline moves before the caller's code runs, and also when the caller passed no
          // state callback, so a call without an observer is kept alive by its reports too.
          reply->Report(state);
          if (!state_update.is_null())
            state_update.Run(state);
        },
        std::move(reply), std::move(state_update));
  }

  // Shared with the closures from GiveUpInstallsOf, which call it directly and not through this
  // wrapper.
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
    // With no reports and no fallback values, the plain closure runs once: at the reply or after
    // `timeout_`, whichever is first.
    service_->Run(
        ReplyTo(ArmTimeout("internal service", "Run", timeout_,
                           base::OnceClosure(), std::move(callback))));
  }
  void Hello(base::OnceClosure callback) override {
    service_->Hello(
        ReplyTo(ArmTimeout("internal service", "Hello", timeout_,
                           base::OnceClosure(), std::move(callback))));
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
  // A zero, negative or maximal time-out means no limit: the caller gets its own service back,
  // with no wrapper and no delayed tasks.
  if (!timeout.is_positive() || timeout.is_max())
    return service;
  return base::MakeSharedRef<TimedUpdateService>(std::move(service), timeout);
}

base::SharedRef<UpdateServiceInternal> WithServiceTimeout(
    base::SharedRef<UpdateServiceInternal> service,
    base::TimeDelta timeout) {
  // The same rule as for the update service, so one time-out value means the same for both
  // overloads.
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
        // Each run of the factory asks for a proxy and applies the time-out given for that run. A
        // caller that passes zero gets the bare proxy and waits as long as the proxy does.
        return WithServiceTimeout(CreateUpdateServiceProxy(scope), timeout);
      });
  clients.update_service_internal = base::BindRepeating(
      [](UpdaterScope scope) -> base::SharedRef<UpdateServiceInternal> {
        // This factory takes no time-out; a caller that wants a limit passes the result through
        // WithServiceTimeout.
        return CreateUpdateServiceInternalProxy(scope);
      });
  return clients;
}

}  // namespace updater
