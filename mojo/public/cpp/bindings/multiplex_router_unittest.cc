/*
 * Tests a MultiplexRouter from both ends of a message pipe: the fixture keeps one end raw and
 * hands the other to the router, so a test plays the peer by writing hand-built messages and
 * reading back what the router sends. Messages go through Write() to the router, on to an
 * InterfaceEndpointClient and into a stub whose lists show what arrived and in which order. Apart
 * from one test with a second thread, everything shares one sequence, so incoming messages stay
 * unread until the test runs its loop or makes a sync call, and many tests use that gap to arrange
 * what is waiting. Tests with a table of cases call TearDown() and SetUp() for each case to start
 * from a new pipe.
 */
#include "mojo/public/cpp/bindings/multiplex_router.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/pipe_control_message_handler.h"
#include "mojo/public/cpp/bindings/pipe_control_message_proxy.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/flush_control_message.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo {
namespace {

// A message flag. AnExclusiveWaitDeliversOnlyItsReply sets it on a sync request whose wait must
// leave unrelated messages queued.
constexpr uint32_t kNoInterrupt = 8;

// Records the names of what it is given.
class RecordingStub : public MessageReceiverWithResponderStatus {
 public:
  bool Accept(Message* message) override {
    names.push_back(message->name());
    // The ids are copied out here, while the message still holds its handles.
    for (const auto& handle : *message->associated_endpoint_handles())
      carried_ids.push_back(handle.id());
    // Runs after the recording, because callbacks look at names.back() or names.size() to see
    // which message they were called for.
    if (on_accept)
      on_accept.Run();
    return true;
  }
  // Refuses every request that expects a reply, so messages meant for this stub must be built
  // without kMessageExpectsResponse.
  bool AcceptWithReply(
      Message* message,
      std::unique_ptr<MessageReceiverWithStatus> responder) override {
    return false;
  }

  std::vector<uint32_t> names;
  std::vector<InterfaceId> carried_ids;
  base::RepeatingClosure on_accept;
};

// Counts the errors of one endpoint client and the reasons it saw.
struct Endpoint {
  // The client gets the address of `stub` and the handler that of the whole object, so an Endpoint
  // must stay where it was built. The default runner is the caller's sequence; a client for
  // another thread has to be given that thread's runner and be built there. The empty span means
  // that no method counts as sync.
  Endpoint(ScopedInterfaceEndpointHandle handle,
           base::SharedRef<base::SequenceTaskRunner> runner =
               base::CurrentSequencedTaskRunner())
      : client(std::make_unique<InterfaceEndpointClient>(
            std::move(handle),
            &stub,
            nullptr,
            std::span<const uint32_t>(),
            std::move(runner),
            0,
            "Test",
            nullptr,
            nullptr)) {
    // `reason` is filled on every error, even when the peer gave none; it then holds {0, ""}. An
    // empty optional therefore means that no error came.
    client->SetDisconnectWithReasonHandler(base::BindOnce(
        [](Endpoint* self, uint32_t reason, const std::string& text) {
          ++self->errors;
          self->reason = DisconnectReason{reason, text};
        },
        base::Unretained(this)));
  }

