// The client end of a mojom interface: `RemoteState` holds the pipe until
// first use, then the router and endpoint client made for it; `Remote`
// adds the interface's generated proxy, through which calls go out.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_REMOTE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_REMOTE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace mojo {

class MultiplexRouter;

// The given runner, or the current sequence's default one.
base::SharedRef<base::SequenceTaskRunner> TaskRunnerToUse(
    base::SharedRef<base::SequenceTaskRunner> runner);

// Goes through three stages: unbound; bound, holding just a pipe and a runner; and in use, with a
// router and an endpoint client, when `pipe_` is 0 again.
class RemoteState {
 public:
  RemoteState();
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;
  ~RemoteState();

  void Bind(PendingRemoteEndpoint pending,
            base::SharedRef<base::SequenceTaskRunner> runner);
  // False, making nothing, when no pipe is held.
  bool InitializeEndpointClient(
      bool passes_associated_kinds,
      bool has_sync_methods,
      bool has_uninterruptable_methods,
      std::unique_ptr<MessageSink> payload_validator,
      const char* interface_name,
      InterfaceEndpointClient::MethodInfoFunction method_info,
      InterfaceEndpointClient::MethodNameFunction method_name);

  bool is_bound() const { return pipe_ || endpoint_client_; }
  // False before first use, even on a good pipe, as there is no endpoint client yet.
  bool is_connected() const {
    return endpoint_client_ && !endpoint_client_->HasEncounteredError();
  }
  InterfaceEndpointClient* endpoint_client() const {
    return endpoint_client_.get();
  }
  MultiplexRouter* router() const;
  uint32_t version() const { return version_; }

  // The endpoint client moves by pointer, so a proxy made for it still points to a live object
  // after a swap.
  void Swap(RemoteState* other);
  void Reset();

 private:
  base::SharedRef<MultiplexRouter> router_;
  std::unique_ptr<InterfaceEndpointClient> endpoint_client_;
  // Nonzero between Bind and InitializeEndpointClient; afterwards the router has the handle.
  MojoHandle pipe_ = 0;
  base::SharedRef<base::SequenceTaskRunner> runner_;
  uint32_t version_ = 0;
};

// `Interface` is the generated description of a mojom interface: its
// `Name_`, `kHasSyncMethods`, `Proxy_`, `ResponseValidator_`,
// `MessageToMethodInfo_` and `MessageToMethodName_`.
template <typename Interface>
class Remote {
 public:
  using Proxy = typename Interface::Proxy_;

  Remote() = default;
  explicit Remote(PendingRemoteEndpoint pending,
                  base::SharedRef<base::SequenceTaskRunner> runner = nullptr) {
    Bind(std::move(pending), std::move(runner));
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  ~Remote() = default;

  void Bind(PendingRemoteEndpoint pending,
            base::SharedRef<base::SequenceTaskRunner> runner = nullptr) {
    // The old proxy has to go first: while one exists, ConfigureProxyIfNecessary returns early,
    // and the new pipe would never get a client.
    reset();
    state_.Bind(std::move(pending), std::move(runner));
  }

  // Null when unbound.
  Proxy* get() {
    // The first call on a bound remote makes the router, client and proxy; later calls return the
    // same proxy until reset().
    ConfigureProxyIfNecessary();
    return proxy_.get();
  }
  // Needs a bound remote, since get() gives null otherwise.
  Proxy* operator->() { return get(); }

  bool is_bound() const { return state_.is_bound(); }
  bool is_connected() const { return state_.is_connected(); }
  uint32_t version() const { return state_.version(); }

  // Dropped unrun when the endpoint already failed.
  void set_disconnect_handler(base::OnceClosure handler) {
    // A remote not yet used has no client, so it passes this test and gets one below.
    if (InterfaceEndpointClient* client = state_.endpoint_client();
        client && client->HasEncounteredError()) {
      return;
    }
    // The endpoint client keeps the handler, so setting one starts the router even if no call was
    // made yet.
    ConfigureProxyIfNecessary();
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->SetDisconnectHandler(std::move(handler));
  }
  void set_disconnect_with_reason_handler(
      InterfaceEndpointClient::DisconnectWithReasonCallback handler) {
    if (InterfaceEndpointClient* client = state_.endpoint_client();
        client && client->HasEncounteredError()) {
      return;
    }
    ConfigureProxyIfNecessary();
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->SetDisconnectWithReasonHandler(std::move(handler));
  }

  // Afterwards is_bound() is false at once. `old` is destroyed at the closing brace, after the
  // proxy, so the client outlives the proxy that points to it.
  void reset() {
    RemoteState old;
    old.Swap(&state_);
    proxy_.reset();
  }

  // Waits until the peer has dispatched everything sent before.
  void FlushForTesting() {
    ConfigureProxyIfNecessary();
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->control_message_proxy()->FlushForTesting();
  }

  // Unlike the state's own accessor, this makes the client when a pipe is waiting; null means
  // unbound.
  InterfaceEndpointClient* endpoint_client() {
    ConfigureProxyIfNecessary();
    return state_.endpoint_client();
  }
  RemoteState* internal_state() { return &state_; }

 private:
  void ConfigureProxyIfNecessary() {
    if (proxy_)
      return;
    // Both `false` arguments rule out kMultiInterface, so `kHasSyncMethods` alone picks the
    // configuration. Without a pipe the call fails and `proxy_` stays null, to be tried again on
    // the next use.
    if (state_.InitializeEndpointClient(
            false, Interface::kHasSyncMethods, false,
            std::make_unique<typename Interface::ResponseValidator_>(),
            Interface::Name_, &Interface::MessageToMethodInfo_,
            &Interface::MessageToMethodName_)) {
      proxy_ = std::make_unique<Proxy>(state_.endpoint_client());
    }
  }

  // Declared before `proxy_` so that the proxy, which points to the client in here, is destroyed
  // first.
  RemoteState state_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_REMOTE_H_
