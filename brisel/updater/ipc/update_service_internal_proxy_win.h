// The COM client of this version's internal service of a scope: Run and
// Hello go to IUpdaterInternal on the client's own sequence, and the
// server's release of the callback object ends the call.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_

#include <windows.h>

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/ipc/dynamic_iids_impl.h"
#include "brisel/updater/ipc/proxy_impl_base.h"
#include "brisel/updater/ipc/update_service_internal_proxy.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

inline constexpr IID kIUpdaterInternalCallbackCodeIid = {
    0x4b81bfd5,
    0x0ce6,
    0x5f09,
    {0x98, 0x80, 0x0e, 0xce, 0x10, 0xab, 0x29, 0x33}};

// Whatever result the server gives, a call it finished (it ran Run)
// answers success: the internal service's outcome is not the client's to
// see. A server that lets go without Run has dropped the call, which
// answers the IPC failure.
class UpdaterInternalCallback
    : public DynamicIIDsImpl<IUpdaterInternalCallback> {
 public:
  UpdaterInternalCallback(UpdaterScope scope,
                          UpdateServiceInternalProxyImpl::Callback callback);

  IFACEMETHODIMP Run(LONG result) override;
  UpdateServiceInternalProxyImpl::Callback Disconnect();

 private:
  ~UpdaterInternalCallback() override;

  UpdateServiceInternalProxyImpl::Callback callback_;
  bool ran_ = false;
};

class UpdaterInternalComClient
    : public ProxyImplBase<UpdaterInternalComClient, IUpdaterInternal> {
 public:
  explicit UpdaterInternalComClient(UpdaterScope scope);

 private:
  friend class base::ThreadSafeRefCounted<UpdaterInternalComClient>;
  ~UpdaterInternalComClient() = default;
};

class UpdateServiceInternalProxyWinImpl
    : public UpdateServiceInternalProxyImpl {
 public:
  // Does no COM work: the server is reached on the first call.
  explicit UpdateServiceInternalProxyWinImpl(UpdaterScope scope);

  void Run(Callback callback) override;
  void Hello(Callback callback) override;

 private:
  ~UpdateServiceInternalProxyWinImpl() override;

  void Call(bool hello, Callback callback);

  const base::SharedRef<UpdaterInternalComClient> impl_;
};

// This version's internal service of `scope` over COM, retried while the
// transport fails. Creating it does no COM work.
base::SharedRef<UpdateServiceInternalProxy> CreateUpdateServiceInternalProxy(
    UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