  RecordingStub stub;
  // Declared after `stub`, so it is destroyed first and does not outlive the receiver it points
  // to.
  std::unique_ptr<InterfaceEndpointClient> client;
  int errors = 0;
  std::optional<DisconnectReason> reason;
};

// A message with an empty parameter struct for `id`, optionally carrying
// associated endpoint ids.
Message Plain(uint32_t name,
              InterfaceId id = kPrimaryInterfaceId,
              uint32_t flags = 0,
              const std::vector<InterfaceId>& carried = {}) {
  Message message(name, flags, 32);
  MessageBuffer& buffer = *message.payload_buffer();
  // The parameter struct is nothing but its 8-byte header, whose first word is the struct's own
  // size.
  const size_t params = AllocateInMessageBuffer(buffer, 8);
  buffer.Write<uint32_t>(params, 8);
  if (!carried.empty()) {
    // An array is an 8-byte header, made of total size and element count, followed by 4 bytes per
    // id. Three ids give 8 + 12 = 20 bytes with a count of 3.
    const size_t array =
        AllocateInMessageBuffer(buffer, 8 + 4 * carried.size());
    buffer.Write<uint32_t>(array,
                           static_cast<uint32_t>(8 + 4 * carried.size()));
    buffer.Write<uint32_t>(array + 4, static_cast<uint32_t>(carried.size()));
    for (size_t i = 0; i < carried.size(); ++i)
      buffer.Write<uint32_t>(array + 8 + 4 * i, carried[i]);
    // The ids go straight into the payload and are linked from the message header, with no
    // endpoint handle behind them. That lets a test name ids which a well-behaved sender could
    // not, such as closed or invalid ones.
    buffer.WritePointer(offsetof(MessageHeader, payload_interface_ids), array);
  }
  message.set_interface_id(id);
  return message;
}

// Consumes the message. There is no group controller to serialize handles with, so associated
// endpoints have to be written as raw ids by Plain(). A failed ASSERT leaves this helper but not
// the calling test.
void Write(MojoHandle pipe, Message message) {
  message.SerializeHandles(nullptr);
  ASSERT_EQ(MojoWriteMessage(pipe, message.TakeMojoMessage(), nullptr),
            MOJO_RESULT_OK);
}

// Looks at the state of this moment and does not wait, so a test must first let the router do
// whatever should make the pipe readable.
bool Readable(MojoHandle pipe) {
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(pipe, &state);
  return state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE;
}

// Like Readable(), a snapshot: the router must have closed its end before the call.
bool PeerClosed(MojoHandle pipe) {
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(pipe, &state);
  return state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED;
}

// Does not wait: with nothing to read it returns a null message, so callers check IsNull() before
// they peek into the result.
Message Read(MojoHandle pipe) {
  MojoMessageHandle handle = 0;
  if (MojoReadMessage(pipe, nullptr, &handle) != MOJO_RESULT_OK)
    return Message();
  return Message::CreateFromMessageHandle(&handle);
}

// `peer_` stays with the test, while `ours_` passes to the router in StartRouter() and is not
// closed here. A test that closes `peer_` itself must set it to 0, or TearDown() closes it a
// second time.
class MultiplexRouterTest : public test::BindingsTest {
 protected:
  void SetUp() override { std::tie(peer_, ours_) = CreatePipe(); }
  // Also called by tests between their cases. It leaves `peer_` set after closing it, so SetUp()
  // must follow before the next TearDown().
  void TearDown() override {
    if (router_)
      router_->CloseMessagePipe();
    router_.reset();
    if (peer_)
      MojoClose(peer_);
    // Runs the notifications that CloseMessagePipe() has posted, so that they don't leak into the
    // next case or test.
    test::RunUntilIdle();
  }

  // The router is bound to the calling sequence and starts at once, but messages written
  // afterwards are read when that sequence next runs its loop.
  MultiplexRouter* StartRouter(MultiplexRouter::Config config =
                                   MultiplexRouter::Config::kSingleInterface,
                               bool namespace_bit = false) {
    router_ = MultiplexRouter::CreateAndStart(
        ours_, config, namespace_bit, base::CurrentSequencedTaskRunner(),
        "Test");
    return router_.get();
  }

  MojoHandle peer_ = 0;
  MojoHandle ours_ = 0;
  base::SharedRef<MultiplexRouter> router_;
};

TEST_F(MultiplexRouterTest, MessagesWaitForALateClientInArrivalOrder) {
  StartRouter();
  // The handle gives the id an endpoint before anything arrives. With an endpoint but no client
  // the messages are queued; without an endpoint they would be dropped, as the next test shows.
  ScopedInterfaceEndpointHandle handle =
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId);
  for (uint32_t name : {1u, 2u, 3u})
    Write(peer_, Plain(name));
  test::RunUntilIdle();
  EXPECT_EQ(router_->queued_task_count(), 3u);
  Endpoint endpoint(std::move(handle));
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.stub.names, (std::vector<uint32_t>{1, 2, 3}));
  // The backlog is gone by now, so this one covers delivery to a client that is already attached.
  Write(peer_, Plain(4));
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.stub.names, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(router_->queued_task_count(), 0u);
}

