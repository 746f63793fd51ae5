/*
 * Forwards the two internal-service calls to a COM server and brings the answers back. A call is
 * posted to the client's task sequence, where it connects, wraps the caller's callback in a
 * reference-counted COM object and hands that object to the server. The object's lifetime decides
 * when a call that reached the server is answered, and each answer is posted back to the sequence
 * the call came from.
 */
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"

namespace updater {
namespace {

constexpr DynamicIids kCallbackIds = {
    "IUpdaterInternalCallback", &kIUpdaterInternalCallbackCodeIid,
    &IID_IUpdaterInternalCallbackUser, &IID_IUpdaterInternalCallbackSystem};

constexpr ComClientIds kInternalIds = {
    "IUpdaterInternal", &CLSID_UpdaterInternalUserClass,
    &CLSID_UpdaterInternalSystemClass, &IID_IUpdaterInternalUser,
    &IID_IUpdaterInternalSystem};

}  // namespace

UpdaterInternalCallback::UpdaterInternalCallback(
    UpdaterScope scope,
    UpdateServiceInternalProxyImpl::Callback callback)
    : DynamicIIDsImpl(scope, kCallbackIds), callback_(std::move(callback)) {}

UpdaterInternalCallback::~UpdaterInternalCallback() {
  // The callback is null here once Disconnect has taken it, so a call already answered with its
  // own error is not answered again.
  if (callback_) {
    std::move(callback_).Run(
        ran_ ? std::nullopt : std::optional<RpcError>(kErrorIpcDisconnect));
  }
}

IFACEMETHODIMP UpdaterInternalCallback::Run(LONG result) {
  VLOG(2) << "Run"
          << " result " << result << ".";
  // Only marks the call as finished. The caller hears of it when the last reference goes, so a
  // server that keeps the object after Run delays the answer.
  ran_ = true;
  return S_OK;
}

// Moves the callback out and leaves the member null, which silences the destructor.
UpdateServiceInternalProxyImpl::Callback UpdaterInternalCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  return std::move(callback_);
}

UpdaterInternalComClient::UpdaterInternalComClient(UpdaterScope scope)
    : ProxyImplBase(scope, kInternalIds) {}

UpdateServiceInternalProxyWinImpl::UpdateServiceInternalProxyWinImpl(
    UpdaterScope scope)
    : impl_(base::MakeSharedRef<UpdaterInternalComClient>(scope)) {}

UpdateServiceInternalProxyWinImpl::~UpdateServiceInternalProxyWinImpl() {
  VLOG(1) << "~UpdateServiceInternalProxyWinImpl";
  UpdaterInternalComClient::Destroy(impl_);
}

void UpdateServiceInternalProxyWinImpl::Run(Callback callback) {
  VLOG(1) << "Run";
  Call(false, std::move(callback));
}

void UpdateServiceInternalProxyWinImpl::Hello(Callback callback) {
  VLOG(1) << "Hello";
  Call(true, std::move(callback));
}

void UpdateServiceInternalProxyWinImpl::Call(bool hello, Callback callback) {
  // The bound reference keeps the client alive until the task has run. The current task runner is
  // read here, on the caller's sequence, not inside the task.
  impl_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterInternalComClient> client, bool hello,
         Callback callback) {
        if (const HRESULT hr = client->ConnectToServer(); FAILED(hr)) {
          std::move(callback).Run(hr);
          return;
        }
        auto* object =
            new UpdaterInternalCallback(client->scope(), std::move(callback));
        const HRESULT hr = hello ? client->server()->Hello(object)
                                 : client->server()->Run(object);
        if (FAILED(hr)) {
          VLOG(2) << (hello ? "Failed to call IUpdaterInternal::Hello"
                            : "Failed to call IUpdaterInternal::Run")
                  << HresultText(hr);
          // Without this the destructor would report kErrorIpcDisconnect in place of the real
          // HRESULT.
          if (Callback answer = object->Disconnect())
            std::move(answer).Run(hr);
        }
        // Gives up the reference held since creation; from then on only references taken by the
        // server keep the object alive.
        object->Release();
      },
      impl_, hello,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(callback))));
}

base::SharedRef<UpdateServiceInternalProxy> CreateUpdateServiceInternalProxy(
    UpdaterScope scope) {
  return base::MakeSharedRef<UpdateServiceInternalProxy>(
      base::MakeSharedRef<UpdateServiceInternalProxyWinImpl>(scope));
}

}  // namespace updater
