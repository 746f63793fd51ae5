/*
 * Forwards update-service operations to a transport object and turns its replies, each a value or
 * an error, into plain callbacks. Each operation except CancelInstalls is packed with its
 * arguments into a repeating call, which CallWithRetries runs first and OnRpcReply runs again
 * after an error, until a value arrives or the attempts are used up. An operation's progress lives
 * in its bound callbacks, not in the proxy, so operations in flight together do not disturb one
 * another. The two Ferrow operations check the kind of value they were given before any call.
 * CreateUpdateServiceProxy joins the proxy to the Windows transport.
 */
#include "brisel/updater/ipc/update_service_proxy.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/ipc/update_service_proxy_win.h"
#include "brisel/updater/updater_helper.h"

namespace updater {
namespace {

// The first try counts too. Attempts are numbered from 1: errors on attempts 1 and 2 start
// attempts 2 and 3, and an error on attempt 3 ends in the fallback.
constexpr int kMaxAttempts = 3;

// Repeating, because one operation may run it several times. The bound arguments must survive each
// run; only the reply is new for each attempt.
template <typename T>
using Call = base::RepeatingCallback<void(UpdateServiceProxyImpl::Reply<T>)>;

// One reply of attempt `attempt`: an error before the last attempt issues
// the call again at once; otherwise the caller gets the value, or the
// fallback.
template <typename T, typename Callback>
void OnRpcReply(base::SharedRef<UpdateServiceProxy> proxy,
                Call<T> call,
                Callback callback,
                T fallback,
                int attempt,
                RpcResult<T> result) {
  // Only a transport error leads to another attempt. A nonzero int from the server is a value and
  // goes straight to the caller.
  if (!result.has_value() && attempt < kMaxAttempts) {
    // `call` is copied into the next reply, not moved, since it is the very object being run here.
    // The proxy reference, the callback and the fallback can move, as this reply has no further
    // use for them.
    call.Run(base::BindOnce(&OnRpcReply<T, Callback>, std::move(proxy), call,
                            std::move(callback), std::move(fallback),
                            attempt + 1));
    return;
  }
  // The transport's own error code is dropped here; after the last attempt the caller sees nothing
  // but the fallback.
  std::move(callback).Run(result.has_value() ? std::move(result).value()
                                             : std::move(fallback));
}

// Starts attempt 1. The proxy reference is bound into the reply and handed from attempt to
// attempt, so the proxy outlives the operation even if the caller lets go of it meanwhile.
template <typename T, typename Callback>
void CallWithRetries(base::SharedRef<UpdateServiceProxy> proxy,
                     Call<T> call,
                     Callback callback,
                     T fallback) {
  call.Run(base::BindOnce(&OnRpcReply<T, Callback>, std::move(proxy), call,
                          std::move(callback), std::move(fallback), 1));
}

// The maker's preferences: the dictionary is held once, and each attempt
// sends a copy of its own.
void CallSetPrefsWithRetries(
    base::SharedRef<UpdateServiceProxy> proxy,
    const base::SharedRef<UpdateServiceProxyImpl>& impl,
    base::Value::Dict prefs,
    base::OnceCallback<void(int)> callback) {
  // Dict has no implicit copy and the transport takes it by value, so moving it out would leave
  // nothing for a second attempt. The shared pointer lets copies of the call refer to the same
  // dictionary.
  CallWithRetries<int>(
      std::move(proxy),
      base::BindRepeating(
          [](const base::SharedRef<UpdateServiceProxyImpl>& impl,
             const std::shared_ptr<base::Value::Dict>& prefs,
             UpdateServiceProxyImpl::Reply<int> reply) {
            impl->FerrowSetPrefs(prefs->Clone(), std::move(reply));
          },
          impl, std::make_shared<base::Value::Dict>(std::move(prefs))),
      std::move(callback), kErrorIpcDisconnect);
}

// The maker's log messages of one call, held once: what the server has
// answered is not sent again by a later attempt.
struct PendingLogMessages {
  // Never shortened: `delivered` is an index into this list, so removing entries would shift what
  // the next attempt sends.
  base::Value::List messages;
  // The leading entries the server has answered.
  size_t delivered = 0;
  // The first of its answers other than 0, else 0.
  int result = 0;
};

// Resumes a partly delivered list. Say 10 messages are given and attempt 1 reports 4 entries with
// answer 0, then 3 with answer 5, then fails. `delivered` is 7, so attempt 2 sends entries 7 to 9.
// If that attempt ends with 0, the caller still gets 5, the first answer other than 0.
void CallSendLogMessagesWithRetries(
    base::SharedRef<UpdateServiceProxy> proxy,
    const base::SharedRef<UpdateServiceProxyImpl>& impl,
    base::Value::List messages,
    base::OnceCallback<void(int)> callback) {
  // Shared by the call, the delivery reports and the final answer, so that progress noted during
  // one attempt is seen by the next.
  auto pending = std::make_shared<PendingLogMessages>();
  pending->messages = std::move(messages);
  CallWithRetries<int>(
      std::move(proxy),
      base::BindRepeating(
          [](const base::SharedRef<UpdateServiceProxyImpl>& impl,
             const std::shared_ptr<PendingLogMessages>& pending,
             UpdateServiceProxyImpl::Reply<int> reply) {
            // Built anew for each attempt and complete before the transport is called, so a
            // delivery report cannot change the range while it is being copied. If everything was
            // delivered but the attempt still failed, the next one sends an empty list.
            base::Value::List rest;
            for (size_t i = pending->delivered; i < pending->messages.size();
                 ++i) {
              rest.Append(pending->messages[i].Clone());
            }
            impl->FerrowSendLogMessages(
                std::move(rest),
                base::BindRepeating(
                    [](const std::shared_ptr<PendingLogMessages>& pending,
                       size_t entries, int result) {
                      // Entries are counted from the start of what was still unsent, hence the
                      // addition. The cap keeps the index within the list even if a report covers
                      // more entries than remained.
                      pending->delivered =
                          std::min(pending->messages.size(),
                                   pending->delivered + entries);
                      // Later answers do not replace the first one other than 0.
                      if (pending->result == 0) {
                        pending->result = result;
                      }
                    },
                    pending),
                std::move(reply));
          },
          impl, pending),
      base::BindOnce(
          [](const std::shared_ptr<PendingLogMessages>& pending,
             base::OnceCallback<void(int)> callback, int result) {
            // A call that failed to the end answers its failure; otherwise
            // the first answer other than 0 of all that arrived.
            std::move(callback).Run(result == kErrorIpcDisconnect ||
                                            pending->result == 0
                                        ? result
                                        : pending->result);
          },
          pending, std::move(callback)),
      kErrorIpcDisconnect);
}

}  // namespace

// The transport is fixed for the proxy's life; each call binds a reference of its own to it.
UpdateServiceProxy::UpdateServiceProxy(
    base::SharedRef<UpdateServiceProxyImpl> impl)
    : impl_(std::move(impl)) {}

UpdateServiceProxy::~UpdateServiceProxy() = default;

// The fallback is a default Version, which is invalid, so callers have to check IsValid() before
// using what they get.
void UpdateServiceProxy::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  CallWithRetries<base::Version>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::GetVersion, impl_),
      std::move(callback), base::Version());
}

