/*
 * Drives a Connector on one end of a message pipe while the test holds the other end as a bare
 * handle. Most tests queue messages or close the peer, start receiving, run the loop until idle,
 * then compare the names in the sink and the number of error handler runs. Nothing is dispatched
 * until the loop runs, so what a test does between starting and running decides what the connector
 * finds. The last test instead has a worker process write damaged messages and checks that the
 * connector reaches the same verdict as validators run locally.
 */
#include "mojo/public/cpp/bindings/connector.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/current_task_runner.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"

namespace mojo {
namespace {

// Records the names it is given; optionally runs an action on each.
class RecordingSink : public MessageSink {
 public:
  // The name is recorded before the action runs, so it is kept even when the action pauses or
  // destroys the connector that is dispatching. The sink belongs to the fixture and outlives both.
  bool Accept(Message* message) override {
    names.push_back(message->name());
    if (on_accept)
      on_accept.Run(message->name());
    return accept;
  }

  std::vector<uint32_t> names;
  base::RepeatingCallback<void(uint32_t)> on_accept;
  // What Accept returns; false makes the connector treat the message as a connection error.
  bool accept = true;
};

class ConnectorTest : public test::BindingsTest {
 protected:
  void SetUp() override { std::tie(sender_, receiver_end_) = CreatePipe(); }
  // Closes only the test's own end, since the other belongs to the connector from MakeConnector
  // on. Tests that close sender_ early swap in 0, so it is not closed twice here.
  void TearDown() override {
    if (sender_)
      MojoClose(sender_);
  }

  // A message with an empty parameter struct, as every mojom message has.
  void Send(uint32_t name) {
    // The parameter struct is nothing but its 8-byte header, so the size written into its first
    // word is 8. TakeMojoMessage then gives the message up to the write.
    Message message(name, 0, 8);
    const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 8);
    message.payload_buffer()->Write<uint32_t>(params, 8);
    ASSERT_EQ(MojoWriteMessage(sender_, message.TakeMojoMessage(), nullptr),
              MOJO_RESULT_OK);
  }

  // Returns a connector that is not yet receiving, so that tests can queue messages or pause
  // first. It holds plain pointers to sink_ and error_runs_, which is sound because the tests keep
  // it in a local that dies before the fixture. Call it once per test, as it hands over
  // receiver_end_.
  std::unique_ptr<Connector> MakeConnector() {
    auto connector = std::make_unique<Connector>(
        receiver_end_, Connector::SendMode::kSingleThreadedSend, "Test");
    connector->SetIncomingReceiver(&sink_);
    connector->SetErrorHandler(
        base::BindOnce([](int* runs) { ++*runs; }, &error_runs_));
    return connector;
  }

  MojoHandle sender_ = 0;
  MojoHandle receiver_end_ = 0;
  RecordingSink sink_;
  int error_runs_ = 0;
};

TEST_F(ConnectorTest, MessagesSentBeforeThePeerClosedAreAllRead) {
  for (uint32_t name : {1u, 2u, 3u})
    Send(name);
  // Closing after the writes leaves the three messages readable. The error must come after the
  // last of them, not cut them off.
  MojoClose(std::exchange(sender_, 0));
  auto connector = MakeConnector();
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(error_runs_, 1);
  EXPECT_TRUE(connector->encountered_error());
}

TEST_F(ConnectorTest, EachQueuedMessageGetsATaskOfItsOwn) {
  for (uint32_t name : {1u, 2u, 3u, 4u, 5u})
    Send(name);
  auto connector = MakeConnector();
  // A task posted during the first dispatch runs before the second: the
  // rest were not read in the same task.
  sink_.on_accept = base::BindRepeating(
      [](RecordingSink* sink, uint32_t name) {
        // Only the first message posts the marker 100, which goes straight into names and is no
        // message name. Reading everything in one task would give 1, 2, 3, 4, 5, 100; the expected
        // order has 100 right after 1.
        if (name == 1) {
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE,
              base::BindOnce(
                  [](RecordingSink* sink) { sink->names.push_back(100); },
                  sink));
        }
      },
      &sink_);
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 100, 2, 3, 4, 5}));
  EXPECT_EQ(error_runs_, 0);

  // Messages arriving later are still read, each once.
  Send(6);
  Send(7);
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 100, 2, 3, 4, 5, 6, 7}));
}

