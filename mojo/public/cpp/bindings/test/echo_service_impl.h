// An in-process EchoService that records what it is asked, for the tests of
// the endpoint client, the router and the bindings' two ends.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_IMPL_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_IMPL_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"

namespace mojo::test {

// Serves itself through the receiver it owns: calls leave their trace in public fields, and each
// callback runs before the method returns, except in DropReply. Two optional hooks let a test act
// from inside EchoSync and Notify. SetPeer binds a remote to another service, through which
// SyncCallBack can recurse. `Interface` changes the type the receiver is bound with, for example
// PackedEchoService, while the implementation derives from EchoService either way.
template <typename Interface = EchoService>
class RecordingEchoService : public EchoService {
 public:
  RecordingEchoService() : receiver_(this) {}
  explicit RecordingEchoService(MojoHandle pipe)
      : receiver_(this, PendingReceiverEndpoint(pipe)) {}

  void Echo(std::vector<uint8_t> data, EchoCallback callback) override {
    ++echoes;
    std::move(callback).Run(std::move(data));
  }
  void EchoSync(std::vector<uint8_t> data, EchoCallback callback) override {
    ++echoes;
    // Runs before the reply is given, so a test can act while the sync caller is still waiting.
    if (on_echo_sync)
      on_echo_sync.Run();
    std::move(callback).Run(std::move(data));
  }
  void Notify(uint32_t value) override {
    notified.push_back(value);
    if (on_notify)
      on_notify.Run(value);
  }
  void DropReply(base::OnceClosure callback) override { ++dropped; }
  // The result counts the nested calls that succeeded. With both sides bound, depth 2 calls depth
  // 1, which calls depth 0; they answer 0, then 1, then 2.
  void SyncCallBack(uint32_t depth, SyncCallBackCallback callback) override {
    uint32_t result = 0;
    Remote<EchoService>& back = callback_remote ? *callback_remote : peer;
    if (depth > 0 && back.is_bound() && back->SyncCallBack(depth - 1, &result))
      ++result;
    std::move(callback).Run(result);
  }
  void SetPeer(MojoHandle pipe) override {
    peer.Bind(PendingRemoteEndpoint(pipe, 0));
  }
  void CloseWithReason(uint32_t reason, std::string description) override {
    receiver_.ResetWithReason(reason, description);
  }

  Receiver<Interface>& receiver() { return receiver_; }

  int echoes = 0;
  int dropped = 0;
  std::vector<uint32_t> notified;
  base::RepeatingClosure on_echo_sync;
  base::RepeatingCallback<void(uint32_t)> on_notify;
  Remote<EchoService> peer;
  // Where SyncCallBack calls back, when not `peer`.
  Remote<EchoService>* callback_remote = nullptr;

 private:
  // Declared last, so it is destroyed before the fields its calls write to.
  Receiver<Interface> receiver_;
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_IMPL_H_