// The server's int is passed on unchanged, and kErrorIpcDisconnect stands for no answer after the
// last attempt.
void UpdateServiceProxy::FetchPolicies(int reason,
                                       base::OnceCallback<void(int)> callback) {
  CallWithRetries<int>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::FetchPolicies, impl_,
                          reason),
      std::move(callback), kErrorIpcDisconnect);
}

// The request is copied into the call, so the caller's object may go away before a later attempt.
void UpdateServiceProxy::RegisterApp(const RegistrationRequest& request,
                                     base::OnceCallback<void(int)> callback) {
  CallWithRetries<int>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(
          [](const base::SharedRef<UpdateServiceProxyImpl>& impl,
             const RegistrationRequest& request,
             UpdateServiceProxyImpl::Reply<int> reply) {
            impl->RegisterApp(request, std::move(reply));
          },
          impl_, request),
      std::move(callback), kErrorIpcDisconnect);
}

// After three failures the caller gets an empty list, which looks the same as a server that knows
// no apps.
void UpdateServiceProxy::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  CallWithRetries<std::vector<AppState>>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::GetAppStates, impl_),
      std::move(callback), std::vector<AppState>());
}

// The closure takes no result, so the adapter drops the int. It therefore runs after a failure as
// well and does not show that the tasks ran.
void UpdateServiceProxy::RunPeriodicTasks(base::OnceClosure callback) {
  CallWithRetries<int>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::RunPeriodicTasks, impl_),
      base::BindOnce(
          [](base::OnceClosure callback, int) { std::move(callback).Run(); },
          std::move(callback)),
      kErrorIpcDisconnect);
}

// Attempts share one `state_update`, so a caller may see states from a failed attempt followed by
// those of the next.
void UpdateServiceProxy::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  CallWithRetries<Result>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::CheckForUpdate, impl_,
                          app_id, priority, policy_same_version_update,
                          language, state_update),
      std::move(callback), Result::kIPCConnectionFailed);
}

