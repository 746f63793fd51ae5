/*
 * Serves two named mojo interfaces on top of one update service. The scope picks what the pipes
 * reach: system scope gets restricted stubs that forward some calls to the full stub and refuse
 * the others, while other scopes reach the full stub directly. The full stub runs the start
 * closure, calls the service, and has the end closure run once the answer has gone out. Calls that
 * report progress are answered at once with the receiving end of a pipe, and their states and
 * final result travel through a shared holder of the other end.
 */
#include "brisel/updater/app/server/update_service_stub.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/version.h"
#include "brisel/updater/app/server/bind_stub_reply.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/registration_data.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/remote.h"

namespace updater {
namespace {

using Result = updater::UpdateService::Result;

// The server end of one call's progress channel. The state and the
// completion callbacks share it; the pipe closes when both are gone.
class ObserverHolder : public base::ThreadSafeRefCounted<ObserverHolder> {
 public:
  // Takes ownership of the handle. Zero means there is no channel, and messages are then dropped
  // quietly.
  explicit ObserverHolder(mojo::MojoHandle pipe) : pipe_(pipe) {}
  ObserverHolder(const ObserverHolder&) = delete;
  ObserverHolder& operator=(const ObserverHolder&) = delete;

  // The state is only borrowed for this call, so the message gets a copy of its own.
  void OnStateChange(const UpdateState& state) {
    if (remote()) {
      remote()->get()->OnStateChange(std::make_unique<UpdateState>(state));
    }
  }
  void OnComplete(Result result) {
    if (remote()) {
      remote()->get()->OnComplete(result);
    }
  }

 private:
  // The destructor is private, so only the reference count can delete the holder, when the last
  // callback bound to it goes away.
  friend class base::ThreadSafeRefCounted<ObserverHolder>;
  // Closes the raw handle only if no message was ever sent. After binding, pipe_ is zero and the
  // remote closes the pipe itself, so the handle is never closed twice.
  ~ObserverHolder() {
    if (!remote_ && pipe_) {
      mojo::MojoClose(pipe_);
    }
  }

  // Bound before the first message.
  mojo::Remote<mojom::StateChangeObserver>* remote() {
    // Binding happens once, on first use. With pipe_ at 7, the exchange gives 7 to the remote and
    // leaves 0 behind, so later calls skip this block and reuse the remote. With pipe_ at 0 from
    // the start, nothing is bound and the method returns null, which both senders check for.
    if (!remote_ && pipe_) {
      remote_ = std::make_unique<mojo::Remote<mojom::StateChangeObserver>>(
          mojo::PendingRemoteEndpoint(std::exchange(pipe_, 0), 0));
    }
    return remote_.get();
  }

