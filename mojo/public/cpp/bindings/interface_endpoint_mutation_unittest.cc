// Damaged control, pipe control, request and reply messages written by a
// worker process at a bound Receiver or Remote. Each one gets the same
// verdict as when written in this process, ends with exactly one disconnect
// run, and leaves this process serving its other pipes.
#include <stdint.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/pipe_control_message_proxy.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/bindings/test/echo_service_impl.h"
#include "mojo/public/cpp/bindings/test/flush_control_message.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"

namespace mojo {
namespace {

using test::EchoService;
using test::PackedEchoService;

// Picks the end under test and which of the two forms of the echo interface it is bound with,
// EchoService or PackedEchoService.
enum class Side {
  kDenseReceiver,
  kPackedReceiver,
  kDenseRemote,
  kPackedRemote
};
// What a Remote asks first, so that a reply has a request to answer.
enum class Prelude { kNone, kEcho, kFlush, kDropReply };

// One undamaged message together with the endpoint it is meant for. Mutations are made from
// `bytes`, so the first, unchanged copy shows how the endpoint treats the message when it is
// whole.
struct Seed {
  std::string name;
  Side side;
  Prelude prelude;
  std::vector<uint8_t> bytes;
};

// Takes the message by value and copies its bytes out, as the buffer goes away with the message
// when this returns.
std::vector<uint8_t> BytesOf(Message message) {
  message.SerializeHandles(nullptr);
  return std::vector<uint8_t>(message.data(),
                              message.data() + message.data_num_bytes());
}

// These messages are never sent through a client, which would assign an id, so those that expect a
// reply are given one here.
Message WithRequestId(Message message, uint64_t id) {
  message.set_request_id(id);
  return message;
}

// The position of a seed in this list feeds its random generator in the test below. Adding one in
// the middle gives different mutations to every seed after it, while adding at the end leaves the
// rest as they were.
std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  auto add = [&seeds](std::string name, Side side, Prelude prelude,
                      Message message) {
    seeds.push_back(
        {std::move(name), side, prelude, BytesOf(std::move(message))});
  };
  // Control messages at a Receiver.
  add("run version query", Side::kDenseReceiver, Prelude::kNone,
      WithRequestId(BuildRunMessage({RunInput::kVersionQuery}), 3));
  add("run flush", Side::kDenseReceiver, Prelude::kNone,
      WithRequestId(BuildRunMessage({RunInput::kFlushRequest}), 3));
  RunOrClosePipeInput requirement{RunOrClosePipeInput::kVersionRequirement};
  requirement.required_version = 2;
  add("version requirement", Side::kDenseReceiver, Prelude::kNone,
      BuildRunOrClosePipeMessage(requirement));
  add("message ack", Side::kDenseReceiver, Prelude::kNone,
      BuildRunOrClosePipeMessage({RunOrClosePipeInput::kMessageAck}));
  // Pipe control messages. The flush pipes are gone: the worker writes
  // bytes only, so their handle index names nothing.
  add("peer endpoint closed", Side::kDenseReceiver, Prelude::kNone,
      PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
          kPrimaryInterfaceId, DisconnectReason{4, "damaged"}));
  for (uint32_t tag : {1u, 2u}) {
    add(tag == 1 ? "pause until flushed" : "flush marker", Side::kDenseReceiver,
        Prelude::kNone, test::BuildFlushControlMessage(tag, 0));
  }
  // The interface's requests and replies under both tables.
  for (Side receiver : {Side::kDenseReceiver, Side::kPackedReceiver}) {
    const std::string table =
        receiver == Side::kDenseReceiver ? "dense " : "packed ";
    add(table + "echo request", receiver, Prelude::kNone,
        WithRequestId(test::BuildEchoRequest(test::kEchoOrdinal, {1, 2, 3}),
                      5));
    add(table + "sync echo request", receiver, Prelude::kNone,
        WithRequestId(test::BuildEchoRequest(test::kEchoSyncOrdinal, {7}), 5));
    add(table + "notify request", receiver, Prelude::kNone,
        test::BuildNotifyRequest(11));
  }
  for (Side remote : {Side::kDenseRemote, Side::kPackedRemote}) {
    const std::string table =
        remote == Side::kDenseRemote ? "dense " : "packed ";
    // The id 1 is that of the request the prelude sends, the first on a fresh client. With another
    // id even the undamaged reply would match nothing and be refused.
    add(table + "echo reply", remote, Prelude::kEcho,
        test::BuildEchoReply(test::kEchoOrdinal, 1, {9, 8, 7, 6}));
    add(table + "run reply", remote, Prelude::kFlush,
        BuildRunResponseMessage(1, RunOutput{3}));
  }
  return seeds;
}

// What can be observed of one run, compared as a whole between the local and the worker delivery.
// `accepted` never exceeds `dispatched`: 1 and 0 mean the message reached the filter but was then
// refused, and 0 and 0 mean it was turned away before that.
struct Outcome {
  int dispatched = 0;
  int accepted = 0;
  int disconnects = 0;
  std::optional<DisconnectReason> reason;
  // Only the number of reports is compared, not their text.
  size_t logs = 0;

