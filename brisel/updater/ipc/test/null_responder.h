// A responder whose caller is gone: a stub's reply to it goes nowhere.
#ifndef BRISEL_UPDATER_IPC_TEST_NULL_RESPONDER_H_
#define BRISEL_UPDATER_IPC_TEST_NULL_RESPONDER_H_

#include <utility>

#include "base/functional/callback.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace updater::test {

class NullResponder : public mojo::MessageReceiverWithStatus {
 public:
  bool Accept(mojo::Message*) override { return true; }
  bool IsConnected() override { return false; }
  void IsConnectedAsync(base::OnceCallback<void(bool)> callback) override {
    std::move(callback).Run(false);
  }
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_IPC_TEST_NULL_RESPONDER_H_