  // Owned here until remote() passes it on. At most one of pipe_ and remote_ holds the channel at
  // a time.
  mojo::MojoHandle pipe_ = 0;
  std::unique_ptr<mojo::Remote<mojom::StateChangeObserver>> remote_;
};

// What a service call needs to report back: state_update may run many times, done once. Each holds
// a reference to the same ObserverHolder, so neither depends on the other staying alive.
struct ObserverCallbacks {
  updater::UpdateService::StateChangeCallback state_update;
  updater::UpdateService::Callback done;
};

// Replies at once with the receiving end of a new progress channel and
// answers the callbacks that feed it; `task_end`, when set, runs after the
// completion has gone out.
ObserverCallbacks MakeObserver(mojom::UpdateService::ObserverCallback reply,
                               base::RepeatingClosure task_end) {
  mojo::MojoHandle server_end = 0;
  mojo::MojoHandle client_end = 0;
  if (mojo::MojoCreateMessagePipe(nullptr, &server_end, &client_end) !=
      mojo::MOJO_RESULT_OK) {
    // A failed pipe does not stop the call. The client still gets its reply, with an endpoint made
    // from a zero handle, and the callbacks still work: the holder sends nothing, but done still
    // runs task_end, so the task is not left open.
    LOG(ERROR) << "No pipe for the call's observer.";
    server_end = 0;
    client_end = 0;
  }
  // The client's end leaves with the reply, before the service has been asked for anything. Only
  // server_end remains to be managed here.
  std::move(reply).Run(mojo::PendingReceiverEndpoint(client_end));
  auto holder = base::MakeSharedRef<ObserverHolder>(server_end);
  ObserverCallbacks callbacks;
  // A service may report progress from another sequence; the channel is
  // used on this one only, and in the order the states came.
  callbacks.state_update = base::BindRepeating(
      [](const base::SharedRef<base::SequenceTaskRunner>& runner,
         const base::SharedRef<ObserverHolder>& holder,
         const UpdateState& state) {
        // The runner is the one current when MakeObserver ran, which is the sequence of the
        // incoming call. On that sequence the state is sent directly, without a round trip through
        // the task queue.
        if (runner->RunsTasksInCurrentSequence()) {
          holder->OnStateChange(state);
          return;
        }
        // The bound task keeps its own copy of the state and a reference to the holder, so both
        // outlive the service's callback.
        runner->PostTask(
            FROM_HERE,
            base::BindOnce(&ObserverHolder::OnStateChange, holder, state));
      },
      base::CurrentSequencedTaskRunner(), holder);
  callbacks.done = base::BindOnce(
      [](base::SharedRef<ObserverHolder> holder,
         const base::RepeatingClosure& task_end, Result result) {
        holder->OnComplete(result);
        // Refused calls pass an empty closure because they never started a task, and running a
        // null callback would crash.
        if (task_end) {
          task_end.Run();
        }
      },
      holder, std::move(task_end));
  return callbacks;
}

// Turns the optional language of the mojo interface into the plain string passed to the service. A
// language that is present goes through unchanged.
std::string LanguageOrEmpty(const std::optional<std::string>& language) {
  return language.value_or("");
}

// The restricted interface vouches for no caller: each one asks on demand
// (foreground), whatever priority it claims, so that a policy of automatic
// updates only holds for it too.
constexpr updater::UpdateService::Priority kOnDemand =
    updater::UpdateService::Priority::kForeground;

}  // namespace

// The full interface.

UpdateServiceStub::UpdateServiceStub(
    base::SharedRef<updater::UpdateService> service,
    UpdaterScope scope,
    base::RepeatingClosure task_start,
    base::RepeatingClosure task_end)
    : restricted_service_(std::make_unique<UntrustedUpdateServiceStub>(this)),
      restricted_maker_service_(
          std::make_unique<UntrustedUpdateServiceStub>(this)),
      service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {
  // The casts below give both branches of each choice one type and select the right interface part
  // of the object. That matters because the pointer is later handed over as void*, which loses its
  // type, and an object with two interface bases can have a different address for each.
  const bool system = scope == UpdaterScope::kSystem;
  // The connection's details are not consulted: the scope alone decides.
  mojom::UpdateService* const update_impl =
      system ? static_cast<mojom::UpdateService*>(restricted_service_.get())
             : static_cast<mojom::UpdateService*>(this);
  ferrow::mojom::FerrowUpdateService* const maker_impl =
      system ? static_cast<ferrow::mojom::FerrowUpdateService*>(
                   restricted_maker_service_.get())
             : static_cast<ferrow::mojom::FerrowUpdateService*>(this);
  // The callback holds a bare pointer to the chosen implementation. It is either this object or a
  // restricted stub owned by it, so the server must be gone before that target is.
  update_server_ = std::make_unique<NamedReceiverServer<mojom::UpdateService>>(
      CreateServerEndpointOptions(GetUpdateServiceServerName(scope)),
      base::BindRepeating(
          [](mojom::UpdateService* impl,
             const named_mojo_ipc_server::PeerInfo&) -> void* { return impl; },
          base::Unretained(update_impl)));
  update_server_->SetDisconnectHandler(base::BindRepeating(
      [] { VLOG(1) << "UpdateService client disconnected."; }));
  maker_server_ =
      std::make_unique<NamedReceiverServer<ferrow::mojom::FerrowUpdateService>>(
          CreateServerEndpointOptions(GetFerrowServerName(scope)),
          base::BindRepeating([](ferrow::mojom::FerrowUpdateService* impl,
                                 const named_mojo_ipc_server::PeerInfo&)
                                  -> void* { return impl; },
                              base::Unretained(maker_impl)));
  maker_server_->SetDisconnectHandler(base::BindRepeating(
      [] { FERROW_VLOG(1) << "FerrowUpdateService client disconnected."; }));
  // Both servers start only after their implementations and disconnect handlers are set, so the
  // first client finds a complete object.
  update_server_->StartServer();
  maker_server_->StartServer();
}

// Each server is stopped and destroyed before the restricted stub it points to: the maker server
// before restricted_maker_service_, the update server before restricted_service_. Swapping a pair
// would leave a server holding a dangling pointer.
UpdateServiceStub::~UpdateServiceStub() {
  task_start_.Reset();
  task_end_.Reset();
  service_.reset();
  maker_server_->StopServer();
  maker_server_.reset();
  restricted_maker_service_.reset();
  update_server_->StopServer();
  update_server_.reset();
  restricted_service_.reset();
}

// Shows the pattern for calls with a single reply: start the task, call the service, and bind the
// reply with a copy of task_end_. The copy lets the answer finish without reaching back into this
// object.
void UpdateServiceStub::GetVersion(TextCallback callback) {
  task_start_.Run();
  service_->GetVersion(base::BindOnce(
      [](TextCallback reply, const base::RepeatingClosure& task_end,
         const base::Version& version) {
        // GetString expects a valid version, so validity is checked first. A version of 1.2.3 is
        // sent as "1.2.3", and an unparsable one as the word "invalid".
        std::move(reply).Run(version.IsValid() ? version.GetString()
                                               : "invalid");
        // Runs after the reply, so the task stays open until the answer has been handed over.
        task_end.Run();
      },
      std::move(callback), task_end_));
}

void UpdateServiceStub::FetchPolicies(int reason, ResultCallback callback) {
  task_start_.Run();
  // The callback is converted explicitly so that BindStubReply sees a reply taking an int.
  service_->FetchPolicies(
      reason, BindStubReply(base::OnceCallback<void(int)>(std::move(callback)),
                            task_end_));
}

void UpdateServiceStub::RegisterApp(
    std::unique_ptr<RegistrationRequest> registration,
    ResultCallback callback) {
  task_start_.Run();
  // The request must not be null, as it is dereferenced here. It is destroyed when this method
  // returns, since the service gets the object and not the owning pointer.
  service_->RegisterApp(
      *registration,
      BindStubReply(base::OnceCallback<void(int)>(std::move(callback)),
                    task_end_));
}

void UpdateServiceStub::GetAppStates(AppStatesCallback callback) {
  task_start_.Run();
  service_->GetAppStates(base::BindOnce(
      [](AppStatesCallback reply, const base::RepeatingClosure& task_end,
         const std::vector<AppState>& states) {
        // The service lends its list by const reference, so the reply is given a separate copy.
        std::move(reply).Run(std::vector<AppState>(states));
        task_end.Run();
      },
      std::move(callback), task_end_));
}

void UpdateServiceStub::RunPeriodicTasks(base::OnceClosure callback) {
  task_start_.Run();
  service_->RunPeriodicTasks(BindStubReply(std::move(callback), task_end_));
}

// The mojo reply only delivers the progress channel, so it does not end the task. The end closure
// goes into observer.done instead and runs when the service reports its final result.
void UpdateServiceStub::UpdateAll(ObserverCallback callback) {
  task_start_.Run();
  ObserverCallbacks observer = MakeObserver(std::move(callback), task_end_);
  service_->UpdateAll(observer.state_update, std::move(observer.done));
}

void UpdateServiceStub::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    updater::UpdateService::Priority priority,
    updater::UpdateService::PolicySameVersionUpdate policy,
    bool check_only,
    const std::optional<std::string>& language,
    ObserverCallback callback) {
  task_start_.Run();
  ObserverCallbacks observer = MakeObserver(std::move(callback), task_end_);
  // A check alone installs nothing, so install_data_index is not passed on. The service is called
  // directly and not through this class's CheckForUpdate, which would start a second task and
  // reply a second time.
  if (check_only) {
    service_->CheckForUpdate(app_id, priority, policy,
                             LanguageOrEmpty(language), observer.state_update,
                             std::move(observer.done));
    return;
  }
  service_->Update(app_id, install_data_index, priority, policy,
                   LanguageOrEmpty(language), observer.state_update,
                   std::move(observer.done));
}

