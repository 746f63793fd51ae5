/*
 * Carries update-service operations over mojo pipes to a server in another process. A call first
 * makes sure a link exists: a fresh pipe is bound at once, so messages can queue in it while the
 * dial runs, and its far end is fused with the server's pipe when the dial answers. Resetting a
 * remote drops the replies waiting on it, and a reply dropped unrun reports a disconnection; the
 * next call then dials afresh. The main client keeps two separate links, one of them for the
 * Ferrow operations, while the internal client has one. Remotes and connections are used on the
 * calling sequence, to which dial answers are posted back.
 */
#include "brisel/updater/ipc/update_service_proxy_mojo_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/ipc/dialer.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/ipc/state_change_observer_impl.h"
#include "mojo/public/c/system/thunks.h"

namespace updater {
namespace {

// The caller's reply, posted to this sequence; dropped unrun, it answers the
// disconnection. Posting also keeps a reply that a reset drops from running
// inside the reset.
template <typename T>
base::OnceCallback<void(RpcResult<T>)> Answer(
    base::OnceCallback<void(RpcResult<T>)> callback) {
  // The runner is read here, so this must be called on the sequence where the caller expects its
  // reply.
  return BindPostTask(
      base::CurrentSequencedTaskRunner(),
      WithDefaultReply(std::move(callback),
                       RpcResult<T>::Error(kErrorIpcDisconnect)));
}

// Whatever int the server sends becomes a value, even a nonzero one. Only a reply dropped unrun
// becomes an error, and only that makes the retrying proxy try again.
base::OnceCallback<void(int32_t)> IntReply(
    base::OnceCallback<void(RpcResult<int>)> callback) {
  return base::BindOnce(
      [](base::OnceCallback<void(RpcResult<int>)> answer, int32_t result) {
        std::move(answer).Run(RpcResult<int>(result));
      },
      Answer(std::move(callback)));
}

// State changes and the final result share one observer, so these operations do not go through
// Answer(); what a dropped observer reports is up to MakeStateChangeObserver.
mojom::UpdateService::ObserverCallback Observer(
    UpdateService::StateChangeCallback state_update,
    UpdateServiceProxyImpl::Reply<UpdateService::Result> callback) {
  return MakeStateChangeObserver(std::move(state_update), std::move(callback));
}

// A fresh pipe: the remote's end bound to `remote`, the far end returned
// for the dial to fuse. On failure the remote is left unbound.
template <typename Interface>
mojo::PendingReceiverEndpoint BindToFreshPipe(mojo::Remote<Interface>& remote) {
  mojo::MojoHandle near_end = 0;
  mojo::MojoHandle far_end = 0;
  // Callers learn of the failure by testing is_bound() afterwards, not from the returned endpoint,
  // so the remote must not stay bound on this path.
  if (mojo::MojoCreateMessagePipe(nullptr, &near_end, &far_end) !=
          mojo::MOJO_RESULT_OK ||
      !near_end) {
    remote.reset();
    return mojo::PendingReceiverEndpoint();
  }
  // Bound before any server is known. Calls made from now on wait in the pipe until its far end is
  // fused.
  remote.Bind(mojo::PendingRemoteEndpoint(near_end, 0));
  return mojo::PendingReceiverEndpoint(far_end);
}

// Joins the server over `endpoint` and fuses `pipe` with the joined pipe;
// the connection that carries it on success, else null (both pipes
// closed).
std::unique_ptr<mojo::PeerConnection> Fuse(
    mojo::PendingReceiverEndpoint pipe,
    mojo::PlatformChannelEndpoint endpoint) {
  auto connection = std::make_unique<mojo::PeerConnection>();
  const mojo::MojoHandle joined = connection->Connect(std::move(endpoint));
  // Both raw handles are taken before either is tested. From here no object owns them, so each
  // failure path has to close whichever one exists.
  const mojo::MojoHandle far_end = pipe.TakePipe();
  if (!joined || !far_end) {
    if (joined)
      mojo::MojoClose(joined);
    if (far_end)
      mojo::MojoClose(far_end);
    return nullptr;
  }
  // Fusing consumes both ends, whatever the outcome.
  if (mojo::MojoFuseMessagePipes(far_end, joined, nullptr) !=
      mojo::MOJO_RESULT_OK) {
    return nullptr;
  }
  // The caller has to keep this object for as long as the link is in use, since it carries the
  // joined pipe.
  return connection;
}

base::Time DeadlineAfter(base::TimeDelta timeout) {
  return base::Time::Now() + timeout;  // saturates
}

// Owned by a GetVersion reply: while it lives, the delayed task may drop
// the link; the reply disarms it first.
class GetVersionTimeout {
 public:
  explicit GetVersionTimeout(base::OnceClosure on_timeout)
      : on_timeout_(std::move(on_timeout)) {}
  // The delayed task holds only this weak reference, so it does nothing once the reply, and this
  // object with it, is gone.
  base::WeakRef<GetVersionTimeout> GetWeakRef() {
    return weak_factory_.GetWeakRef();
  }
  // Called when the version arrives in time. Without it the timer could still drop a working link,
  // and with it the other calls waiting there.
  void Disarm() {
    on_timeout_.Reset();
    weak_factory_.InvalidateWeakRefs();
  }
  // Dropping the link destroys the reply and this object with it: nothing
  // of it is touched after the closure runs.
  void Fire() {
    // Moved to the stack first, because running the closure destroys this object and would
    // otherwise destroy the closure in the middle of its own run.
    base::OnceClosure on_timeout = std::move(on_timeout_);
    if (on_timeout)
      std::move(on_timeout).Run();
  }