// An error raised by the caller is delivered from a posted task, and encountered_error() stays
// false until that task runs. Code calling RaiseError therefore never has its error handler
// entered beneath it.
TEST_F(ConnectorTest, RaiseErrorReportsOnALaterTask) {
  auto connector = MakeConnector();
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  connector->RaiseError();
  EXPECT_EQ(error_runs_, 0) << "never inside the call";
  EXPECT_FALSE(connector->encountered_error());
  test::RunUntilIdle();
  EXPECT_EQ(error_runs_, 1);
  EXPECT_TRUE(connector->encountered_error());

  // The original pipe was closed: the peer sees it.
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(sender_, &state);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);

  Message message(1, 0, 0);
  EXPECT_FALSE(connector->Accept(&message)) << "after an error";
  // A second RaiseError after the first was reported must not reach the handler again.
  connector->RaiseError();
  test::RunUntilIdle();
  EXPECT_EQ(error_runs_, 1) << "once only";
}

TEST_F(ConnectorTest, APausedConnectorReadsNothingUntilResumed) {
  auto connector = MakeConnector();
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  // Pausing comes after StartReceiving but before the loop runs, so nothing has been dispatched
  // yet.
  connector->PauseIncoming();
  EXPECT_TRUE(connector->paused());
  Send(1);
  Send(2);
  MojoClose(std::exchange(sender_, 0));
  test::RunUntilIdle();
  EXPECT_TRUE(sink_.names.empty());
  EXPECT_EQ(error_runs_, 0) << "the close waits too";

  // Resuming picks up both messages first and the peer's closing after them, in the order they
  // happened.
  connector->ResumeIncoming();
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(error_runs_, 1);
}

// All four messages are queued before receiving starts, so 3 and 4 are already waiting when the
// sink pauses during 2. They must stay in the pipe rather than be dispatched or lost.
TEST_F(ConnectorTest, PausingInsideADispatchStopsTheRest) {
  auto connector = MakeConnector();
  sink_.on_accept = base::BindRepeating(
      [](Connector* connector, uint32_t name) {
        if (name == 2)
          connector->PauseIncoming();
      },
      connector.get());
  for (uint32_t name : {1u, 2u, 3u, 4u})
    Send(name);
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 2}));
  sink_.on_accept.Reset();
  // Message 2 was already dispatched when the pause took effect, so reading goes on with 3 and
  // does not repeat 2.
  connector->ResumeIncoming();
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// The sink deletes the connector while the connector is still inside its call to Accept. After a
// dispatch the connector must therefore find out whether it still exists before touching its
// members or reading on.
TEST_F(ConnectorTest, ItsOwnReceiverMayDestroyIt) {
  std::unique_ptr<Connector> connector = MakeConnector();
  sink_.on_accept = base::BindRepeating(
      [](std::unique_ptr<Connector>* owner, uint32_t) { owner->reset(); },
      &connector);
  for (uint32_t name : {1u, 2u, 3u})
    Send(name);
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_EQ(connector, nullptr);
  EXPECT_EQ(sink_.names, std::vector<uint32_t>{1});
  // Destruction by the owner is not a disconnection, so the handler stays silent, and messages 2
  // and 3 are never dispatched.
  EXPECT_EQ(error_runs_, 0);
  // Its pipe went with it.
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(sender_, &state);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
}

TEST_F(ConnectorTest, ARejectedMessageIsAConnectionError) {
  auto connector = MakeConnector();
  // The sink still records a message it refuses, so names shows that 1 was delivered and that the
  // refusal kept 2 from following.
  sink_.accept = false;
  Send(1);
  Send(2);
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_EQ(sink_.names, std::vector<uint32_t>{1});
  EXPECT_EQ(error_runs_, 1);
}

TEST_F(ConnectorTest, ABadHeaderIsRejectedBeforeTheReceiver) {
  test::ScopedReportCapture capture;
  auto connector = MakeConnector();
  // Five characters cannot hold a message header, so validation fails before there is a name to
  // dispatch on.
  ASSERT_EQ(test::WriteRawMessage(sender_, "short"), MOJO_RESULT_OK);
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  test::RunUntilIdle();
  EXPECT_TRUE(sink_.names.empty());
  EXPECT_EQ(error_runs_, 1);
  ASSERT_EQ(capture.bad_messages.size(), 1u);
  // The report starts with the "Test" that MakeConnector passed as the connector's name, joined to
  // the name of the validator.
  EXPECT_NE(capture.bad_messages[0].text.find("TestMessageHeaderValidator"),
            std::string::npos)
      << capture.bad_messages[0].text;
}

// The core cannot give out the attached handles of the next message.
MojoResult RefuseMessageData(MojoMessageHandle,
                             const void*,
                             void**,
                             uint32_t*,
                             MojoHandle*,
                             uint32_t*) {
  return MOJO_RESULT_INVALID_ARGUMENT;
}

