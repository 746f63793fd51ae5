/*
 * Binds a pipe to a stub: a router is started on the pipe, then an endpoint client for the primary
 * interface is attached and given the stub and the validator. Filters and close reasons go through
 * that client. Closing drops the client first, then the pipe, then the router, and does nothing
 * while unbound.
 */
#include "mojo/public/cpp/bindings/receiver.h"

#include <utility>

#include "base/functional/bind.h"
#include "mojo/public/cpp/bindings/multiplex_router.h"
#include "mojo/public/cpp/bindings/remote.h"

namespace mojo {

ReceiverState::ReceiverState() = default;

ReceiverState::~ReceiverState() {
  Close();
}

MultiplexRouter* ReceiverState::router() const {
  return router_.get();
}

void ReceiverState::Bind(
    PendingReceiverEndpoint pending,
    base::SharedRef<base::SequenceTaskRunner> runner,
    const char* interface_name,
    std::unique_ptr<MessageSink> request_validator,
    bool passes_associated_kinds,
    std::span<const uint32_t> sync_method_ordinals,
    MessageReceiverWithResponderStatus* stub,
    uint32_t interface_version,
    InterfaceEndpointClient::MethodInfoFunction method_info,
    InterfaceEndpointClient::MethodNameFunction method_name) {
  runner = TaskRunnerToUse(std::move(runner));
  MultiplexRouter::Config config = MultiplexRouter::Config::kSingleInterface;
  // Associated kinds win over sync methods: an interface with both still gets kMultiInterface.
  if (passes_associated_kinds)
    config = MultiplexRouter::Config::kMultiInterface;
  else if (!sync_method_ordinals.empty())
    config = MultiplexRouter::Config::kSingleInterfaceWithSyncMethods;
  // `runner` is copied here because the endpoint client takes it by move below.
  router_ = MultiplexRouter::CreateAndStart(pending.TakePipe(), config, false,
                                            runner, interface_name);
  router_->SetConnectionGroup(pending.connection_group());
  endpoint_client_.reset();
  endpoint_client_ = std::make_unique<InterfaceEndpointClient>(
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId), stub,
      std::move(request_validator), sync_method_ordinals, std::move(runner),
      interface_version, interface_name, method_info, method_name);
  endpoint_client_->SetIdleTrackingCallback(base::BindOnce(
      [](base::SharedRef<MultiplexRouter> router, ConnectionGroupRef group) {
        router->SetConnectionGroup(std::move(group));
      },
      router_));
}

void ReceiverState::SetMessageFilter(std::unique_ptr<MessageFilter> filter) {
  if (endpoint_client_)
    endpoint_client_->SetMessageFilter(std::move(filter));
}

void ReceiverState::Close() {
  if (!router_)
    return;
  weak_factory_.InvalidateWeakRefs();
  // The client holds an endpoint handle made by the router, so it goes while the router and its
  // pipe are still there.
  endpoint_client_.reset();
  router_->CloseMessagePipe();
  router_.reset();
}

void ReceiverState::CloseWithDisconnectReason(uint32_t custom_reason,
                                              const std::string& description) {
  // The client must get the reason before Close destroys it. When unbound, both steps do nothing.
  if (endpoint_client_)
    endpoint_client_->CloseWithDisconnectReason(custom_reason, description);
  Close();
}

}  // namespace mojo