 private:
  base::OnceClosure on_timeout_;
  // Declared last so that it is destroyed first, which ends the weak references before the closure
  // goes.
  base::WeakRefFactory<GetVersionTimeout> weak_factory_{this};
};

}  // namespace

// Makes no contact with a server; the first operation starts the dial.
UpdateServiceProxyMojoImpl::UpdateServiceProxyMojoImpl(
    UpdaterScope scope,
    base::TimeDelta get_version_timeout)
    : scope_(scope), get_version_timeout_(get_version_timeout) {}

UpdateServiceProxyMojoImpl::~UpdateServiceProxyMojoImpl() {
  VLOG(1) << "~UpdateServiceProxyMojoImpl";
  // Comes first so that neither a late dial answer nor a disconnect handler can call into an
  // object that is being torn down. Resetting the remotes below drops waiting replies, and those
  // made by Answer() are posted rather than run in here.
  weak_factory_.InvalidateWeakRefs();
  ferrow_server_.Reset();
  server_.Reset();
  ferrow_remote_.reset();
  ferrow_connection_.reset();
  remote_.reset();
  connection_.reset();
}

// Starts a dial unless one is running or a link is up; a bound remote stands for both cases. It
// returns without waiting, and a failure shows later, when the remote is reset.
void UpdateServiceProxyMojoImpl::EnsureConnecting() {
  VLOG(1) << "EnsureConnecting";
  if (remote_.is_bound())
    return;
  mojo::PendingReceiverEndpoint far_end = BindToFreshPipe(remote_);
  // No pipe, no dial. The operation then finds no proxy, and its dropped reply reports the
  // disconnection.
  if (!remote_.is_bound())
    return;
  // The dial answer is posted to this sequence and holds the client weakly, so an unfinished dial
  // does not keep it alive. The number from `dials_` lets OnConnected tell this dial from an
  // earlier one.
  ConnectMojo(
      scope_, /*is_internal=*/false, DeadlineAfter(kUpdateServiceDialTimeout),
      BindPostTask(base::CurrentSequencedTaskRunner(),
                   base::BindOnce(&UpdateServiceProxyMojoImpl::OnConnected,
                                  weak_factory_.GetWeakRef(), ++dials_,
                                  std::move(far_end))));
}

// Builds the second link in the same way but dials by server name. It has its own remote and
// connection, so losing one link does not touch the other.
void UpdateServiceProxyMojoImpl::EnsureFerrowConnecting() {
  FERROW_VLOG(1) << "EnsureFerrowConnecting";
  if (ferrow_remote_.is_bound())
    return;
  const std::wstring name = GetFerrowServerName(scope_);
  mojo::PendingReceiverEndpoint far_end = BindToFreshPipe(ferrow_remote_);
  if (!ferrow_remote_.is_bound())
    return;
  ConnectMojoWithServerName(
      scope_, DeadlineAfter(kUpdateServiceDialTimeout),
      BindPostTask(
          base::CurrentSequencedTaskRunner(),
          base::BindOnce(&UpdateServiceProxyMojoImpl::OnFerrowConnected,
                         weak_factory_.GetWeakRef(), std::move(far_end))),
      name);
}

void UpdateServiceProxyMojoImpl::OnConnected(
    uint64_t dial,
    mojo::PendingReceiverEndpoint pipe,
    std::optional<mojo::PlatformChannelEndpoint> endpoint,
    Microsoft::WRL::ComPtr<IUnknown> server) {
  VLOG(1) << "OnConnected";
  // GetVersion's timeout can reset the remote while a dial is running. If dial 1 is given up and a
  // new call starts dial 2, the remote is bound again when dial 1 answers, but 1 is not 2, so the
  // late answer is ignored. Without the number, the old pipe would be attached to the new attempt.
  if (!remote_.is_bound() || dial != dials_) {
    LOG(ERROR) << "Remote was reset during connection initialization.";
    return;
  }
  // The reset drops the calls queued during the dial, which is how their callers learn that it
  // failed, and unbinds the remote so the next call can dial again.
  if (!endpoint) {
    remote_.reset();
    return;
  }
  std::unique_ptr<mojo::PeerConnection> connection =
      Fuse(std::move(pipe), std::move(*endpoint));
  if (!connection) {
    LOG(ERROR) << "Failed to fuse Mojo pipes for RPC.";
    remote_.reset();
    return;
  }
  // Stored before the handler is set, because OnDisconnected drops the connection together with
  // the remote.
  connection_ = std::move(connection);
  server_ = std::move(server);
  remote_.set_disconnect_handler(base::BindOnce(
      &UpdateServiceProxyMojoImpl::OnDisconnected, weak_factory_.GetWeakRef()));
  // A link that failed already takes no handler.
  if (!remote_.is_connected())
    OnDisconnected();
}

// Needs no dial number: GetVersion's timeout does not touch this remote, and its disconnect
// handler is set only below. The remote thus stays bound throughout a dial, and no second dial can
// start before this answer.
void UpdateServiceProxyMojoImpl::OnFerrowConnected(
    mojo::PendingReceiverEndpoint pipe,
    std::optional<mojo::PlatformChannelEndpoint> endpoint,
    Microsoft::WRL::ComPtr<IUnknown> server) {
  FERROW_VLOG(1) << "OnFerrowConnected";
  if (!endpoint) {
    ferrow_remote_.reset();
    return;
  }
  std::unique_ptr<mojo::PeerConnection> connection =
      Fuse(std::move(pipe), std::move(*endpoint));
  if (!connection) {
    FERROW_LOG(ERROR) << "Failed to fuse Mojo pipes for Ferrow RPC.";
    ferrow_remote_.reset();
    return;
  }
  ferrow_connection_ = std::move(connection);
  ferrow_server_ = std::move(server);
  // The test that follows covers a link that was lost before the handler was in place.
  ferrow_remote_.set_disconnect_handler(
      base::BindOnce(&UpdateServiceProxyMojoImpl::OnFerrowDisconnected,
                     weak_factory_.GetWeakRef()));
  if (!ferrow_remote_.is_connected())
    OnFerrowDisconnected();
}

// Reached from the disconnect handler, from OnConnected when the link is already dead, and from
// GetVersion's timeout. Afterwards the remote is unbound, so waiting replies are dropped and the
// next call starts a new dial.
void UpdateServiceProxyMojoImpl::OnDisconnected() {
  VLOG(1) << "OnDisconnected";
  connection_.reset();
  remote_.reset();
}

void UpdateServiceProxyMojoImpl::OnFerrowDisconnected() {
  FERROW_VLOG(1) << "OnFerrowDisconnected";
  ferrow_connection_.reset();
  ferrow_remote_.reset();
}

// The only operation here with a time limit of its own. If no version arrives in time, the link is
// reset, the reply is dropped with it, and the caller gets kErrorIpcDisconnect. Under the retrying
// proxy each attempt has its own limit, so three silent attempts take about three times the
// timeout.
void UpdateServiceProxyMojoImpl::GetVersion(Reply<base::Version> callback) {
  VLOG(1) << "GetVersion";
  EnsureConnecting();
  // On timeout the whole main link goes, so other calls waiting on it fail too. The weak reference
  // covers a client that is gone by then.
  auto timeout = std::make_unique<GetVersionTimeout>(base::BindOnce(
      &UpdateServiceProxyMojoImpl::OnDisconnected, weak_factory_.GetWeakRef()));
  // Must be posted before `timeout` is moved into the reply below, as the weak reference is taken
  // from it here.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(&GetVersionTimeout::Fire, timeout->GetWeakRef()),
      get_version_timeout_);
  auto reply = base::BindOnce(
      [](std::unique_ptr<GetVersionTimeout> timeout,
         Reply<base::Version> answer, const std::string& text) {
        // Disarmed before the answer, so the timer can no longer reset a link that has just proved
        // to work.
        timeout->Disarm();
        // A text that is no version still answers: an invalid one.
        std::move(answer).Run(RpcResult<base::Version>(base::Version(text)));
      },
      std::move(timeout), Answer(std::move(callback)));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->GetVersion(std::move(reply));
}