TEST_F(MultiplexRouterTest, AMessageForAnUnknownIdIsDroppedAndThePipeStays) {
  StartRouter();
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  // Nobody made a handle for id 77. The message after it proves that the router went on reading.
  Write(peer_, Plain(1, 77));
  Write(peer_, Plain(2));
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{2});
  EXPECT_EQ(endpoint.errors, 0);
  EXPECT_FALSE(PeerClosed(peer_));
}

TEST_F(MultiplexRouterTest, AClientOnAnotherSequenceGetsItsMessagesThere) {
  // Two sequences use this router, the test's for reading and the thread's for the client, so it
  // needs the lock that only kMultiInterface brings.
  StartRouter(MultiplexRouter::Config::kMultiInterface);
  base::Thread thread("client");
  ASSERT_TRUE(thread.Start());
  base::SharedRef<base::SequenceTaskRunner> runner = thread.task_runner();
  ScopedInterfaceEndpointHandle handle =
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId);
  std::unique_ptr<Endpoint> endpoint;
  // Resets itself when a wait returns, so the same event serves for both the creation and the
  // destruction of the client.
  base::WaitableEvent made(base::WaitableEvent::ResetPolicy::kAutomatic,
                           base::WaitableEvent::InitialState::kNotSignaled);
  // Stays signaled once set, so the polling loop below can't miss it or use it up by asking.
  base::WaitableEvent third(base::WaitableEvent::ResetPolicy::kManual,
                            base::WaitableEvent::InitialState::kNotSignaled);
  // Written on the client's thread and read here after Stop() has joined it, which is why a plain
  // bool is enough.
  bool on_client_sequence = true;
  // The client is built on the thread it will be called on. The task works on pointers to this
  // function's locals, so the function must wait for `made` before it goes on.
  runner->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::unique_ptr<Endpoint>* endpoint,
             ScopedInterfaceEndpointHandle* handle,
             base::SharedRef<base::SequenceTaskRunner> runner,
             base::WaitableEvent* third, bool* on_seq,
             base::WaitableEvent* made) {
            *endpoint = std::make_unique<Endpoint>(std::move(*handle), runner);
            Endpoint* e = endpoint->get();
            e->stub.on_accept = base::BindRepeating(
                [](Endpoint* e, base::SharedRef<base::SequenceTaskRunner> r,
                   base::WaitableEvent* third, bool* on_seq) {
                  *on_seq &= r->RunsTasksInCurrentSequence();
                  // The stub has recorded the current message already, so the third one sees a
                  // size of 3.
                  if (e->stub.names.size() == 3)
                    third->Signal();
                },
                e, runner, third, on_seq);
            made->Signal();
          },
          &endpoint, &handle, runner, &third, &on_client_sequence, &made));
  made.Wait(FROM_HERE);
  for (uint32_t name : {1u, 2u, 3u})
    Write(peer_, Plain(name));
  // The router reads on this sequence and posts to the client's.
  while (!third.IsSignaled())
    test::RunUntilIdle();
  // The client is also destroyed on its own sequence, and that must be finished before the thread
  // stops.
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::unique_ptr<Endpoint>* endpoint,
                                     base::WaitableEvent* made) {
                                    endpoint->reset();
                                    made->Signal();
                                  },
                                  &endpoint, &made));
  made.Wait(FROM_HERE);
  thread.Stop();
  EXPECT_TRUE(on_client_sequence);
}