void UpdateServiceStub::Install(
    std::unique_ptr<RegistrationRequest> registration,
    const std::string& client_install_data,
    const std::string& install_data_index,
    updater::UpdateService::Priority priority,
    const std::optional<std::string>& language,
    ObserverCallback callback) {
  // The start closure comes before MakeObserver and the service call, since a service that
  // finishes at once would otherwise end a task that had not begun.
  task_start_.Run();
  ObserverCallbacks observer = MakeObserver(std::move(callback), task_end_);
  service_->Install(*registration, client_install_data, install_data_index,
                    priority, LanguageOrEmpty(language), observer.state_update,
                    std::move(observer.done));
}

// There is no reply to wait for, so the task spans just the call into the service.
void UpdateServiceStub::CancelInstalls(const std::string& app_id) {
  task_start_.Run();
  service_->CancelInstalls(app_id);
  task_end_.Run();
}

void UpdateServiceStub::RunInstaller(const std::string& app_id,
                                     const base::FilePath& installer_path,
                                     const std::string& install_args,
                                     const std::string& install_data,
                                     const std::string& install_settings,
                                     const std::optional<std::string>& language,
                                     ObserverCallback callback) {
  task_start_.Run();
  ObserverCallbacks observer = MakeObserver(std::move(callback), task_end_);
  // The path and the three installer strings go through unchanged. Only the language is converted,
  // and the outcome arrives over the observer channel.
  service_->RunInstaller(app_id, installer_path, install_args, install_data,
                         install_settings, LanguageOrEmpty(language),
                         observer.state_update, std::move(observer.done));
}