void UpdateServiceProxyMojoImpl::FetchPolicies(int reason,
                                               Reply<int> callback) {
  VLOG(1) << "FetchPolicies";
  EnsureConnecting();
  // Built even if there turns out to be no proxy: leaving the method then drops it, and that drop
  // gives the caller its answer. The other operations with a reply rely on the same order.
  auto reply = IntReply(std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->FetchPolicies(reason, std::move(reply));
}

void UpdateServiceProxyMojoImpl::RegisterApp(const RegistrationRequest& request,
                                             Reply<int> callback) {
  VLOG(1) << "RegisterApp";
  EnsureConnecting();
  auto reply = IntReply(std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get()) {
    // The message takes ownership of a request, so it gets a copy; the caller's object is needed
    // again if there is another attempt.
    proxy->RegisterApp(std::make_unique<RegistrationRequest>(request),
                       std::move(reply));
  }
}

void UpdateServiceProxyMojoImpl::GetAppStates(
    Reply<std::vector<AppState>> callback) {
  VLOG(1) << "GetAppStates";
  EnsureConnecting();
  // An empty list from the server is a value like any other and does not lead to a retry.
  auto reply = base::BindOnce(
      [](Reply<std::vector<AppState>> answer, std::vector<AppState> states) {
        std::move(answer).Run(
            RpcResult<std::vector<AppState>>(std::move(states)));
      },
      Answer(std::move(callback)));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->GetAppStates(std::move(reply));
}

void UpdateServiceProxyMojoImpl::RunPeriodicTasks(Reply<int> callback) {
  VLOG(1) << "RunPeriodicTasks";
  EnsureConnecting();
  // The server's reply carries no data, so its arrival alone counts as success and is reported as
  // 0.
  auto reply = base::BindOnce(
      [](Reply<int> answer) { std::move(answer).Run(RpcResult<int>(0)); },
      Answer(std::move(callback)));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->RunPeriodicTasks(std::move(reply));
}

void UpdateServiceProxyMojoImpl::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "CheckForUpdate";
  EnsureConnecting();
  auto reply = Observer(std::move(state_update), std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get()) {
    proxy->CheckForUpdate(app_id, priority, policy_same_version_update,
                          language, std::move(reply));
  }
}