TEST_F(MultiplexRouterTest, APipeErrorReachesEachClientOnce) {
  StartRouter();
  Endpoint primary(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  Endpoint second(router_->CreateLocalEndpointHandle(1));
  // Has an endpoint but no client, so there is nobody to tell when the pipe breaks; the router has
  // to remember the closure for whoever attaches later.
  ScopedInterfaceEndpointHandle third = router_->CreateLocalEndpointHandle(2);
  // The exchange keeps TearDown() from closing the handle again.
  MojoClose(std::exchange(peer_, 0));
  test::RunUntilIdle();
  EXPECT_EQ(primary.errors, 1);
  EXPECT_EQ(second.errors, 1);
  // A broken pipe carries no reason, unlike a closing notice from the peer.
  EXPECT_FALSE(primary.reason->custom_reason);
  EXPECT_TRUE(router_->IsPeerClosed(2));
  // A client attached afterwards hears of it from a posted task.
  Endpoint late(std::move(third));
  EXPECT_EQ(late.errors, 0);
  test::RunUntilIdle();
  EXPECT_EQ(late.errors, 1);
  EXPECT_EQ(primary.errors, 1);
}

TEST_F(MultiplexRouterTest, ClosingThePipeNotifiesFromAPostedTask) {
  StartRouter();
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  // TearDown() calls this again on the same router, so a second call must do no harm.
  router_->CloseMessagePipe();
  EXPECT_EQ(endpoint.errors, 0);
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.errors, 1);
  EXPECT_TRUE(PeerClosed(peer_));
}

TEST_F(MultiplexRouterTest, PeerEndpointClosedNotices) {
  struct Case {
    const char* name;
    InterfaceId id;
    std::optional<DisconnectReason> reason;
    int errors;
  } cases[] = {
      {"without a reason", kPrimaryInterfaceId, std::nullopt, 1},
      {"with a reason", kPrimaryInterfaceId, DisconnectReason{9, "gone"}, 1},
      {"for an id nobody has", 12, DisconnectReason{9, "gone"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartRouter();
    Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
    Write(peer_, PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
                     c.id, c.reason));
    test::RunUntilIdle();
    EXPECT_EQ(endpoint.errors, c.errors);
    // The notice closes an endpoint, not the pipe.
    EXPECT_FALSE(PeerClosed(peer_));
    if (c.errors) {
      // The handler receives a code and a text in any case, so a notice without a reason shows up
      // as {0, ""}.
      const DisconnectReason expected =
          c.reason ? *c.reason : DisconnectReason{0, ""};
      EXPECT_EQ(endpoint.reason, expected);
    }
    // A message for the endpoint afterwards is refused by its client, which
    // breaks the pipe; one for a live endpoint is delivered.
    Write(peer_, Plain(5));
    test::RunUntilIdle();
    if (c.errors) {
      EXPECT_TRUE(endpoint.stub.names.empty());
      EXPECT_TRUE(PeerClosed(peer_));
    } else {
      EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{5});
    }
  }
}

TEST_F(MultiplexRouterTest, PauseUntilFlushed) {
  struct Case {
    const char* name;
    bool close_flush_pipe_first;
  } cases[] = {
      {"flush pipe closes later", false},
      {"flush pipe already closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartRouter();
    Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
    // The router gets `flush_theirs` inside the message; closing `flush_ours` is how the test says
    // that the flush is done.
    auto [flush_ours, flush_theirs] = CreatePipe();
    // Closed before the router has read the message, so there is nothing left to wait for and the
    // message behind it arrives in the same run of the loop.
    if (c.close_flush_pipe_first)
      MojoClose(std::exchange(flush_ours, 0));
    // As the two flush tests show, a first argument of 1 makes the router pause until the other
    // end of the pipe closes, while 2 makes it close its own end and carry on.
    Write(peer_, test::BuildFlushControlMessage(1, flush_theirs));
    Write(peer_, Plain(1));
    test::RunUntilIdle();
    if (c.close_flush_pipe_first) {
      EXPECT_FALSE(router_->paused());
      EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{1});
      continue;
    }
    EXPECT_TRUE(router_->paused());
    EXPECT_TRUE(endpoint.stub.names.empty());
    MojoClose(flush_ours);
    // Waits for the delivery itself and not for an idle loop. If the router failed to resume, the
    // test would hang here instead of failing an expectation.
    base::RunLoop loop;
    endpoint.stub.on_accept = loop.MakeQuitCallback();
    loop.Run();
    EXPECT_FALSE(router_->paused());
    EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{1});
    EXPECT_EQ(endpoint.errors, 0);
  }
}

