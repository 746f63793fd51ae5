// Seeded damage to the messages of a service and the verdict on each, for
// the mutation tests of services served over the bindings: answered, held
// or refused with the closing of the connection.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVICE_MUTATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVICE_MUTATION_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <random>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo::test {

// A damaged message is answered, closes the connection, or is held: one
// whose interface id names an associated interface waits for that
// interface to be bound, while the connection goes on serving.
enum class Verdict { kAnswered, kHeld, kClosed };

// Writes `message` (its handles with it) to `pipe`; a failed write, to a
// closed connection, still consumes the message.
inline bool WriteMessage(MojoHandle pipe, Message message) {
  message.SerializeHandles(nullptr);
  return MojoWriteMessage(pipe, message.TakeMojoMessage(), nullptr) ==
         MOJO_RESULT_OK;
}

// Waits for the peer's answer to what was written last: a reply (read and
// dropped) or the closing of the connection.
inline Verdict AwaitVerdict(MojoHandle pipe) {
  MojoHandleSignalsState state = {};
  Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
       &state);
  if (state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE) {
    MojoMessageHandle reply = 0;
    if (MojoReadMessage(pipe, nullptr, &reply) == MOJO_RESULT_OK) {
      MojoDestroyMessage(reply);
      return Verdict::kAnswered;
    }
  }
  return Verdict::kClosed;
}

// Writes `damaged`, then the valid `probe` with id `probe_id`, and reads
// replies until the probe's comes back or the connection closes.
inline Verdict SendWithProbe(MojoHandle pipe,
                             Message damaged,
                             Message probe,
                             uint64_t probe_id) {
  probe.set_request_id(probe_id);
  if (!WriteMessage(pipe, std::move(damaged)))
    return Verdict::kClosed;
  // A closed connection refuses the probe; the verdict is read below.
  WriteMessage(pipe, std::move(probe));
  bool answered = false;
  for (;;) {
    MojoHandleSignalsState state = {};
    Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
         &state);
    MojoMessageHandle raw = 0;
    if (!(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE) ||
        MojoReadMessage(pipe, nullptr, &raw) != MOJO_RESULT_OK) {
      return Verdict::kClosed;
    }
    Message reply = Message::CreateFromMessageHandle(&raw);
    if (reply.IsNull()) {
      MojoDestroyMessage(raw);
      continue;
    }
    if (reply.request_id() == probe_id)
      return answered ? Verdict::kAnswered : Verdict::kHeld;
    answered = true;
  }
}

// Damages a few bytes of the message anywhere, header included.
inline void Damage(Message& message, std::mt19937& rng) {
  const size_t size = message.data_num_bytes();
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) {
    const size_t at = rng() % size;
    switch (rng() % 3) {
      case 0:
        message.mutable_data()[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        message.mutable_data()[at] = static_cast<uint8_t>(rng());
        break;
      default:
        message.mutable_data()[at] = 0xFF;
        break;
    }
  }
}

// Each service object (an `Impl` serving `Interface`) on a thread of its
// own, as a worker serves it, and gone when its connection closes.
template <typename Impl, typename Interface>
class ServiceThread {
 public:
  ServiceThread() : thread_("service") { CHECK(thread_.Start()); }
  ~ServiceThread() {
    base::WaitableEvent done;
    thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](ServiceThread* self, base::WaitableEvent* done) {
                         self->services_.clear();
                         done->Signal();
                       },
                       this, &done));
    done.Wait(FROM_HERE);
    thread_.Stop();
  }

  // This end of a new connection to a new service object.
  MojoHandle Connect() {
    MojoHandle ours = 0, theirs = 0;
    CHECK_EQ(MojoCreateMessagePipe(nullptr, &ours, &theirs), MOJO_RESULT_OK);
    thread_.task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(&ServiceThread::Serve, base::Unretained(this), theirs));
    return ours;
  }

 private:
  struct Service {
    explicit Service(MojoHandle pipe)
        : receiver(&impl, PendingReceiverEndpoint(pipe)) {}
    Impl impl;
    Receiver<Interface> receiver;
  };

  void Serve(MojoHandle pipe) {
    auto service = std::make_unique<Service>(pipe);
    Service* key = service.get();
    // Deleted after the disconnect has been handled, not from inside it.
    service->receiver.set_disconnect_handler(base::BindOnce(
        [](ServiceThread* self, Service* key) {
          self->thread_.task_runner()->PostTask(
              FROM_HERE,
              base::BindOnce([](ServiceThread* self,
                                Service* key) { self->services_.erase(key); },
                             self, key));
        },
        this, key));
    services_[key] = std::move(service);
  }

  base::Thread thread_;
  std::map<Service*, std::unique_ptr<Service>> services_;
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVICE_MUTATION_H_