void UpdateServiceProxyMojoImpl::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "Update";
  EnsureConnecting();
  auto reply = Observer(std::move(state_update), std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get()) {
    // This message has a check-only flag, always false here; checking without updating goes
    // through CheckForUpdate.
    proxy->Update(app_id, install_data_index, priority,
                  policy_same_version_update, /*check_only=*/false, language,
                  std::move(reply));
  }
}

void UpdateServiceProxyMojoImpl::UpdateAll(StateChangeCallback state_update,
                                           Reply<Result> callback) {
  VLOG(1) << "UpdateAll";
  EnsureConnecting();
  auto reply = Observer(std::move(state_update), std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->UpdateAll(std::move(reply));
}

void UpdateServiceProxyMojoImpl::Install(
    const RegistrationRequest& registration,
    const std::string& client_install_data,
    const std::string& install_data_index,
    Priority priority,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "Install";
  EnsureConnecting();
  auto reply = Observer(std::move(state_update), std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get()) {
    // Copied for the same reason as in RegisterApp: the message owns its request, while the caller
    // keeps its own.
    proxy->Install(std::make_unique<RegistrationRequest>(registration),
                   client_install_data, install_data_index, priority, language,
                   std::move(reply));
  }
}

// May start a dial just to deliver the cancellation, which then waits in the pipe. With no reply
// to drop, a failed dial or missing proxy goes unreported.
void UpdateServiceProxyMojoImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  EnsureConnecting();
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->CancelInstalls(app_id);
}