  bool operator==(const Outcome&) const = default;
  std::string ToString() const {
    return "dispatched " + std::to_string(dispatched) + ", accepted " +
           std::to_string(accepted) + ", disconnects " +
           std::to_string(disconnects) + ", reason " +
           (reason ? std::to_string(reason->custom_reason) + " '" +
                         reason->description + "'"
                   : "none") +
           ", logs " + std::to_string(logs);
  }
};

// Observes without interfering: BeforeDispatch returns true, so the message goes on to its
// handling as it would without a filter. The Outcome is not owned and must outlive the client that
// holds the filter.
class CountingFilter : public MessageFilter {
 public:
  explicit CountingFilter(Outcome* outcome) : outcome_(outcome) {}
  bool BeforeDispatch(Message* message) override {
    ++outcome_->dispatched;
    return true;
  }
  void AfterDispatch(Message* message, bool accepted) override {
    outcome_->accepted += accepted ? 1 : 0;
  }

 private:
  Outcome* const outcome_;
};

class InterfaceEndpointMutationTest : public test::BindingsTest {
 protected:
  // Binds `side` to `pipe`, then `deliver` puts the bytes on its way; the
  // outcome once the pipe is down.
  template <typename Deliver>
  Outcome Run(Side side, Prelude prelude, MojoHandle pipe, Deliver deliver) {
    // The outcome, the capture and the loop are declared before the endpoints on purpose of
    // lifetime: locals are destroyed in reverse order, so the handler and the filter never outlast
    // what they point to.
    Outcome outcome;
    test::ScopedReportCapture capture;
    base::RunLoop loop;
    auto on_disconnect = base::BindRepeating(
        [](Outcome* outcome, base::RunLoop* loop, uint32_t reason,
           const std::string& text) {
          ++outcome->disconnects;
          // A plain close arrives as 0 with an empty text and is left as no reason, so it prints
          // as "none" and differs from a close that brought one.
          if (reason || !text.empty())
            outcome->reason = DisconnectReason{reason, text};
          loop->Quit();
        },
        &outcome, &loop);
    // All four holders exist in each run, but the switch binds just one of them. From then on the
    // code works with `client` alone and need not know which.
    std::unique_ptr<test::RecordingEchoService<EchoService>> dense;
    std::unique_ptr<test::RecordingEchoService<PackedEchoService>> packed;
    Remote<EchoService> dense_remote;
    Remote<PackedEchoService> packed_remote;
    InterfaceEndpointClient* client = nullptr;
    switch (side) {
      case Side::kDenseReceiver:
        dense = std::make_unique<test::RecordingEchoService<EchoService>>(pipe);
        client = dense->receiver().endpoint_client();
        break;
      case Side::kPackedReceiver:
        packed =
            std::make_unique<test::RecordingEchoService<PackedEchoService>>(
                pipe);
        client = packed->receiver().endpoint_client();
        break;
      case Side::kDenseRemote:
        dense_remote.Bind(PendingRemoteEndpoint(pipe, 0));
        client = dense_remote.endpoint_client();
        break;
      case Side::kPackedRemote:
        packed_remote.Bind(PendingRemoteEndpoint(pipe, 0));
        client = packed_remote.endpoint_client();
        break;
    }
    client->SetDisconnectWithReasonHandler(base::BindOnce(
        [](base::RepeatingCallback<void(uint32_t, const std::string&)> cb,
           uint32_t reason, const std::string& text) { cb.Run(reason, text); },
        on_disconnect));
    // Installed before the prelude and the delivery, so that the message under test cannot be
    // dispatched uncounted.
    client->SetMessageFilter(std::make_unique<CountingFilter>(&outcome));
    // Built straight on the client, so one piece of prelude code serves the Remotes of both forms.
    test::EchoServiceProxy proxy(client);
    switch (prelude) {
      case Prelude::kNone:
        break;
      case Prelude::kEcho:
        proxy.Echo({1}, base::BindOnce([](std::vector<uint8_t>) {}));
        break;
      case Prelude::kFlush:
        client->control_message_proxy()->FlushAsyncForTesting(
            base::BindOnce([] {}));
        break;
      case Prelude::kDropReply:
        proxy.DropReply(base::BindOnce([] {}));
        break;
    }
    // An ASSERT that fails inside `deliver` leaves only the lambda; the run goes on and the caller
    // finds the failure through HasFailure.
    deliver();
    // The handler may already have quit the loop during `deliver`, which turns the loop itself in
    // the local case; a loop quit before it runs returns at once. The time limit keeps a pipe that
    // is never closed from hanging the test.
    EXPECT_TRUE(test::RunFor(loop, core::test::kChildWait))
        << "the pipe was not closed within " << core::test::kChildWait;
    // Anything the end of the pipe still had to say.
    test::RunUntilIdle();
    // Counted after the last tasks have run, so that late reports are included.
    outcome.logs = capture.logs.size();
    return outcome;
  }

