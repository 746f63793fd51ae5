// The client side of one version's internal service: a transport that
// reports whether each call got through, and the wrapper that callers use,
// which issues a call again while the transport fails.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_

#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/update_service_internal.h"

namespace updater {

// One transport to an internal server (COM or mojo). Each callback runs
// once, on the caller's sequence: empty when the server finished the call,
// the transport's error when the call did not get through.
class UpdateServiceInternalProxyImpl
    : public base::ThreadSafeRefCounted<UpdateServiceInternalProxyImpl> {
 public:
  using Callback = base::OnceCallback<void(std::optional<RpcError>)>;

  virtual void Run(Callback callback) = 0;
  virtual void Hello(Callback callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateServiceInternalProxyImpl>;
  virtual ~UpdateServiceInternalProxyImpl() = default;
};

// An internal service in another process. A call whose transport fails is
// issued again at once, three attempts in all; the caller's callback runs
// once either way and learns nothing of the error.
class UpdateServiceInternalProxy : public UpdateServiceInternal {
 public:
  static constexpr int kMaxAttempts = 3;

  explicit UpdateServiceInternalProxy(
      base::SharedRef<UpdateServiceInternalProxyImpl> impl);

  // UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  enum class Call { kRun, kHello };

  ~UpdateServiceInternalProxy() override;

  void Issue(Call call, int attempt, base::OnceClosure callback);
  void OnReply(Call call,
               int attempt,
               base::OnceClosure callback,
               std::optional<RpcError> error);

  const base::SharedRef<UpdateServiceInternalProxyImpl> impl_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