TEST_F(ConnectorTest, InvalidAttachmentsAreReportedAsABadMessage) {
  test::ScopedReportCapture capture;
  auto connector = MakeConnector();
  Send(1);
  // Starts from a copy of the current table, so that every call but GetMessageData keeps working.
  // Send comes earlier and uses the unchanged table.
  MojoSystemThunks table = MojoGetSystemThunks();
  table.GetMessageData = &RefuseMessageData;
  {
    // The loop has to run within this block, because the changed table is meant to be in force
    // while the message is read, not just while receiving starts.
    test::ScopedSystemThunks scoped(table);
    connector->StartReceiving(base::CurrentSequencedTaskRunner());
    test::RunUntilIdle();
  }
  EXPECT_TRUE(sink_.names.empty());
  EXPECT_EQ(error_runs_, 1);
  ASSERT_EQ(capture.bad_messages.size(), 1u);
  EXPECT_EQ(capture.bad_messages[0].text,
            "Test One or more handle attachments were invalid.");
}

// Follows Accept through the life of a pipe. The result is true while the pipe is open and also
// just after the peer has gone, but false for a message that cannot be written and for any message
// once the error has been handled.
TEST_F(ConnectorTest, WritesAnswerForOpenClosedAndBrokenPipes) {
  auto connector = MakeConnector();
  connector->StartReceiving(base::CurrentSequencedTaskRunner());

  // Open: written.
  Message first(1, 0, 0);
  EXPECT_TRUE(connector->Accept(&first));
  Message received;
  MojoMessageHandle raw = 0;
  // The pipe carries messages both ways, so what the connector wrote is read back from the test's
  // end.
  ASSERT_EQ(MojoReadMessage(sender_, nullptr, &raw), MOJO_RESULT_OK);
  received = Message::CreateFromMessageHandle(&raw);
  EXPECT_EQ(received.name(), 1u);

  // A message the core refuses: false, and the connector carries on.
  Message null_message;
  EXPECT_FALSE(connector->Accept(&null_message));
  EXPECT_FALSE(connector->encountered_error());

  // Peer closed: dropped, yet reported written.
  MojoClose(std::exchange(sender_, 0));
  Message second(2, 0, 0);
  // The loop has not run since the peer closed, so the connector has not yet reported an error.
  // That comes with RunUntilIdle below, and from then on the answer is false.
  EXPECT_TRUE(connector->Accept(&second));
  test::RunUntilIdle();
  EXPECT_EQ(error_runs_, 1);

  // After the error: false.
  Message third(3, 0, 0);
  EXPECT_FALSE(connector->Accept(&third));
}

TEST_F(ConnectorTest, AClosedPipeReportsNoError) {
  auto connector = MakeConnector();
  connector->StartReceiving(base::CurrentSequencedTaskRunner());
  connector->CloseMessagePipe();
  test::RunUntilIdle();
  EXPECT_EQ(error_runs_, 0);
  EXPECT_EQ(connector->handle(), 0u);
  Message message(1, 0, 0);
  // Differs from a connector that met an error, whose Accept returns false: after a deliberate
  // close the message is discarded and true is returned.
  EXPECT_TRUE(connector->Accept(&message)) << "dropped quietly";
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(sender_, &state);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
}

