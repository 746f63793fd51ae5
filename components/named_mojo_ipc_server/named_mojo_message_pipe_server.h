// The part of a named server on its owner's sequence: owns the accept loop,
// checks each caller, asks the owner's trust callback about it and joins
// the two processes, handing the owner one message pipe per caller.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_MESSAGE_PIPE_SERVER_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_MESSAGE_PIPE_SERVER_H_

#include <memory>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/task_runner.h"
#include "components/named_mojo_ipc_server/caller_policy.h"
#include "components/named_mojo_ipc_server/peer_info.h"
#include "components/named_mojo_ipc_server/server_endpoint_options.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"
#include "mojo/public/cpp/system/invitation.h"

namespace named_mojo_ipc_server {

class NamedMojoServerEndpointConnector;

// The context that serves the caller, or null to refuse it.
using TrustCallback = base::RepeatingCallback<void*(const PeerInfo&)>;

class NamedMojoMessagePipeServer {
 public:
  // The caller's pipe, what is known of it, the trust callback's context
  // and, in PeerConnection mode, the connection.
  using PipeReadyCallback =
      base::RepeatingCallback<void(mojo::MojoHandle,
                                   PeerInfo,
                                   void*,
                                   std::unique_ptr<mojo::PeerConnection>)>;

  // An empty server name ends the process.
  NamedMojoMessagePipeServer(const ServerEndpointOptions& options,
                             TrustCallback trust_callback,
                             PipeReadyCallback pipe_ready_callback);
  NamedMojoMessagePipeServer(const NamedMojoMessagePipeServer&) = delete;
  NamedMojoMessagePipeServer& operator=(const NamedMojoMessagePipeServer&) =
      delete;
  ~NamedMojoMessagePipeServer();

  // Listening starts on the connector's sequence; again while started does
  // nothing.
  void StartServer();
  void StopServer();
  bool is_started() const { return connector_ != nullptr; }

  // Run on this sequence each time a pipe instance was made.
  void set_server_pipe_created_callback(base::RepeatingClosure callback) {
    server_pipe_created_callback_ = std::move(callback);
  }

  // From the connector.
  void OnPeerConnected(mojo::PlatformChannelEndpoint endpoint, PeerInfo info);
  void OnServerPipeCreated();

 private:
  const ServerEndpointOptions options_;
  const TrustCallback trust_callback_;
  const PipeReadyCallback pipe_ready_callback_;
  // Whom the pipe's descriptor grants; none when this process's user cannot
  // be read, and then every caller is refused.
  const std::optional<CallerPolicy> caller_policy_;
  const base::SharedRef<base::SequenceTaskRunner> connector_runner_;
  // Made, used and destroyed on `connector_runner_` only; set while
  // started.
  std::shared_ptr<std::unique_ptr<NamedMojoServerEndpointConnector>> connector_;
  base::RepeatingClosure server_pipe_created_callback_;
  base::WeakRefFactory<NamedMojoMessagePipeServer> weak_factory_{this};
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_MESSAGE_PIPE_SERVER_H_