TEST_F(MultiplexRouterTest, AFlushMarkerClosesItsPipeAndKeepsRunning) {
  StartRouter();
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  auto [flush_ours, flush_theirs] = CreatePipe();
  Write(peer_, test::BuildFlushControlMessage(2, flush_theirs));
  Write(peer_, Plain(1));
  test::RunUntilIdle();
  // The router's end of the flush pipe is gone although the test still holds its own, which is the
  // signal a peer paused on that pipe would wait for.
  EXPECT_TRUE(PeerClosed(flush_ours));
  EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{1});
  EXPECT_FALSE(router_->paused());
  MojoClose(flush_ours);
}

TEST_F(MultiplexRouterTest, AnExclusiveWaitDeliversOnlyItsReply) {
  StartRouter();
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  // Waiting already when the sync call starts: an unrelated message, then
  // the reply to request 1.
  Write(peer_, Plain(6));
  Message reply =
      Plain(7, kPrimaryInterfaceId, kMessageIsResponse | kMessageIsSync);
  // Relies on the client numbering its requests from 1; with another id this would not count as
  // the reply to the request below.
  reply.set_request_id(1);
  Write(peer_, std::move(reply));

  class Responder : public MessageSink {
   public:
    explicit Responder(RecordingStub* stub) : stub_(stub) {}
    bool Accept(Message* message) override {
      // Adds 1000 to tell replies from messages the stub received: the reply named 7 is recorded
      // as 1007.
      stub_->names.push_back(1000 + message->name());
      return true;
    }

   private:
    RecordingStub* const stub_;
  };
  Message request =
      Plain(7, kPrimaryInterfaceId,
            kMessageExpectsResponse | kMessageIsSync | kNoInterrupt);
  // The loop has not run since the writes, so the wait itself has to read the pipe. It meets
  // message 6 first, sets it aside, and returns once the reply to request 1 has been delivered.
  ASSERT_TRUE(endpoint.client->AcceptWithReply(
      &request, std::make_unique<Responder>(&endpoint.stub)));
  EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{1007})
      << "the unrelated message waits";
  // The message set aside is delivered from the loop, after the sync call has returned.
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.stub.names, (std::vector<uint32_t>{1007, 6}));
}

TEST_F(MultiplexRouterTest, ASyncWaitDeliversQueuedSyncMessagesFirst) {
  StartRouter(MultiplexRouter::Config::kSingleInterfaceWithSyncMethods);
  ScopedInterfaceEndpointHandle handle =
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId);
  // Queued while no client is attached: an asynchronous message, a sync
  // request and the reply to the sync call made below.
  Write(peer_, Plain(1));
  Write(peer_, Plain(2, kPrimaryInterfaceId, kMessageIsSync));
  Message reply =
      Plain(3, kPrimaryInterfaceId, kMessageIsResponse | kMessageIsSync);
  reply.set_request_id(1);
  Write(peer_, std::move(reply));
  test::RunUntilIdle();
  // Sync messages count in the queue like the others; the loop has read all three, but there was
  // no client to take them.
  ASSERT_EQ(router_->queued_task_count(), 3u);

  // Names method 2 as sync, which the client needs in order to accept the sync request; Endpoint
  // passes an empty list and can't be used here. The reply named 3 needs no entry, as it answers a
  // request of this client. Static, because the client is given a span and not the values.
  static constexpr uint32_t kSyncOrdinals[] = {2};
  RecordingStub stub;
  InterfaceEndpointClient client(
      std::move(handle), &stub, nullptr, kSyncOrdinals,
      base::CurrentSequencedTaskRunner(), 0, "Test", nullptr, nullptr);
  class Responder : public MessageSink {
   public:
    explicit Responder(RecordingStub* stub) : stub_(stub) {}
    bool Accept(Message* message) override {
      stub_->names.push_back(1000 + message->name());
      return true;
    }

   private:
    RecordingStub* const stub_;
  };
  // Sent without kNoInterrupt, so queued sync messages may be handled during the wait. The loop
  // has not run since the client was attached, so all three messages are still queued at this
  // point.
  Message request =
      Plain(3, kPrimaryInterfaceId, kMessageExpectsResponse | kMessageIsSync);
  ASSERT_TRUE(
      client.AcceptWithReply(&request, std::make_unique<Responder>(&stub)));
  // Both sync messages, in their order, ahead of the older one.
  EXPECT_EQ(stub.names, (std::vector<uint32_t>{2, 1003}));
  // Message 1 arrived first but is asynchronous, so it stays behind until the loop runs, giving 2,
  // 1003, 1.
  test::RunUntilIdle();
  EXPECT_EQ(stub.names, (std::vector<uint32_t>{2, 1003, 1}));
  EXPECT_EQ(router_->queued_task_count(), 0u);
}