  test::WorkerProcess worker_;
};

// With the 17 seeds above this gives 17 * 120 = 2040 messages, just over the 2000 the test demands
// at its end. Removing a seed or lowering this number breaks that check.
constexpr int kEndpointMutationsPerSeed = 120;

TEST_F(InterfaceEndpointMutationTest, EachDamagedMessageEndsItsPipeOnce) {
  const MojoHandle control = worker_.Start(L"mutation_writer_child.exe", L"");
  ASSERT_NE(control, 0u) << worker_.error();
  // The pipe this process goes on serving throughout.
  auto [kept_remote_end, kept_receiver_end] = CreatePipe();
  // Bound before the damage begins and used only after it ends, so its one call shows that none of
  // the runs disturbed an unrelated pipe.
  test::RecordingEchoService<> kept_service(kept_receiver_end);
  Remote<EchoService> kept(PendingRemoteEndpoint(kept_remote_end, 0));

  const std::vector<Seed> seeds = Seeds();
  int dispatched = 0, refused = 0, total = 0;
  for (size_t s = 0; s < seeds.size(); ++s) {
    const Seed& seed = seeds[s];
    // Each seed has its own generator with a fixed start, for example 4002 for the third seed, so
    // a failing mutation comes out the same on the next run.
    std::mt19937 random(static_cast<uint32_t>(4000 + s));
    for (int i = 0; i < kEndpointMutationsPerSeed; ++i) {
      // The first copy of each seed is undamaged.
      const std::vector<uint8_t> bytes =
          i == 0 ? seed.bytes : test::Mutate(seed.bytes, random);
      SCOPED_TRACE(seed.name + " #" + std::to_string(i) + " " +
                   base::HexEncode(bytes));

      // Written in this process, the writer's end closed afterwards.
      auto [local_ours, local_theirs] = CreatePipe();
      const Outcome expected =
          Run(seed.side, seed.prelude, local_ours, [&, theirs = local_theirs] {
            ASSERT_EQ(
                test::WriteRawMessage(
                    theirs, std::string_view(
                                reinterpret_cast<const char*>(bytes.data()),
                                bytes.size())),
                MOJO_RESULT_OK);
            // Lets the endpoint judge the message while the writer's end is still open. The close
            // that follows then ends the pipe even when the message was accepted, which is why one
            // disconnect is expected in either case.
            test::RunUntilIdle();
            MojoClose(theirs);
          });

      // Written by the worker, which then closes its end.
      auto [ours, theirs] = CreatePipe();
      const Outcome got =
          Run(seed.side, seed.prelude, ours, [&, theirs = theirs] {
            // The worker is sent an envelope on the control pipe: the bytes to write as its data,
            // and the end to write them to as its attached handle. That end moves away with the
            // message, so it is not closed here as it is in the local run.
            MojoMessageHandle forward = 0;
            MojoCreateMessage(nullptr, &forward);
            void* data = nullptr;
            const MojoOptions commit = {
                sizeof(MojoOptions), MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
            MojoHandle attached = theirs;
            ASSERT_EQ(MojoAppendMessageData(
                          forward, static_cast<uint32_t>(bytes.size()),
                          &attached, 1, &commit, &data, nullptr),
                      MOJO_RESULT_OK);
            // An empty vector may return a null pointer, which memcpy must not be given even for a
            // length of zero.
            if (!bytes.empty())
              memcpy(data, bytes.data(), bytes.size());
            ASSERT_EQ(MojoWriteMessage(control, forward, nullptr),
                      MOJO_RESULT_OK);
          });

      // Checked apart from the comparison below, because two runs that both failed to disconnect
      // would still be equal.
      EXPECT_EQ(got.disconnects, 1);
      EXPECT_EQ(got, expected)
          << "worker: " << got.ToString() << "\nlocal: " << expected.ToString();
      ++total;
      // Sorts the run by its verdict, so that the totals can show the mutations are neither all
      // harmless nor all refused at once.
      if (got.accepted)
        ++dispatched;
      else
        ++refused;
      // Stops at the first message that fails, as its trace already names the seed, the copy and
      // the exact bytes.
      if (HasFailure())
        return;
    }
  }
  // Both verdicts occur, in numbers.
  EXPECT_GT(dispatched, 100);
  EXPECT_GT(refused, 500);
  EXPECT_GE(total, 2000);

  std::vector<uint8_t> echoed;
  // A sync call has to go out, be served and come back, so it tests both directions of the kept
  // pipe.
  ASSERT_TRUE(kept->EchoSync({4, 2}, &echoed));
  EXPECT_EQ(echoed, (std::vector<uint8_t>{4, 2}));

  // The control pipe is closed before the wait, so the worker is not waited for while its source
  // of work is still open.
  MojoClose(control);
  EXPECT_EQ(worker_.WaitForExit(), 0) << worker_.error();
}

}  // namespace
}  // namespace mojo