// Receiving is never started and the connector is paused, yet each wait reads and dispatches one
// message by itself. No loop is run, so whatever the sink and the handler record happened inside
// the waits.
TEST_F(ConnectorTest, WaitForIncomingMessageDispatchesOne) {
  auto connector = MakeConnector();
  connector->PauseIncoming();
  Send(4);
  Send(5);
  EXPECT_TRUE(connector->WaitForIncomingMessage());
  EXPECT_EQ(sink_.names, std::vector<uint32_t>{4});
  MojoClose(std::exchange(sender_, 0));
  // Message 5 was written before the close and is still delivered. Only the next wait finds the
  // pipe finished, returns false and runs the error handler.
  EXPECT_TRUE(connector->WaitForIncomingMessage());
  EXPECT_FALSE(connector->WaitForIncomingMessage());
  EXPECT_EQ(sink_.names, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(error_runs_, 1) << "inside the wait";
}

// The damaged messages of the validators' mutation test, written by a
// worker process, each on a pipe of its own read by a connector whose
// receiver checks the payload.
class ConnectorMutationTest : public test::BindingsTest {
 protected:
  test::WorkerProcess worker_;
};

// Returns the payload verdict to the connector, so a damaged payload ends the connection as a
// refused message. It keeps the verdict and the number of calls for comparison.
class ValidatingSink : public MessageSink {
 public:
  explicit ValidatingSink(test::PayloadShape shape) : shape_(shape) {}
  bool Accept(Message* message) override {
    ++calls;
    ValidationContext context(message, "Mutation");
    verdict = test::ValidatePayload(message->payload(), shape_, &context);
    return verdict;
  }

  int calls = 0;
  bool verdict = false;

 private:
  const test::PayloadShape shape_;
};

constexpr int kConnectorMutationsPerSeed = 150;

// Each round validates the bytes locally, sends them to the worker together with one end of a new
// pipe, and expects the connector on the other end to agree on verdict and number of reports.
TEST_F(ConnectorMutationTest, EachDamagedMessageEndsItsConnectionOnce) {
  const MojoHandle control = worker_.Start(L"mutation_writer_child.exe", L"");
  ASSERT_NE(control, 0u) << worker_.error();
  test::ScopedReportCapture capture;
  const std::vector<test::MutationSeed> seeds = test::MutationSeeds();
  int rejected = 0;
  for (size_t s = 0; s < seeds.size(); ++s) {
    // The fixed start value for each seed, 2000 for the first and 2001 for the next, makes the
    // mutations repeat from run to run. Round i depends on the rounds before it, so replaying a
    // failure means running them too.
    std::mt19937 random(static_cast<uint32_t>(2000 + s));
    for (int i = 0; i < kConnectorMutationsPerSeed; ++i) {
      const std::vector<uint8_t> bytes = test::Mutate(seeds[s].bytes, random);
      SCOPED_TRACE(std::string(seeds[s].name) + " #" + std::to_string(i));

      // The verdict the validators give here, without handles.
      bool header_expected = false;
      bool expected = false;
      size_t expected_reports = 0;
      {
        // The local validators report into the same capture as the connector, so both sides are
        // counted as differences from a starting size.
        const size_t before = capture.bad_messages.size();
        Message local = test::MessageFromBytes(bytes);
        MessageHeaderValidator header("Mutation");
        header_expected = header.Accept(&local);
        // The payload is checked only behind a good header, so a bad header leaves expected false,
        // just as the connector never calls the sink.
        if (header_expected) {
          ValidationContext context(&local, "Mutation");
          expected =
              test::ValidatePayload(local.payload(), seeds[s].shape, &context);
        }
        expected_reports = capture.bad_messages.size() - before;
      }

      auto [ours, theirs] = CreatePipe();
      MojoMessageHandle forward = 0;
      MojoCreateMessage(nullptr, &forward);
      void* data = nullptr;
      const MojoOptions commit = {sizeof(MojoOptions),
                                  MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
      // Attaches the worker's end of the pipe to the message, so this process keeps only its own
      // end and can notice when the other closes. The size is committed at once because nothing
      // more is appended.
      ASSERT_EQ(
          MojoAppendMessageData(forward, static_cast<uint32_t>(bytes.size()),
                                &theirs, 1, &commit, &data, nullptr),
          MOJO_RESULT_OK);
      if (!bytes.empty())
        memcpy(data, bytes.data(), bytes.size());
      ASSERT_EQ(MojoWriteMessage(control, forward, nullptr), MOJO_RESULT_OK);

      const size_t reports_before = capture.bad_messages.size();
      ValidatingSink sink(seeds[s].shape);
      int error_runs = 0;
      base::RunLoop loop;
      Connector connector(ours, Connector::SendMode::kSingleThreadedSend,
                          "Mutation");
      connector.SetIncomingReceiver(&sink);
      // Only the error handler ends the loop. A refused message triggers it directly, and an
      // acceptable one does so when the worker's end of the pipe closes.
      connector.SetErrorHandler(base::BindOnce(
          [](int* runs, base::RunLoop* loop) {
            ++*runs;
            loop->Quit();
          },
          &error_runs, &loop));
      connector.StartReceiving(base::CurrentSequencedTaskRunner());
      ASSERT_TRUE(test::RunFor(loop, core::test::kChildWait))
          << "the worker's message, or the end of its pipe, did not come";

      EXPECT_EQ(error_runs, 1);
      EXPECT_EQ(sink.calls, header_expected ? 1 : 0);
      if (header_expected) {
        // Compared only when the sink ran, since otherwise verdict still holds its initial value.
        EXPECT_EQ(sink.verdict, expected);
      }
      EXPECT_EQ(capture.bad_messages.size() - reports_before, expected_reports);
      if (!expected)
        ++rejected;
      // Whichever way it ended, the connection is down: nothing more can
      // be read and nothing can reach the peer.
      EXPECT_TRUE(connector.encountered_error());
      MojoHandleSignalsState state = {};
      MojoQueryHandleSignalsState(connector.handle(), &state);
      EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
      EXPECT_FALSE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE)
          << base::HexEncode(bytes);
      // Stops at the first bad round, so that one fault does not repeat through all the remaining
      // mutations.
      if (HasFailure())
        return;
    }
  }
  // Guards against a mutator that leaves nearly everything valid, which would let the checks above
  // pass without testing rejection.
  EXPECT_GT(rejected, 100);
  MojoClose(control);
  EXPECT_EQ(worker_.WaitForExit(), 0) << worker_.error();
}

}  // namespace
}  // namespace mojo