TEST_F(MultiplexRouterTest, AQueuedSyncMessagesHandlerMayWaitAgain) {
  StartRouter(MultiplexRouter::Config::kSingleInterfaceWithSyncMethods);
  ScopedInterfaceEndpointHandle handle =
      router_->CreateLocalEndpointHandle(kPrimaryInterfaceId);
  Write(peer_, Plain(1));
  Write(peer_, Plain(2, kPrimaryInterfaceId, kMessageIsSync));
  test::RunUntilIdle();
  static constexpr uint32_t kSyncOrdinals[] = {2};
  RecordingStub stub;
  InterfaceEndpointClient client(
      std::move(handle), &stub, nullptr, kSyncOrdinals,
      base::CurrentSequencedTaskRunner(), 0, "Test", nullptr, nullptr);
  bool replied = false;
  // The sync message's handler makes a sync call of its own, whose reply
  // comes only now.
  stub.on_accept = base::BindRepeating(
      [](RecordingStub* stub, InterfaceEndpointClient* client, MojoHandle peer,
         bool* replied) {
        // Message 1 passes through here too and must not start a sync call.
        if (stub->names.back() != 2)
          return;
        Message reply =
            Plain(3, kPrimaryInterfaceId, kMessageIsResponse | kMessageIsSync);
        reply.set_request_id(1);
        // Written before the call, because the wait blocks the one sequence that could write the
        // reply.
        Write(peer, std::move(reply));
        class Responder : public MessageSink {
         public:
          explicit Responder(bool* replied) : replied_(replied) {}
          bool Accept(Message*) override { return *replied_ = true; }

         private:
          bool* const replied_;
        };
        Message request = Plain(3, kPrimaryInterfaceId,
                                kMessageExpectsResponse | kMessageIsSync);
        // The outer delivery of message 2 is still on the stack while this call waits. The inner
        // wait must not find message 2 in the queue again, or it would be delivered twice.
        EXPECT_TRUE(client->AcceptWithReply(
            &request, std::make_unique<Responder>(replied)));
      },
      &stub, &client, peer_, &replied);
  test::RunUntilIdle();
  // Each name appears once, so the nested wait has not repeated message 2.
  EXPECT_EQ(stub.names, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(replied);
  EXPECT_FALSE(client.HasEncounteredError());
}

TEST_F(MultiplexRouterTest, ASyncRequestForAnAsyncMethodBreaksThePipe) {
  StartRouter(MultiplexRouter::Config::kSingleInterfaceWithSyncMethods);
  // An Endpoint lists no sync methods, so a sync flag on any request is a violation to its client.
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  Write(peer_, Plain(3, kPrimaryInterfaceId, kMessageIsSync));
  test::RunUntilIdle();
  EXPECT_EQ(endpoint.errors, 1);
  EXPECT_TRUE(endpoint.stub.names.empty());
}

TEST_F(MultiplexRouterTest, ClosingAnEndpointTellsThePeerWhenItMust) {
  StartRouter();
  // The primary endpoint without a reason: the pipe says it all.
  {
    // Leaving the scope destroys the client and with it the handle, which closes the endpoint.
    Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  }
  test::RunUntilIdle();
  EXPECT_FALSE(Readable(peer_));
  // Another id, or the primary one with a reason: one notice each.
  router_->CreateLocalEndpointHandle(4).reset();
  // Read without running the loop, so the notice has to be written during the close itself.
  Message notice = Read(peer_);
  ASSERT_FALSE(notice.IsNull());
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerEndpointClosed(&notice), 4u);
  EXPECT_FALSE(Readable(peer_));

  TearDown();
  SetUp();
  StartRouter();
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  endpoint.client->CloseWithDisconnectReason(3, "bye");
  notice = Read(peer_);
  ASSERT_FALSE(notice.IsNull());
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerEndpointClosed(&notice),
            kPrimaryInterfaceId);
  // There was exactly one notice, and the close left nothing else in the pipe.
  EXPECT_FALSE(Readable(peer_));
}