void UpdateServiceProxyMojoImpl::RunInstaller(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "RunInstaller";
  EnsureConnecting();
  auto reply = Observer(std::move(state_update), std::move(callback));
  if (mojom::UpdateServiceProxy* proxy = remote_.get()) {
    proxy->RunInstaller(app_id, installer_path, install_args, install_data,
                        install_settings, language, std::move(reply));
  }
}

void UpdateServiceProxyMojoImpl::GetUpdaterState(Reply<UpdaterState> callback) {
  VLOG(1) << "GetUpdaterState";
  EnsureConnecting();
  // A null state from the server becomes a default-constructed one and still counts as a value, so
  // it is not retried.
  auto reply = base::BindOnce(
      [](Reply<UpdaterState> answer, std::unique_ptr<UpdaterState> state) {
        std::move(answer).Run(RpcResult<UpdaterState>(state ? std::move(*state)
                                                            : UpdaterState()));
      },
      Answer(std::move(callback)));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->GetUpdaterState(std::move(reply));
}

void UpdateServiceProxyMojoImpl::GetPoliciesJson(Reply<std::string> callback) {
  VLOG(1) << "GetPoliciesJson";
  EnsureConnecting();
  // The text is passed on unparsed; checking that it is JSON is left to the caller.
  auto reply = base::BindOnce(
      [](Reply<std::string> answer, const std::string& json) {
        std::move(answer).Run(RpcResult<std::string>(json));
      },
      Answer(std::move(callback)));
  if (mojom::UpdateServiceProxy* proxy = remote_.get())
    proxy->GetPoliciesJson(std::move(reply));
}

// Uses the Ferrow link only, so it works or fails independently of the main one. The dictionary is
// consumed; the retrying proxy passes a clone for each attempt.
void UpdateServiceProxyMojoImpl::FerrowSetPrefs(base::Value::Dict prefs,
                                                Reply<int> callback) {
  FERROW_VLOG(1) << "FerrowSetPrefs";
  EnsureFerrowConnecting();
  auto reply = IntReply(std::move(callback));
  if (ferrow::mojom::FerrowUpdateServiceProxy* proxy = ferrow_remote_.get())
    proxy->SetPrefs(std::move(prefs), std::move(reply));
}

// The list goes out as one message, so there is no partial progress to report. After a failure the
// retrying proxy has counted nothing as delivered and sends the whole list again.
void UpdateServiceProxyMojoImpl::FerrowSendLogMessages(
    base::Value::List messages,
    DeliveredCallback /*delivered*/,
    Reply<int> callback) {
  FERROW_VLOG(1) << "FerrowSendLogMessages";
  EnsureFerrowConnecting();
  auto reply = IntReply(std::move(callback));
  if (ferrow::mojom::FerrowUpdateServiceProxy* proxy = ferrow_remote_.get())
    proxy->SendLogMessages(std::move(messages), std::move(reply));
}

UpdateServiceInternalProxyMojoImpl::UpdateServiceInternalProxyMojoImpl(
    UpdaterScope scope)
    : scope_(scope) {}

