/*
 * Turns each pipe that the endpoint server accepts into a client with an id, and keeps the peer
 * connection, if there is one, under the same id. Closing a client drops both together.
 */
#include "components/named_mojo_ipc_server/named_mojo_ipc_server.h"

#include <utility>

#include "base/functional/bind.h"

namespace named_mojo_ipc_server {

// Unretained works here because server_ is a member and is destroyed along with this object.
NamedMojoIpcServer::NamedMojoIpcServer(const ServerEndpointOptions& options,
                                       TrustCallback trust_callback)
    : server_(options,
              std::move(trust_callback),
              base::BindRepeating(&NamedMojoIpcServer::OnPipeReady,
                                  base::Unretained(this))) {}

NamedMojoIpcServer::~NamedMojoIpcServer() {
  connections_.clear();
}

void NamedMojoIpcServer::StartServer() {
  server_.StartServer();
}

void NamedMojoIpcServer::StopServer() {
  // Stopped first, so that no new pipe arrives while the clients are being removed.
  server_.StopServer();
  RemoveAllClients();
  connections_.clear();
}

void NamedMojoIpcServer::CloseClient(uint64_t id) {
  RemoveClient(id);
  connections_.erase(id);
}

void NamedMojoIpcServer::OnClientDisconnected() {
  // Runs before the client is removed, so the handler can still ask for the current client.
  if (disconnect_handler_) {
    disconnect_handler_.Run();
  }
  CloseClient(CurrentClientId());
}

void NamedMojoIpcServer::OnPipeReady(
    mojo::MojoHandle pipe,
    PeerInfo info,
    void* context,
    std::unique_ptr<mojo::PeerConnection> connection) {
  const uint64_t id = AddClientPipe(pipe, context, std::move(info));
  // Without a connection no entry is made, and the erase in CloseClient then finds nothing to do.
  if (connection) {
    connections_[id] = std::move(connection);
  }
}

}  // namespace named_mojo_ipc_server