// A new attempt repeats the whole request. A transport error says only that no result arrived, not
// that the server did nothing.
void UpdateServiceProxy::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  CallWithRetries<Result>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::Update, impl_, app_id,
                          install_data_index, priority,
                          policy_same_version_update, language, state_update),
      std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::UpdateAll(StateChangeCallback state_update,
                                   Callback callback) {
  CallWithRetries<Result>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::UpdateAll, impl_,
                          state_update),
      std::move(callback), Result::kIPCConnectionFailed);
}

// The call keeps its own copies of the registration and strings and lends them to each attempt by
// const reference.
void UpdateServiceProxy::Install(const RegistrationRequest& registration,
                                 const std::string& client_install_data,
                                 const std::string& install_data_index,
                                 Priority priority,
                                 const std::string& language,
                                 StateChangeCallback state_update,
                                 Callback callback) {
  CallWithRetries<Result>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(
          [](const base::SharedRef<UpdateServiceProxyImpl>& impl,
             const RegistrationRequest& registration,
             const std::string& client_install_data,
             const std::string& install_data_index, Priority priority,
             const std::string& language,
             const StateChangeCallback& state_update,
             UpdateServiceProxyImpl::Reply<Result> reply) {
            impl->Install(registration, client_install_data, install_data_index,
                          priority, language, state_update, std::move(reply));
          },
          impl_, registration, client_install_data, install_data_index,
          priority, language, state_update),
      std::move(callback), Result::kIPCConnectionFailed);
}

// The transport gives no reply to this operation, so there is no error that could start another
// attempt.
void UpdateServiceProxy::CancelInstalls(const std::string& app_id) {
  impl_->CancelInstalls(app_id);
}

void UpdateServiceProxy::RunInstaller(const std::string& app_id,
                                      const base::FilePath& installer_path,
                                      const std::string& install_args,
                                      const std::string& install_data,
                                      const std::string& install_settings,
                                      const std::string& language,
                                      StateChangeCallback state_update,
                                      Callback callback) {
  CallWithRetries<Result>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::RunInstaller, impl_, app_id,
                          installer_path, install_args, install_data,
                          install_settings, language, state_update),
      std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::FerrowSetPrefs(
    base::Value prefs,
    base::OnceCallback<void(int)> callback) {
  // Here the callback runs before the method returns, unlike a reply that comes through the
  // transport. An empty dictionary passes the check and is sent.
  if (!prefs.is_dict()) {
    LOG(ERROR) << "FerrowSetPrefs needs a dictionary.";
    std::move(callback).Run(kErrorIpcDisconnect);
    return;
  }
  CallSetPrefsWithRetries(base::SharedRef<UpdateServiceProxy>(this), impl_,
                          std::move(prefs).TakeDict(), std::move(callback));
}

void UpdateServiceProxy::FerrowSendLogMessages(
    base::Value messages,
    base::OnceCallback<void(int)> callback) {
  // As in FerrowSetPrefs, the callback runs inside this call, with the same code that exhausted
  // attempts give. An empty list is still sent.
  if (!messages.is_list()) {
    LOG(ERROR) << "FerrowSendLogMessages needs a list.";
    std::move(callback).Run(kErrorIpcDisconnect);
    return;
  }
  CallSendLogMessagesWithRetries(base::SharedRef<UpdateServiceProxy>(this),
                                 impl_, std::move(messages.GetList()),
                                 std::move(callback));
}

// The fallback is a default-constructed state, with no sign that it did not come from the server.
void UpdateServiceProxy::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  CallWithRetries<UpdaterState>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::GetUpdaterState, impl_),
      std::move(callback), UpdaterState());
}

// The fallback is an empty string, which is not valid JSON, so callers should test for it before
// parsing.
void UpdateServiceProxy::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  CallWithRetries<std::string>(
      base::SharedRef<UpdateServiceProxy>(this),
      base::BindRepeating(&UpdateServiceProxyImpl::GetPoliciesJson, impl_),
      std::move(callback), std::string());
}

base::SharedRef<UpdateService> CreateUpdateServiceProxy(UpdaterScope scope) {
  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(
      base::MakeSharedRef<UpdateServiceProxyWinImpl>(scope));
  // The helper is optional. When there is one, it gets the finished proxy before the caller of
  // this function does.
  if (UpdaterHelper* helper = GetUpdaterHelper()) {
    // A client has no network fetchers and no preferences to hand over.
    helper->OnUpdateServiceCreated(proxy, NetworkFetcherCreateCallback(),
                                   nullptr);
  }
  return proxy;
}

}  // namespace updater