void UpdateServiceStub::CheckForUpdate(
    const std::string& app_id,
    updater::UpdateService::Priority priority,
    updater::UpdateService::PolicySameVersionUpdate policy,
    const std::optional<std::string>& language,
    ObserverCallback callback) {
  task_start_.Run();
  ObserverCallbacks observer = MakeObserver(std::move(callback), task_end_);
  service_->CheckForUpdate(app_id, priority, policy, LanguageOrEmpty(language),
                           observer.state_update, std::move(observer.done));
}

void UpdateServiceStub::GetUpdaterState(UpdaterStateCallback callback) {
  task_start_.Run();
  service_->GetUpdaterState(base::BindOnce(
      [](UpdaterStateCallback reply, const base::RepeatingClosure& task_end,
         const UpdaterState& state) {
        // The reply takes ownership of a heap object, while the service only lends its state,
        // hence the copy.
        std::move(reply).Run(std::make_unique<UpdaterState>(state));
        task_end.Run();
      },
      std::move(callback), task_end_));
}

void UpdateServiceStub::GetPoliciesJson(TextCallback callback) {
  task_start_.Run();
  service_->GetPoliciesJson(base::BindOnce(
      [](TextCallback reply, const base::RepeatingClosure& task_end,
         const std::string& text) {
        std::move(reply).Run(text);
        task_end.Run();
      },
      std::move(callback), task_end_));
}

void UpdateServiceStub::SetPrefs(
    base::Value::Dict prefs,
    ferrow::mojom::FerrowUpdateService::ResultCallback callback) {
  task_start_.Run();
  // The service takes a general base::Value, so the dictionary is moved into one. SendLogMessages
  // does the same with its list.
  service_->FerrowSetPrefs(
      base::Value(std::move(prefs)),
      BindStubReply(base::OnceCallback<void(int)>(std::move(callback)),
                    task_end_));
}

void UpdateServiceStub::SendLogMessages(
    base::Value::List messages,
    ferrow::mojom::FerrowUpdateService::ResultCallback callback) {
  task_start_.Run();
  service_->FerrowSendLogMessages(
      base::Value(std::move(messages)),
      BindStubReply(base::OnceCallback<void(int)>(std::move(callback)),
                    task_end_));
}

// The restricted interface.

UntrustedUpdateServiceStub::UntrustedUpdateServiceStub(UpdateServiceStub* owner)
    : owner_(owner) {}

// Forwarded calls run no task closures here, because the owner's method already does. Running them
// here too would count the call twice.
void UntrustedUpdateServiceStub::GetVersion(TextCallback callback) {
  owner_->GetVersion(std::move(callback));
}

void UntrustedUpdateServiceStub::FetchPolicies(int reason,
                                               ResultCallback callback) {
  owner_->FetchPolicies(reason, std::move(callback));
}

void UntrustedUpdateServiceStub::RegisterApp(
    std::unique_ptr<RegistrationRequest>,
    ResultCallback callback) {
  VLOG(1) << "RegisterApp rejected (untrusted caller)";
  // A refusal is answered on the spot and reaches neither the service nor the task closures. The
  // callback still has to run, or the client would be left waiting for its result.
  std::move(callback).Run(kErrorPermissionDenied);
}