TEST_F(MultiplexRouterTest, AllocatedIdsCarryTheNamespaceBitAndSkipIdsInUse) {
  struct Case {
    bool namespace_bit;
    InterfaceId first;
    InterfaceId second;
  } cases[] = {
      {false, 1, 3},
      {true, 0x80000001, 0x80000003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.namespace_bit);
    TearDown();
    SetUp();
    StartRouter(MultiplexRouter::Config::kMultiInterface, c.namespace_bit);
    ScopedInterfaceEndpointHandle local, sent;
    // Yields two ends of one association that have no id yet. Associating `sent` allocates the id,
    // and `local` takes on the same id and this router as its controller.
    ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&local, &sent);
    EXPECT_EQ(router_->AssociateEndpoint(std::move(sent)), c.first);
    EXPECT_EQ(local.id(), c.first);
    EXPECT_EQ(local.group_controller(), router_.get());
    // The next value is in use already.
    ScopedInterfaceEndpointHandle taken =
        router_->CreateLocalEndpointHandle(c.first + 1);
    ScopedInterfaceEndpointHandle local2, sent2;
    ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&local2,
                                                                &sent2);
    // Allocation counts up from 1 and adds the namespace bit. With 1 given out and 2 held by
    // `taken`, the next free id is 3, or 0x80000003 with the bit.
    EXPECT_EQ(router_->AssociateEndpoint(std::move(sent2)), c.second);
    // Only pending handles can be associated.
    EXPECT_EQ(router_->AssociateEndpoint(ScopedInterfaceEndpointHandle()),
              kInvalidInterfaceId);
  }
}

TEST_F(MultiplexRouterTest, AssociatingAHandleWhosePeerClosedTellsThePeer) {
  StartRouter(MultiplexRouter::Config::kMultiInterface, true);
  ScopedInterfaceEndpointHandle local, sent;
  ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&local, &sent);
  // Closed before any router knows the pair, so no notice can go out yet; the association below
  // has to catch up on it.
  local.ResetWithReason(6, "no longer wanted");
  // An id is allocated even though the local end is gone, because the peer is told about the
  // closure by that id.
  const InterfaceId id = router_->AssociateEndpoint(std::move(sent));
  EXPECT_EQ(id, 0x80000001u);
  Message notice = Read(peer_);
  ASSERT_FALSE(notice.IsNull());
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerEndpointClosed(&notice), id);
}

