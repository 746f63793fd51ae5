// The base of the COM clients of a local server of the client's scope: a
// pool sequence of the client's own, on which every COM call runs, and the
// server's class activated lazily with the scope's variant of the
// interface queried. The owner releases the client with Destroy, so the
// interface goes on that sequence after the queued calls.
#ifndef BRISEL_UPDATER_IPC_PROXY_IMPL_BASE_H_
#define BRISEL_UPDATER_IPC_PROXY_IMPL_BASE_H_

#include <unknwn.h>
#include <windows.h>
#include <wrl/client.h>

#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"

namespace updater {

// The class and interface of one client, by scope.
struct ComClientIds {
  const char* interface_name;
  const CLSID* user_class;
  const CLSID* system_class;
  const IID* user_iid;
  const IID* system_iid;
};

// Activation in a local server of `scope` (`CreateLocalServerInstance`), at
// most twice with 200 ms pauses (after each failure); an unregistered class
// fails at once.
HRESULT CreateComServerObject(const CLSID& clsid,
                              UpdaterScope scope,
                              Microsoft::WRL::ComPtr<IUnknown>* object);

// The log text of a failed activation or query: the HRESULT in lower-case
// hexadecimal.
std::string HresultText(HRESULT hr);

template <typename Derived, typename Interface>
class ProxyImplBase : public base::ThreadSafeRefCounted<Derived> {
 public:
  ProxyImplBase(UpdaterScope scope, const ComClientIds& ids)
      : task_runner_(base::CreateSequenceTaskRunner(
            base::TaskAttributes()
                .MayBlock()
                .WithBaseSyncPrimitives()
                .WithPriority(base::TaskPriority::kUserBlocking)
                .WithShutdownBehaviour(
                    base::TaskShutdownBehaviour::kBlockShutdown))),
        scope_(scope),
        ids_(ids) {
    VLOG(3) << "ProxyImplBase: Interface: " << ids.interface_name
            << ": iid_user: " << Narrow(StringFromGuid(*ids.user_iid))
            << ": iid_system: " << Narrow(StringFromGuid(*ids.system_iid))
            << ": scope: " << (IsSystem() ? "System" : "User");
  }
  ProxyImplBase(const ProxyImplBase&) = delete;
  ProxyImplBase& operator=(const ProxyImplBase&) = delete;

  // Releases the owner's reference on the client's sequence.
  static void Destroy(base::SharedRef<Derived> client) {
    base::SharedRef<base::SequenceTaskRunner> runner = client->task_runner_;
    runner->PostTask(FROM_HERE, base::BindOnce([](base::SharedRef<Derived>) {},
                                               std::move(client)));
  }

  void PostRPCTask(base::OnceClosure task) {
    task_runner_->PostTask(FROM_HERE, std::move(task));
  }

  // On the client's sequence: S_OK with the interface held, else why not.
  // A failure is not kept: the next call activates again.
  HRESULT ConnectToServer() {
    if (server_)
      return S_OK;
    hr_ = CreateServer();
    return server_ ? S_OK : hr_;
  }

  Interface* server() const { return server_.Get(); }
  UpdaterScope scope() const { return scope_; }
  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }

 protected:
  friend class base::ThreadSafeRefCounted<Derived>;
  ~ProxyImplBase() { VLOG(2) << "~ProxyImplBase"; }

 private:
  static std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
  }
  bool IsSystem() const { return scope_ == UpdaterScope::kSystem; }

  HRESULT CreateServer() {
    Microsoft::WRL::ComPtr<IUnknown> object;
    const HRESULT hr = CreateComServerObject(
        IsSystem() ? *ids_.system_class : *ids_.user_class, scope_, &object);
    if (FAILED(hr))
      return hr;
    const IID& iid = IsSystem() ? *ids_.system_iid : *ids_.user_iid;
    Microsoft::WRL::ComPtr<Interface> server;
    const HRESULT query = object->QueryInterface(
        iid, reinterpret_cast<void**>(server.GetAddressOf()));
    if (FAILED(query)) {
      VLOG(2) << "Failed to query the interface: "
              << Narrow(StringFromGuid(iid)) << ": " << HresultText(query);
      return query;
    }
    server_ = std::move(server);
    return S_OK;
  }

  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  const UpdaterScope scope_;
  const ComClientIds ids_;
  // On the client's sequence only.
  Microsoft::WRL::ComPtr<Interface> server_;
  HRESULT hr_ = S_OK;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_PROXY_IMPL_BASE_H_
