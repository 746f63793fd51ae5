/*
 * Runs the owner's side of a named pipe server: it starts and stops an accept loop on a separate
 * sequence and turns each admitted caller into a message pipe for the owner. The loop reports back
 * through a ConnectorDelegate, which posts to the sequence StartServer was called on. There a
 * caller passes the descriptor policy first and the owner's trust callback second, and is then
 * joined by invitation or by PeerConnection, depending on the configured pipe id. The connector
 * lives in a shared slot that tasks on the connector's sequence fill and empty.
 */
#include "components/named_mojo_ipc_server/named_mojo_message_pipe_server.h"

#include <string>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/win/access_token.h"
#include "components/named_mojo_ipc_server/named_mojo_server_endpoint_connector.h"

namespace named_mojo_ipc_server {

namespace {

// Pairs the pipe's security descriptor with the user this process runs as. Without a token there
// is no policy, and OnPeerConnected then refuses callers instead of letting them through
// unchecked.
std::optional<CallerPolicy> MakeCallerPolicy(
    const ServerEndpointOptions& options) {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  if (!token) {
    return std::nullopt;
  }
  return CallerPolicy::FromDescriptor(options.security_descriptor,
                                      token->User());
}

}  // namespace

NamedMojoMessagePipeServer::NamedMojoMessagePipeServer(
    const ServerEndpointOptions& options,
    TrustCallback trust_callback,
    PipeReadyCallback pipe_ready_callback)
    : options_(options),
      trust_callback_(std::move(trust_callback)),
      pipe_ready_callback_(std::move(pipe_ready_callback)),
      caller_policy_(MakeCallerPolicy(options)),
      connector_runner_(
          base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())) {
  CHECK(!options_.server_name.empty());
}

NamedMojoMessagePipeServer::~NamedMojoMessagePipeServer() {
  StopServer();
}

void NamedMojoMessagePipeServer::StartServer() {
  if (connector_) {
    return;
  }
  ConnectorDelegate delegate(base::CurrentSequencedTaskRunner(),
                             weak_factory_.GetWeakRef());
  // The slot stays empty until the posted task runs, yet is_started() is true from here on, which
  // keeps a second StartServer from posting another connector.
  connector_ =
      std::make_shared<std::unique_ptr<NamedMojoServerEndpointConnector>>();
  connector_runner_->PostTask(
      base::Location("Construct", __FILE__, __LINE__),
      base::BindOnce(
          [](std::shared_ptr<std::unique_ptr<NamedMojoServerEndpointConnector>>
                 slot,
             ServerEndpointOptions options, ConnectorDelegate delegate) {
            *slot = std::make_unique<NamedMojoServerEndpointConnector>(
                options, std::move(delegate));
            (*slot)->Start();
          },
          connector_, options_, std::move(delegate)));
}

void NamedMojoMessagePipeServer::StopServer() {
  if (!connector_) {
    return;
  }
  // Queued on the same sequence as the construction, so a stop followed by a start destroys the
  // old connector, closing its pipe, before the new one asks for the first instance of the name.
  connector_runner_->PostTask(
      base::Location("Destruct", __FILE__, __LINE__),
      base::BindOnce(
          [](std::shared_ptr<std::unique_ptr<NamedMojoServerEndpointConnector>>
                 slot) { slot->reset(); },
          std::move(connector_)));
  connector_.reset();
}

void NamedMojoMessagePipeServer::OnServerPipeCreated() {
  if (server_pipe_created_callback_) {
    server_pipe_created_callback_.Run();
  }
}

void NamedMojoMessagePipeServer::OnPeerConnected(
    mojo::PlatformChannelEndpoint endpoint,
    PeerInfo info) {
  // Only callers the pipe's own descriptor grants reach the owner.
  if (!caller_policy_ || !caller_policy_->Admits(info)) {
    LOG(ERROR) << "Process " << info.pid
               << " is not a caller this server admits. Connection refused.";
    return;
  }
  void* const context = trust_callback_.Run(info);
  if (!context) {
    LOG(ERROR) << "Process " << info.pid
               << " is not a trusted mojo endpoint. Connection refused.";
    return;
  }
  // Opened anew for the right to duplicate handles, since info.process, when present, was opened
  // for queries only. A failure is logged and the joining goes on without a process handle.
  base::Process peer = base::Process::Open(
      static_cast<base::ProcessId>(info.pid), PROCESS_DUP_HANDLE);
  if (!peer.IsValid()) {
    PLOG(WARNING) << "Failed to open peer process";
  }
  if (!std::holds_alternative<std::monostate>(options_.message_pipe_id)) {
    mojo::PendingInvitation invitation;
    invitation.set_extra_flags(options_.extra_invitation_flags);
    mojo::MojoHandle pipe = 0;
    // The choice goes by type, not value: an id of 0 still holds a uint64_t and attaches by
    // number. The monostate was ruled out above, so the other branch must hold a string.
    if (const uint64_t* number =
            std::get_if<uint64_t>(&options_.message_pipe_id)) {
      pipe = invitation.AttachPipe(*number);
    } else {
      pipe = invitation.AttachPipe(
          std::string_view(std::get<std::string>(options_.message_pipe_id)));
    }
    // Handed on even when the send fails: its peer then closes.
    mojo::PendingInvitation::Send(
        std::move(invitation), peer.IsValid() ? peer.Handle() : nullptr,
        std::move(endpoint), nullptr,
        options_.extra_invitation_flags | mojo::kSendInvitationFlagIsolated,
        "");
    pipe_ready_callback_.Run(pipe, std::move(info), context, nullptr);
    return;
  }
  auto connection = std::make_unique<mojo::PeerConnection>();
  const mojo::MojoHandle pipe = connection->Connect(
      std::move(endpoint), peer, options_.extra_invitation_flags);
  pipe_ready_callback_.Run(pipe, std::move(info), context,
                           std::move(connection));
}

}  // namespace named_mojo_ipc_server
