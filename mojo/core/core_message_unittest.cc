/*
 * Runs the message calls through the thunks in `t_` and checks both the result code and what each
 * call leaves behind: buffer growth, commit state, attached handles, contexts and fused pipes. A
 * message here holds either bytes or a context, and most tests follow one from creation, through a
 * pipe, to its destruction. Ownership is the common thread: writing a message gives it up along
 * with its handles, even when the write fails, so the tests close just what is still theirs. A
 * counting fake stands in for data-pipe ends, and two global counters record the context
 * callbacks.
 */
#include "mojo/core/core_message.h"

#include <string.h>

#include <atomic>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core {
namespace {

class CoreMessageTest : public test::MojoTestBase {};

TEST_F(CoreMessageTest, AppendGrowsFromTheSize) {
  MojoMessageHandle message = 0;
  ASSERT_EQ(t_.CreateMessage(nullptr, &message), MOJO_RESULT_OK);
  uint32_t capacity = 0;
  ASSERT_EQ(t_.AppendMessageData(message, 10, nullptr, 0, nullptr, nullptr,
                                 &capacity),
            MOJO_RESULT_OK);
  // Ten bytes were asked for, but a small buffer starts at 32. Reserving 8 on an empty message
  // further down ends at 32 as well.
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(CoreMessage::FromHandle(message)->size(), 10u);
  // This append adds 30 to the 10 already there, so 40 bytes are needed and the 32-byte buffer
  // must grow. Doubling the old capacity would give 64, which is how the next check tells the two
  // growth rules apart.
  ASSERT_EQ(t_.AppendMessageData(message, 30, nullptr, 0, nullptr, nullptr,
                                 &capacity),
            MOJO_RESULT_OK);
  // The feature is off: the base is the size, max(2 * 10, 40).
  EXPECT_EQ(capacity, 40u);
  t_.DestroyMessage(message);
}

TEST_F(CoreMessageTest, CommittedMessagesTakeNoMoreAndReserveNeedsEmpty) {
  // `NewMessage` hands back a message that is already committed, so its size is final and both
  // calls below are refused.
  const MojoMessageHandle message = NewMessage("abc");
  EXPECT_EQ(t_.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr,
                                 nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(t_.ReserveMessageCapacity(message, 64, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  t_.DestroyMessage(message);

  MojoMessageHandle empty = 0;
  ASSERT_EQ(t_.CreateMessage(nullptr, &empty), MOJO_RESULT_OK);
  uint32_t capacity = 0;
  // Reserving works here because the message has no bytes yet and is not committed.
  EXPECT_EQ(t_.ReserveMessageCapacity(empty, 8, &capacity), MOJO_RESULT_OK);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(t_.ReserveMessageCapacity(0, 8, &capacity),
            MOJO_RESULT_INVALID_ARGUMENT);
  // Not committed and not received: nothing to read yet.
  EXPECT_EQ(t_.GetMessageData(empty, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  t_.DestroyMessage(empty);
}

TEST_F(CoreMessageTest, GetMessageDataHandsHandlesOutOnce) {
  auto [a, b] = CreatePipe();
  auto [c, d] = CreatePipe();
  const MojoHandle attached[] = {c, d};
  const MojoMessageHandle message = NewMessage("two", attached, 2);
  MojoHandle out[2] = {};
  // One slot for two handles is too few on purpose. The call must report the needed count, 2, and
  // move nothing, since the later fetch still has to find both.
  uint32_t count = 1;
  EXPECT_EQ(t_.GetMessageData(message, nullptr, nullptr, nullptr, out, &count),
            MOJO_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(count, 2u);
  // With this flag the call succeeds while handles are attached and leaves them on the message, so
  // a reader can look at the bytes first and fetch the handles later.
  const OptionsHeader ignore = {sizeof(ignore),
                                MOJO_GET_MESSAGE_DATA_FLAG_IGNORE_HANDLES};
  EXPECT_EQ(t_.GetMessageData(message, &ignore, nullptr, nullptr, nullptr,
                              nullptr),
            MOJO_RESULT_OK);
  count = 2;
  EXPECT_EQ(t_.GetMessageData(message, nullptr, nullptr, nullptr, out, &count),
            MOJO_RESULT_OK);
  EXPECT_EQ(out[0], c);
  EXPECT_EQ(out[1], d);
  // The handles now belong to the caller and the message has none left to give, so a second fetch
  // fails. That is also why `c` and `d` are closed by hand after the message is destroyed.
  EXPECT_EQ(t_.GetMessageData(message, nullptr, nullptr, nullptr, out, &count),
            MOJO_RESULT_NOT_FOUND);
  t_.DestroyMessage(message);
  for (MojoHandle h : {a, b, c, d})
    t_.Close(h);
}

TEST_F(CoreMessageTest, HandlesTravelThroughAPipe) {
  auto [a, b] = CreatePipe();
  auto [c, d] = CreatePipe();
  // The write takes over the message and the attached `c`. Neither may be used or closed here
  // again, so the cleanup loop closes the received `handle` in place of `c`.
  ASSERT_EQ(t_.WriteMessage(a, NewMessage("carry", &c, 1), nullptr),
            MOJO_RESULT_OK);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  void* data = nullptr;
  uint32_t size = 0;
  MojoHandle handle = 0;
  uint32_t count = 1;
  ASSERT_EQ(t_.GetMessageData(received, nullptr, &data, &size, &handle, &count),
            MOJO_RESULT_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "carry");
  ASSERT_EQ(count, 1u);
  // Text written to `d` must come out of the received handle, which shows that it is still the
  // other end of the same pipe and not just a valid handle.
  ASSERT_EQ(WriteText(d, "via moved end"), MOJO_RESULT_OK);
  EXPECT_EQ(ReadText(handle), "via moved end");
  t_.DestroyMessage(received);
  for (MojoHandle h : {a, b, handle, d})
    t_.Close(h);
}

TEST_F(CoreMessageTest, WriteAndReadResultCodes) {
  auto [a, b] = CreatePipe();
  MojoResult result;
  // An empty pipe gives one of two answers: wait while the peer is open, since a message may still
  // come, or a failed precondition once the peer has closed and none can.
  ReadText(b, &result);
  EXPECT_EQ(result, MOJO_RESULT_SHOULD_WAIT);
  ASSERT_EQ(t_.Close(a), MOJO_RESULT_OK);
  ReadText(b, &result);
  EXPECT_EQ(result, MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(WriteText(b, "nobody"), MOJO_RESULT_FAILED_PRECONDITION);
  t_.Close(b);
}

// A driver object standing in for a data-pipe end: it counts closings and
// accepts or refuses the control portal given back on arrival.
struct FakePipeCounters {
  std::atomic<int> closes{0};
  std::atomic<int> adopted{0};
  // When false, `AdoptPortal` refuses the portal and it stays with the caller, who then has to
  // close it.
  bool accept = true;
};

// `portal_` is the one portal this object owns, or 0 for none. Each way out of the object sets it
// to 0, so a portal is never closed here after it has left. The counters are held by reference and
// must outlive every handle to the object, hence they are declared first in each test.
class FakeDataPipe : public DataPipe {
 public:
  FakeDataPipe(FakePipeCounters& counters, MojoHandle portal)
      : DataPipe(Kind::kConsumer, 1), counters_(counters), portal_(portal) {}
  // Data-pipe ends travel.
  bool IsSerializable() const override { return true; }
  // Leaves 0 behind, so a later `Close` still counts the closing but does not touch a portal that
  // is travelling in a message.
  ipcz::IpczHandle TakePortal() override { return std::exchange(portal_, 0); }
  bool AdoptPortal(ipcz::IpczHandle portal) override {
    if (!counters_.accept)
      return false;
    ++counters_.adopted;
    portal_ = portal;
    return true;
  }
  void Close() override {
    ++counters_.closes;
    if (portal_)
      Ipcz().Close(std::exchange(portal_, 0), 0, nullptr);
  }

 private:
  FakePipeCounters& counters_;
  MojoHandle portal_;
};

// `Adopt` takes over the reference that `new` created without adding another; the returned handle
// then stands for the object and can be attached to a message.
MojoHandle BoxFakePipe(FakePipeCounters& counters, MojoHandle portal) {
  return BoxDriverObject(
      ipcz::Ref<DriverObject>::Adopt(new FakeDataPipe(counters, portal)));
}

TEST_F(CoreMessageTest, DataPipeEndTravelsWithItsControlPortal) {
  FakePipeCounters counters;
  auto [a, b] = CreatePipe();
  auto [control, peer_end] = CreatePipe();
  const MojoHandle end = BoxFakePipe(counters, control);
  ASSERT_EQ(t_.WriteMessage(a, NewMessage("dp", &end, 1), nullptr),
            MOJO_RESULT_OK);
  uint64_t limit = 0, usage = 0;
  t_.QueryQuota(b, 0, nullptr, &limit, &usage);
  // The payload "dp" is two bytes long, so a usage of 1 counts queued messages, not bytes.
  EXPECT_EQ(usage, 1u);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  // The end and its control portal both travelled, yet one handle shows: the portal was given back
  // to the end during the read and is not handed out on its own.
  EXPECT_EQ(CoreMessage::FromHandle(received)->handles().size(), 1u);
  EXPECT_EQ(counters.adopted, 1);
  t_.DestroyMessage(received);  // closes the end, and its portal with it
  EXPECT_EQ(counters.closes, 1);
  EXPECT_EQ(Signals(peer_end).satisfied_signals & MOJO_SIGNAL_PEER_CLOSED,
            MOJO_SIGNAL_PEER_CLOSED);
  for (MojoHandle h : {a, b, peer_end})
    t_.Close(h);
}

TEST_F(CoreMessageTest, UnmatchedDataPipePortalsAreClosedNotDropped) {
  FakePipeCounters counters;
  // Must be set before the read, because that is when the received end is offered its portal.
  counters.accept = false;
  auto [a, b] = CreatePipe();
  auto [control, peer_end] = CreatePipe();
  const MojoHandle end = BoxFakePipe(counters, control);
  ASSERT_EQ(t_.WriteMessage(a, NewMessage("payload", &end, 1), nullptr),
            MOJO_RESULT_OK);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  // The payload stays; the handles are gone, and closed: the end and the
  // control portal the end never took.
  CoreMessage* message = CoreMessage::FromHandle(received);
  EXPECT_EQ(message->size(), 7u);
  EXPECT_TRUE(message->handles().empty());
  EXPECT_EQ(counters.closes, 1);
  EXPECT_EQ(Signals(peer_end).satisfied_signals & MOJO_SIGNAL_PEER_CLOSED,
            MOJO_SIGNAL_PEER_CLOSED);
  t_.DestroyMessage(received);
  // Still 1: the end was closed during the read, and destroying the message must not close it
  // again.
  EXPECT_EQ(counters.closes, 1);
  for (MojoHandle h : {a, b, peer_end})
    t_.Close(h);
}

TEST_F(CoreMessageTest, FailedWriteClosesAttachedHandlesOnce) {
  FakePipeCounters counters;
  auto [a, b] = CreatePipe();
  auto [control, peer_end] = CreatePipe();
  ASSERT_EQ(t_.Close(b), MOJO_RESULT_OK);
  const MojoHandle end = BoxFakePipe(counters, control);
  // The peer is already closed, so the write fails, but the message is used up all the same. Its
  // attached end is closed exactly once, and the test must not destroy the message or close `end`
  // itself.
  EXPECT_EQ(t_.WriteMessage(a, NewMessage("lost", &end, 1), nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(counters.closes, 1);
  t_.Close(a);
  t_.Close(peer_end);
}

// The context callbacks are plain functions that cannot capture test state, so they count in
// globals, which the test using them resets first.
int g_serialized = 0;
int g_destroyed = 0;
// Turns a context into bytes, for example 7 into the four bytes "ctx7". The append sets and
// commits the size in one call and returns the buffer, which is filled afterwards.
void SerializeContext(MojoMessageHandle message, uintptr_t context) {
  ++g_serialized;
  const std::string text = "ctx" + std::to_string(context);
  void* buffer = nullptr;
  const OptionsHeader commit = {sizeof(commit),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  GetSystemThunks()->AppendMessageData(message, text.size(), nullptr, 0,
                                       &commit, &buffer, nullptr);
  memcpy(buffer, text.data(), text.size());
}
void DestroyContext(uintptr_t) {
  ++g_destroyed;
}

TEST_F(CoreMessageTest, LazyMessagesStayUnserializedWithinTheProcess) {
  g_serialized = g_destroyed = 0;
  auto [a, b] = CreatePipe();
  MojoMessageHandle message = 0;
  ASSERT_EQ(t_.CreateMessage(nullptr, &message), MOJO_RESULT_OK);
  ASSERT_EQ(t_.SetMessageContext(message, 7, SerializeContext, DestroyContext,
                                 nullptr),
            MOJO_RESULT_OK);
  // A message holds one context at a time, and while it has one it takes no bytes either, as the
  // append below shows.
  EXPECT_EQ(t_.SetMessageContext(message, 8, nullptr, nullptr, nullptr),
            MOJO_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(t_.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr,
                                 nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(t_.WriteMessage(a, message, nullptr), MOJO_RESULT_OK);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  EXPECT_EQ(received, message);  // the very same message, context included
  uintptr_t context = 0;
  ASSERT_EQ(t_.GetMessageContext(received, nullptr, &context), MOJO_RESULT_OK);
  EXPECT_EQ(context, 7u);
  // Serializing runs the serializer and then has no more use for the context, so both counters
  // reach 1. A second attempt further down fails because no context is left.
  ASSERT_EQ(t_.SerializeMessage(received, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(g_serialized, 1);
  EXPECT_EQ(g_destroyed, 1);
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(t_.GetMessageData(received, nullptr, &data, &size, nullptr,
                              nullptr),
            MOJO_RESULT_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "ctx7");
  EXPECT_EQ(t_.SerializeMessage(received, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  t_.DestroyMessage(received);

  // A lazy message whose peer is gone is destroyed with its context.
  ASSERT_EQ(t_.CreateMessage(nullptr, &message), MOJO_RESULT_OK);
  ASSERT_EQ(t_.SetMessageContext(message, 9, SerializeContext, DestroyContext,
                                 nullptr),
            MOJO_RESULT_OK);
  t_.Close(b);
  // A lazy message gets the ipcz code here, whereas the messages with bytes written to a closed
  // peer above get MOJO_RESULT_FAILED_PRECONDITION.
  EXPECT_EQ(t_.WriteMessage(a, message, nullptr), ipcz::IPCZ_RESULT_NOT_FOUND);
  // One for each message: the first context went when it was serialized, this one with the failed
  // write.
  EXPECT_EQ(g_destroyed, 2);
  t_.Close(a);
}

TEST_F(CoreMessageTest, SetContextRefusedOnMessagesWithBytes) {
  MojoMessageHandle message = 0;
  ASSERT_EQ(t_.CreateMessage(nullptr, &message), MOJO_RESULT_OK);
  ASSERT_EQ(t_.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr,
                                 nullptr),
            MOJO_RESULT_OK);
  // The same exclusion from the other side: a single byte, even uncommitted, rules out a context.
  EXPECT_EQ(t_.SetMessageContext(message, 1, nullptr, nullptr, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  uintptr_t context;
  EXPECT_EQ(t_.GetMessageContext(message, nullptr, &context),
            MOJO_RESULT_NOT_FOUND);
  t_.DestroyMessage(message);
}

TEST_F(CoreMessageTest, FusingEndsOfOnePipeClosesBoth) {
  auto [a, b] = CreatePipe();
  EXPECT_EQ(t_.FuseMessagePipes(a, b, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  // Both handles are gone: a fresh pipe works and nothing leaks.
  auto [c, d] = CreatePipe();
  auto [e, f] = CreatePipe();
  // Fusing `d` with `e` uses up both and joins the outer ends, so text written to `c` arrives at
  // `f` and just those two remain to be closed.
  ASSERT_EQ(t_.FuseMessagePipes(d, e, nullptr), MOJO_RESULT_OK);
  ASSERT_EQ(WriteText(c, "fused"), MOJO_RESULT_OK);
  EXPECT_EQ(ReadText(f), "fused");
  t_.Close(c);
  t_.Close(f);
}

}  // namespace
}  // namespace mojo::core
