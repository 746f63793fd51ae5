// A named mojo IPC server of one mojom interface: each admitted caller's
// pipe is bound to the implementation the trust callback chose for it, and
// lives until the caller goes or breaks the protocol (a message that fails
// validation closes that caller's pipe only).
#ifndef BRISEL_UPDATER_APP_SERVER_NAMED_RECEIVER_SERVER_H_
#define BRISEL_UPDATER_APP_SERVER_NAMED_RECEIVER_SERVER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/weak_ref.h"
#include "base/task/current_task_runner.h"
#include "components/named_mojo_ipc_server/named_mojo_ipc_server.h"
#include "mojo/public/cpp/bindings/receive_chain.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace updater {

template <typename Interface>
class NamedReceiverServer : public named_mojo_ipc_server::NamedMojoIpcServer {
 public:
  // `choose` answers the `Interface*` (as void*) that serves a caller.
  NamedReceiverServer(
      const named_mojo_ipc_server::ServerEndpointOptions& options,
      named_mojo_ipc_server::TrustCallback choose)
      : NamedMojoIpcServer(options, std::move(choose)) {}
  ~NamedReceiverServer() override { RemoveAllClients(); }

  uint64_t AddClientPipe(mojo::MojoHandle pipe,
                         void* context,
                         named_mojo_ipc_server::PeerInfo) override {
    const uint64_t id = ++last_id_;
    auto client = std::make_unique<Client>();
    client->context = context;
    client->receiver = std::make_unique<mojo::Receiver<Interface>>(
        static_cast<Interface*>(context), mojo::PendingReceiverEndpoint(pipe));
    client->receiver->SetFilter(std::make_unique<CurrentClient>(this, id));
    // Removed after the disconnection has been handled, never from inside
    // the receiver's own call.
    client->receiver->set_disconnect_handler(base::BindOnce(
        [](base::WeakRef<NamedReceiverServer> server, uint64_t id) {
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(&NamedReceiverServer::OnDisconnected,
                                        std::move(server), id));
        },
        weak_factory_.GetWeakRef(), id));
    clients_[id] = std::move(client);
    return id;
  }
  void RemoveClient(uint64_t id) override { clients_.erase(id); }
  void RemoveAllClients() override { clients_.clear(); }
  uint64_t CurrentClientId() const override { return current_id_; }
  void* CurrentClientContext() const override {
    auto it = clients_.find(current_id_);
    return it == clients_.end() ? nullptr : it->second->context;
  }

  size_t client_count() const { return clients_.size(); }

 private:
  struct Client {
    void* context = nullptr;
    std::unique_ptr<mojo::Receiver<Interface>> receiver;
  };

  // Names the caller whose message is being dispatched.
  class CurrentClient : public mojo::MessageFilter {
   public:
    CurrentClient(NamedReceiverServer* server, uint64_t id)
        : server_(server), id_(id) {}
    bool BeforeDispatch(mojo::Message*) override {
      server_->current_id_ = id_;
      return true;
    }
    void AfterDispatch(mojo::Message*, bool) override {
      server_->current_id_ = 0;
    }

   private:
    NamedReceiverServer* const server_;
    const uint64_t id_;
  };

  void OnDisconnected(uint64_t id) {
    if (!clients_.count(id)) {
      return;
    }
    current_id_ = id;
    OnClientDisconnected();
    current_id_ = 0;
  }

  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  uint64_t last_id_ = 0;
  uint64_t current_id_ = 0;
  base::WeakRefFactory<NamedReceiverServer> weak_factory_{this};
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_NAMED_RECEIVER_SERVER_H_
