/*
 * Holds a pipe untouched until the first use, then turns it into a router with an endpoint client
 * on it. Bind stores the pipe, version and runner; InitializeEndpointClient hands the pipe and
 * runner on and starts the router last. Reset shares the destructor's teardown by swapping the
 * members into a temporary.
 */
#include "mojo/public/cpp/bindings/remote.h"

#include <utility>

#include "base/task/current_task_runner.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/multiplex_router.h"

namespace mojo {

base::SharedRef<base::SequenceTaskRunner> TaskRunnerToUse(
    base::SharedRef<base::SequenceTaskRunner> runner) {
  return runner ? std::move(runner) : base::CurrentSequencedTaskRunner();
}

RemoteState::RemoteState() = default;

RemoteState::~RemoteState() {
  endpoint_client_.reset();
  if (router_)
    router_->CloseMessagePipe();
  runner_.reset();
  // Still nonzero only if no router took the pipe over.
  if (pipe_)
    MojoClose(std::exchange(pipe_, 0));
  router_.reset();
}

MultiplexRouter* RemoteState::router() const {
  return router_.get();
}

void RemoteState::Bind(PendingRemoteEndpoint pending,
                       base::SharedRef<base::SequenceTaskRunner> runner) {
  const MojoHandle pipe = pending.TakePipe();
  // A different pipe left from an earlier Bind would leak; the same handle must stay open.
  if (pipe_ && pipe_ != pipe)
    MojoClose(pipe_);
  pipe_ = pipe;
  version_ = pending.version();
  runner_ = TaskRunnerToUse(std::move(runner));
}

bool RemoteState::InitializeEndpointClient(
    bool passes_associated_kinds,
    bool has_sync_methods,
    bool has_uninterruptable_methods,
    std::unique_ptr<MessageSink> payload_validator,
    const char* interface_name,
    InterfaceEndpointClient::MethodInfoFunction method_info,
    InterfaceEndpointClient::MethodNameFunction method_name) {
  if (!pipe_)
    return false;
  MultiplexRouter::Config config = MultiplexRouter::Config::kSingleInterface;
  if (passes_associated_kinds || has_uninterruptable_methods)
    config = MultiplexRouter::Config::kMultiInterface;
  else if (has_sync_methods)
    config = MultiplexRouter::Config::kSingleInterfaceWithSyncMethods;
  // The router takes the pipe over. Zeroing `pipe_` keeps the destructor from closing it again and
  // makes a repeated call return false.
  router_ = MultiplexRouter::Create(std::exchange(pipe_, 0), config, true,
                                    runner_, interface_name);
  endpoint_client_ = std::make_unique<InterfaceEndpointClient>(
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId), nullptr,
      std::move(payload_validator), std::span<const uint32_t>(),
      std::move(runner_), 0, interface_name, method_info, method_name);
  // Only now, with the endpoint attached.
  router_->Start();
  return true;
}

void RemoteState::Swap(RemoteState* other) {
  std::swap(router_, other->router_);
  std::swap(endpoint_client_, other->endpoint_client_);
  std::swap(pipe_, other->pipe_);
  std::swap(runner_, other->runner_);
  std::swap(version_, other->version_);
}

void RemoteState::Reset() {
  // The members are emptied before anything is torn down, so code that runs during the teardown
  // finds this state unbound.
  RemoteState old;
  old.Swap(this);
}

}  // namespace mojo
