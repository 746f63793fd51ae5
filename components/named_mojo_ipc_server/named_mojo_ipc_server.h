// A named mojo IPC server as its owner sees it: listens on
// "\\.\pipe\mojo." + the server name, and hands each admitted caller's pipe
// to the interface-specific part, which binds it to the context the trust
// callback chose.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_IPC_SERVER_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_IPC_SERVER_H_

#include <stdint.h>

#include <map>
#include <memory>

#include "base/functional/callback.h"
#include "components/named_mojo_ipc_server/named_mojo_message_pipe_server.h"
#include "components/named_mojo_ipc_server/peer_info.h"
#include "components/named_mojo_ipc_server/server_endpoint_options.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/system/invitation.h"

namespace named_mojo_ipc_server {

class NamedMojoIpcServer {
 public:
  NamedMojoIpcServer(const ServerEndpointOptions& options,
                     TrustCallback trust_callback);
  NamedMojoIpcServer(const NamedMojoIpcServer&) = delete;
  NamedMojoIpcServer& operator=(const NamedMojoIpcServer&) = delete;
  // Drops every connection, then stops the server.
  virtual ~NamedMojoIpcServer();

  void StartServer();
  // Stops listening, removes every client and drops their connections.
  void StopServer();
  void CloseClient(uint64_t id);
  void SetDisconnectHandler(base::RepeatingClosure handler) {
    disconnect_handler_ = std::move(handler);
  }
  void set_server_pipe_created_callback(base::RepeatingClosure callback) {
    server_.set_server_pipe_created_callback(std::move(callback));
  }

  // Supplied by the interface-specific server, which keeps the bound
  // receivers: binds `pipe` with `context` as its implementation and gives
  // the new client's id.
  virtual uint64_t AddClientPipe(mojo::MojoHandle pipe,
                                 void* context,
                                 PeerInfo info) = 0;
  virtual void RemoveClient(uint64_t id) = 0;
  virtual void RemoveAllClients() = 0;
  // The client whose message is being handled, and its context.
  virtual uint64_t CurrentClientId() const = 0;
  virtual void* CurrentClientContext() const = 0;

  size_t connection_count_for_testing() const { return connections_.size(); }

 protected:
  // The disconnect hook of the interface-specific server's receivers.
  void OnClientDisconnected();

 private:
  void OnPipeReady(mojo::MojoHandle pipe,
                   PeerInfo info,
                   void* context,
                   std::unique_ptr<mojo::PeerConnection> connection);

  base::RepeatingClosure disconnect_handler_;
  NamedMojoMessagePipeServer server_;
  std::map<uint64_t, std::unique_ptr<mojo::PeerConnection>> connections_;
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_IPC_SERVER_H_