// Cannot run during a dial, since the dial holds a counted reference. Weak references go first,
// which keeps the disconnect handler out of the teardown.
UpdateServiceInternalProxyMojoImpl::~UpdateServiceInternalProxyMojoImpl() {
  weak_factory_.InvalidateWeakRefs();
  server_.Reset();
  remote_.reset();
  connection_.reset();
}

// Here an empty optional means success. Running the closure answers nullopt; dropping it unrun
// destroys the bound answer, which then reports kErrorIpcDisconnect.
base::OnceClosure UpdateServiceInternalProxyMojoImpl::MakeReply(
    Callback callback) {
  Callback answer = BindPostTask(
      base::CurrentSequencedTaskRunner(),
      WithDefaultReply(std::move(callback),
                       std::optional<RpcError>(kErrorIpcDisconnect)));
  return base::BindOnce(
      [](Callback answer) { std::move(answer).Run(std::nullopt); },
      std::move(answer));
}

// The callback reports only whether the server replied, as the message returns no data. Without a
// link, the dropped closure answers instead.
void UpdateServiceInternalProxyMojoImpl::Run(Callback callback) {
  VLOG(1) << "Run";
  EnsureConnecting();
  base::OnceClosure reply = MakeReply(std::move(callback));
  if (mojom::UpdateServiceInternalProxy* proxy = remote_.get())
    proxy->Run(std::move(reply));
}

void UpdateServiceInternalProxyMojoImpl::Hello(Callback callback) {
  VLOG(1) << "Hello";
  EnsureConnecting();
  base::OnceClosure reply = MakeReply(std::move(callback));
  if (mojom::UpdateServiceInternalProxy* proxy = remote_.get())
    proxy->Hello(std::move(reply));
}

// Works like the main client's dial, with the internal flag set and its own timeout. Calls made
// while a dial is running find the remote bound and queue in the same pipe.
void UpdateServiceInternalProxyMojoImpl::EnsureConnecting() {
  if (remote_.is_bound())
    return;
  mojo::PendingReceiverEndpoint far_end = BindToFreshPipe(remote_);
  if (!remote_.is_bound())
    return;
  // A counted reference: the client lives until the dial has answered.
  ConnectMojo(scope_, /*is_internal=*/true,
              DeadlineAfter(kInternalServiceDialTimeout),
              BindPostTask(
                  base::CurrentSequencedTaskRunner(),
                  base::BindOnce(
                      &UpdateServiceInternalProxyMojoImpl::OnConnected,
                      base::SharedRef<UpdateServiceInternalProxyMojoImpl>(this),
                      std::move(far_end))));
}

// No dial number is needed: nothing resets the remote until this answer arrives, so a second dial
// cannot overtake it. Either failure below resets the remote, which answers the queued calls and
// lets a later one dial again.
void UpdateServiceInternalProxyMojoImpl::OnConnected(
    mojo::PendingReceiverEndpoint pipe,
    std::optional<mojo::PlatformChannelEndpoint> endpoint,
    Microsoft::WRL::ComPtr<IUnknown> server) {
  if (!endpoint) {
    VLOG(2) << "No endpoint received.";
    remote_.reset();
    return;
  }
  std::unique_ptr<mojo::PeerConnection> connection =
      Fuse(std::move(pipe), std::move(*endpoint));
  if (!connection) {
    LOG(ERROR) << "Failed to fuse Mojo pipes for RPC.";
    remote_.reset();
    return;
  }
  connection_ = std::move(connection);
  server_ = std::move(server);
  // Held weakly, unlike the dial answer: a counted reference would make the client own a handler
  // that owns the client, and it would not be destroyed while the link lasts.
  remote_.set_disconnect_handler(
      base::BindOnce(&UpdateServiceInternalProxyMojoImpl::OnDisconnected,
                     weak_factory_.GetWeakRef()));
  if (!remote_.is_connected())
    OnDisconnected();
}

// Leaves the client usable: waiting replies report the disconnection, and the next Run or Hello
// dials again.
void UpdateServiceInternalProxyMojoImpl::OnDisconnected() {
  VLOG(1) << "OnDisconnected";
  connection_.reset();
  remote_.reset();
}

}  // namespace updater