void UntrustedUpdateServiceStub::GetAppStates(AppStatesCallback callback) {
  owner_->GetAppStates(std::move(callback));
}

void UntrustedUpdateServiceStub::RunPeriodicTasks(base::OnceClosure callback) {
  owner_->RunPeriodicTasks(std::move(callback));
}

void UntrustedUpdateServiceStub::UpdateAll(ObserverCallback callback) {
  owner_->UpdateAll(std::move(callback));
}

void UntrustedUpdateServiceStub::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    updater::UpdateService::Priority /*claimed*/,
    updater::UpdateService::PolicySameVersionUpdate policy,
    bool check_only,
    const std::optional<std::string>& language,
    ObserverCallback callback) {
  // The claimed priority is dropped and kOnDemand sent in its place, while the policy and
  // check_only flag pass unchanged. The language reaches the owner as a present value, and its own
  // LanguageOrEmpty call then leaves it as it is.
  owner_->Update(app_id, install_data_index, kOnDemand, policy, check_only,
                 LanguageOrEmpty(language), std::move(callback));
}

void UntrustedUpdateServiceStub::Install(std::unique_ptr<RegistrationRequest>,
                                         const std::string&,
                                         const std::string&,
                                         updater::UpdateService::Priority,
                                         const std::optional<std::string>&,
                                         ObserverCallback callback) {
  VLOG(1) << "Install rejected (untrusted caller)";
  // The reply has no room for a result, so a refusal uses the normal channel: MakeObserver sends
  // the receiving end, then done sends kPermissionDenied through it. The temporary callbacks die
  // at the end of the statement, which closes the pipe behind the message already written.
  MakeObserver(std::move(callback), base::RepeatingClosure())
      .done.Run(Result::kPermissionDenied);
}

void UntrustedUpdateServiceStub::CancelInstalls(const std::string&) {
  // The method has no callback, so the client is not told of the refusal. The log line is the only
  // trace.
  VLOG(1) << "CancelInstalls rejected (untrusted caller)";
}

void UntrustedUpdateServiceStub::RunInstaller(const std::string&,
                                              const base::FilePath&,
                                              const std::string&,
                                              const std::string&,
                                              const std::string&,
                                              const std::optional<std::string>&,
                                              ObserverCallback callback) {
  VLOG(1) << "RunInstaller rejected (untrusted caller)";
  // Refused in the same way as Install, so the client sees a channel that completes with an error
  // and reports no states.
  MakeObserver(std::move(callback), base::RepeatingClosure())
      .done.Run(Result::kPermissionDenied);
}

void UntrustedUpdateServiceStub::CheckForUpdate(
    const std::string& app_id,
    updater::UpdateService::Priority /*claimed*/,
    updater::UpdateService::PolicySameVersionUpdate policy,
    const std::optional<std::string>& language,
    ObserverCallback callback) {
  // Uses the fixed priority just as Update does, so a check_only Update and a direct check reach
  // the service with the same one.
  owner_->CheckForUpdate(app_id, kOnDemand, policy, LanguageOrEmpty(language),
                         std::move(callback));
}

void UntrustedUpdateServiceStub::GetUpdaterState(
    UpdaterStateCallback callback) {
  owner_->GetUpdaterState(std::move(callback));
}

void UntrustedUpdateServiceStub::GetPoliciesJson(TextCallback callback) {
  owner_->GetPoliciesJson(std::move(callback));
}

void UntrustedUpdateServiceStub::SetPrefs(
    base::Value::Dict,
    ferrow::mojom::FerrowUpdateService::ResultCallback callback) {
  // The allow list still holds the machine's update policy (target version,
  // rollback, channels, delays) and the feature-flag identity: a caller the
  // scope cannot vouch for may not set them for every user.
  FERROW_VLOG(1) << "FerrowSetPrefs rejected (untrusted caller)";
  // The dictionary is discarded unread, and the caller receives the same error code as for a
  // refused RegisterApp.
  std::move(callback).Run(kErrorPermissionDenied);
}

void UntrustedUpdateServiceStub::SendLogMessages(
    base::Value::List,
    ferrow::mojom::FerrowUpdateService::ResultCallback callback) {
  FERROW_VLOG(1) << "FerrowSendLogMessages rejected (untrusted caller)";
  // None of the messages are logged or forwarded. The caller gets only the error code.
  std::move(callback).Run(kErrorPermissionDenied);
}

}  // namespace updater