// What a peer may name among the endpoints a message carries.
TEST_F(MultiplexRouterTest, CarriedEndpointIdsFromThePeer) {
  // This router runs without the namespace bit, so its own ids lack 0x80000000 and ids introduced
  // by the peer must have it: 0x80000002 passes, while 2 is refused.
  struct Case {
    const char* name;
    InterfaceId carried;
    bool accepted;
  } cases[] = {
      {"a fresh id of the peer's namespace", 0x80000002, true},
      {"an id of this side's namespace", 2, false},
      {"a closed id", 0x80000003, false},
      {"an id that owns a handle already", 0x80000004, false},
      {"the invalid id", kInvalidInterfaceId, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartRouter(MultiplexRouter::Config::kMultiInterface);
    Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
    // Held until the end of the case, so that 0x80000004 still has an owner when the message names
    // it.
    ScopedInterfaceEndpointHandle owned =
        router_->CreateLocalEndpointHandle(0x80000004);
    // Makes the endpoint and closes it at once, which leaves the id known to the router as closed.
    router_->CreateLocalEndpointHandle(0x80000003).reset();
    // The closed id's notice is of no interest here.
    Read(peer_);
    Write(peer_, Plain(1, kPrimaryInterfaceId, 0, {c.carried}));
    test::RunUntilIdle();
    if (c.accepted) {
      EXPECT_EQ(endpoint.stub.names, std::vector<uint32_t>{1});
      EXPECT_EQ(endpoint.stub.carried_ids, std::vector<InterfaceId>{c.carried});
      EXPECT_EQ(endpoint.errors, 0);
    } else {
      // One bad id condemns the whole message: nothing reaches the stub, and the client sees the
      // pipe break.
      EXPECT_TRUE(endpoint.stub.names.empty());
      EXPECT_EQ(endpoint.errors, 1);
    }
  }
}

// Only the primary interface runs on a single-interface pipe: a message
// that names endpoints there is refused as invalid before any endpoint is
// made for them, however many it names, and the pipe goes.
TEST_F(MultiplexRouterTest, ASingleInterfacePipeRefusesCarriedEndpoints) {
  for (auto config :
       {MultiplexRouter::Config::kSingleInterface,
        MultiplexRouter::Config::kSingleInterfaceWithSyncMethods}) {
    SCOPED_TRACE(static_cast<int>(config));
    TearDown();
    SetUp();
    StartRouter(config);
    Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
    std::vector<InterfaceId> carried;
    // Runs from 0x80000001 to 0x800003E8, 1000 ids of the peer's namespace that are all new. On a
    // multi-interface pipe they would be in the right namespace, so the refusal comes from the
    // kind of pipe.
    for (InterfaceId id = 0x80000001; id < 0x80000001 + 1000; ++id)
      carried.push_back(id);
    // Has to exist before the loop reads the message, because the reports are made during that
    // read.
    test::ScopedReportCapture capture;
    Write(peer_, Plain(1, kPrimaryInterfaceId, 0, carried));
    // Valid in itself, but it must not arrive once the message before it has broken the pipe.
    Write(peer_, Plain(2));
    test::RunUntilIdle();
    EXPECT_TRUE(endpoint.stub.names.empty());
    EXPECT_EQ(endpoint.errors, 1);
    EXPECT_TRUE(PeerClosed(peer_));
    // One report for the message, not one for each of the 1000 ids.
    ASSERT_EQ(capture.logs.size(), 1u);
    EXPECT_EQ(capture.logs[0].text,
              "Invalid message: VALIDATION_ERROR_ILLEGAL_INTERFACE_ID "
              "(associated endpoint on a single-interface pipe)");
    ASSERT_EQ(capture.bad_messages.size(), 1u);
    EXPECT_EQ(
        capture.bad_messages[0].text,
        "Validation failed for Test [VALIDATION_ERROR_ILLEGAL_INTERFACE_ID "
        "(associated endpoint on a single-interface pipe)]");
  }
}

TEST_F(MultiplexRouterTest, ADroppedMessageClosesTheEndpointsItCarried) {
  StartRouter(MultiplexRouter::Config::kMultiInterface);
  Endpoint endpoint(router_->CreateLocalEndpointHandle(kPrimaryInterfaceId));
  // For an id nobody has: dropped undelivered.
  Write(peer_, Plain(1, 40, 0, {0x80000005}));
  test::RunUntilIdle();
  Message notice = Read(peer_);
  ASSERT_FALSE(notice.IsNull());
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerEndpointClosed(&notice),
            0x80000005u);
  // The drop concerns id 40 and the carried endpoint; the primary interface keeps working.
  EXPECT_EQ(endpoint.errors, 0);
}

}  // namespace
}  // namespace mojo
