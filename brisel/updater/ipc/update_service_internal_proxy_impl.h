// The transport beneath the retrying internal-service proxy: Run and Hello
// of one updater version's internal service in its server process.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_IMPL_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_IMPL_H_

#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/ipc/rpc.h"

namespace updater {

// Each callback runs once, on the sequence of the call: empty when the
// server finished the call, the transport's error when it did not.
class UpdateServiceInternalProxyImpl
    : public base::ThreadSafeRefCounted<UpdateServiceInternalProxyImpl> {
 public:
  using Callback = base::OnceCallback<void(std::optional<RpcError>)>;

  UpdateServiceInternalProxyImpl() = default;
  UpdateServiceInternalProxyImpl(const UpdateServiceInternalProxyImpl&) =
      delete;
  UpdateServiceInternalProxyImpl& operator=(
      const UpdateServiceInternalProxyImpl&) = delete;

  virtual void Run(Callback callback) = 0;
  virtual void Hello(Callback callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateServiceInternalProxyImpl>;
  virtual ~UpdateServiceInternalProxyImpl() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_IMPL_H_
