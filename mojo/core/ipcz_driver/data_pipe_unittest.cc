/*
 * Drives both ends of a data pipe through the calls in t_ and checks results, byte counts, signals
 * and traps. The fixture holds one producer and one consumer handle: Create fills them, the
 * helpers act on them, and the destructor closes those still nonzero. Later tests stream between
 * two threads, send an end through a message pipe, and take an end apart with TakePortal and
 * Serialize to rebuild it with Deserialize, AdoptPortal and BoxDriverObject. The last one feeds
 * altered serialized bytes to Deserialize and checks what it accepts.
 */
#include "mojo/core/ipcz_driver/data_pipe.h"

#include <windows.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "mojo/core/core_message.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core {
namespace {

constexpr uint32_t kWritable = MOJO_SIGNAL_WRITABLE;
constexpr uint32_t kReadable = MOJO_SIGNAL_READABLE;
constexpr uint32_t kPeerClosed = MOJO_SIGNAL_PEER_CLOSED;
constexpr uint32_t kPeerRemote = MOJO_SIGNAL_PEER_REMOTE;
constexpr uint32_t kNewData = MOJO_SIGNAL_NEW_DATA_READABLE;

class DataPipeTest : public test::MojoTestBase {
 protected:
  ~DataPipeTest() override {
    // A handle of 0 was never created, is already closed or was handed away, so a test that gives
    // up an end must zero its member.
    for (MojoHandle h : {producer_, consumer_}) {
      if (h)
        t_.Close(h);
    }
  }
  MojoResult Create(uint32_t element_size, uint32_t capacity) {
    const DataPipeOptions options = {sizeof(options), 0, element_size,
                                     capacity};
    return t_.CreateDataPipe(&options, &producer_, &consumer_);
  }
  MojoResult Write(const std::string& text, uint32_t flags = 0,
                   uint32_t* written = nullptr) {
    // n goes in as the size offered and comes back as the size taken, which can be smaller unless
    // all-or-none is asked for.
    uint32_t n = static_cast<uint32_t>(text.size());
    const OptionsHeader options = {sizeof(options), flags};
    const MojoResult result =
        t_.WriteData(producer_, text.data(), &n, &options);
    if (written)
      *written = n;
    return result;
  }
  // Reads up to `n` bytes; "" with `result` set when the read fails.
  std::string Read(uint32_t n, uint32_t flags = 0,
                   MojoResult* result = nullptr) {
    std::string out(n, '\0');
    const OptionsHeader options = {sizeof(options), flags};
    // n is the room on the way in and the bytes delivered on the way out. A failed read is cut to
    // an empty string so that filler bytes are not taken for data.
    const MojoResult r = t_.ReadData(consumer_, &options, out.data(), &n);
    if (result)
      *result = r;
    out.resize(r == MOJO_RESULT_OK ? n : 0);
    return out;
  }
  uint32_t Readable() {
    uint32_t n = 0;
    // A query needs no buffer and leaves the bytes in place, so it can be called between any two
    // steps.
    const OptionsHeader options = {sizeof(options), MOJO_READ_DATA_FLAG_QUERY};
    EXPECT_EQ(t_.ReadData(consumer_, &options, nullptr, &n), MOJO_RESULT_OK);
    return n;
  }
  // The exchange zeroes the member, which keeps the destructor from closing the handle a second
  // time.
  void CloseProducer() { t_.Close(std::exchange(producer_, 0)); }
  void CloseConsumer() { t_.Close(std::exchange(consumer_, 0)); }

  MojoHandle producer_ = 0;
  MojoHandle consumer_ = 0;
};

TEST_F(DataPipeTest, CreationChecksSizes) {
  // Refused in turn: an element size of zero, one larger than the capacity, and one that does not
  // divide it (16 % 3 is 1). A single element that fills the whole pipe is allowed.
  EXPECT_EQ(Create(0, 16), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Create(32, 16), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Create(3, 16), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(producer_, 0u);
  EXPECT_EQ(t_.CreateDataPipe(nullptr, nullptr, &consumer_),
            MOJO_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(Create(16, 16), MOJO_RESULT_OK);
}

TEST_F(DataPipeTest, DefaultsAreOneByteElementsAndSixtyFourKiB) {
  ASSERT_EQ(t_.CreateDataPipe(nullptr, &producer_, &consumer_),
            MOJO_RESULT_OK);
  uint32_t written = 0;
  // 70000 bytes are more than the default capacity, so the partial count reveals it: 64 * 1024 =
  // 65536.
  EXPECT_EQ(Write(std::string(70000, 'x'), 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 65536u);
  EXPECT_EQ(Readable(), 65536u);
  // A capacity word of 0 also means the default.
  CloseProducer();
  CloseConsumer();
  ASSERT_EQ(Create(1, 0), MOJO_RESULT_OK);
  EXPECT_EQ(Write(std::string(70000, 'x'), 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 65536u);
}

TEST_F(DataPipeTest, CountsAreWholeElements) {
  ASSERT_EQ(Create(4, 16), MOJO_RESULT_OK);
  // Ten bytes are two and a half elements of 4; the whole write is refused, not cut to 8.
  EXPECT_EQ(Write("0123456789"), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Readable(), 0u);
  EXPECT_EQ(Write("01234567"), MOJO_RESULT_OK);
  MojoResult result;
  Read(6, 0, &result);
  EXPECT_EQ(result, MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Read(8), "01234567");
  // A partial write stops at a whole element.
  uint32_t written = 0;
  // Twelve of 16 bytes are now used, which leaves room for one of the two elements offered next.
  EXPECT_EQ(Write("abcdefghijkl"), MOJO_RESULT_OK);
  EXPECT_EQ(Write("mnopqrst", 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 4u);
}

TEST_F(DataPipeTest, FullRingAndAllOrNoneWrites) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  uint32_t written = 0;
  EXPECT_EQ(Write("abcdefghijklmnopqrst", 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 16u);
  // A full ring answers by flag: a plain write is told to wait, while an all-or-none write that
  // doesn't fit is out of range. An empty write succeeds even now.
  EXPECT_EQ(Write("x"), MOJO_RESULT_SHOULD_WAIT);
  EXPECT_EQ(Write("x", MOJO_WRITE_DATA_FLAG_ALL_OR_NONE),
            MOJO_RESULT_OUT_OF_RANGE);
  EXPECT_EQ(Write(""), MOJO_RESULT_OK);
  // Four bytes leave, so five don't fit and none of them is stored: the count stays at 12. Exactly
  // four then do fit.
  EXPECT_EQ(Read(4), "abcd");
  EXPECT_EQ(Write("12345", MOJO_WRITE_DATA_FLAG_ALL_OR_NONE),
            MOJO_RESULT_OUT_OF_RANGE);
  EXPECT_EQ(Readable(), 12u);
  EXPECT_EQ(Write("1234", MOJO_WRITE_DATA_FLAG_ALL_OR_NONE), MOJO_RESULT_OK);
  EXPECT_EQ(Read(16), "efghijklmnop1234");
}

TEST_F(DataPipeTest, BytesAcrossTheEndOfTheRingComeOutInOrder) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  std::string sent, received;
  for (int round = 0; round < 12; ++round) {
    // Chunks run from 5 to 11 bytes and each round drains the ring, so all of them fit in 16.
    // After chunks of 5 and 6 the third, of 7, starts at 11 and wraps after five bytes.
    const std::string chunk(5 + round % 7, static_cast<char>('a' + round));
    ASSERT_EQ(Write(chunk, MOJO_WRITE_DATA_FLAG_ALL_OR_NONE), MOJO_RESULT_OK);
    sent += chunk;
    received += Read(16);
  }
  EXPECT_EQ(received, sent);
}

TEST_F(DataPipeTest, QueryPeekAndDiscard) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  ASSERT_EQ(Write("abc"), MOJO_RESULT_OK);
  EXPECT_EQ(Readable(), 3u);
  // A peek moves nothing, whether it takes part or all of the contents: the count is still 3 after
  // both.
  EXPECT_EQ(Read(2, MOJO_READ_DATA_FLAG_PEEK), "ab");
  EXPECT_EQ(Read(3, MOJO_READ_DATA_FLAG_PEEK | MOJO_READ_DATA_FLAG_ALL_OR_NONE),
            "abc");
  EXPECT_EQ(Readable(), 3u);
  MojoResult result;
  // Asked for five of three bytes, all-or-none discards nothing. The same request without that
  // flag drops the three and reports the number in n.
  Read(5, MOJO_READ_DATA_FLAG_DISCARD | MOJO_READ_DATA_FLAG_ALL_OR_NONE,
       &result);
  EXPECT_EQ(result, MOJO_RESULT_OUT_OF_RANGE);
  uint32_t n = 5;
  const OptionsHeader discard = {sizeof(discard), MOJO_READ_DATA_FLAG_DISCARD};
  EXPECT_EQ(t_.ReadData(consumer_, &discard, nullptr, &n), MOJO_RESULT_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Readable(), 0u);
  Read(1, 0, &result);
  EXPECT_EQ(result, MOJO_RESULT_SHOULD_WAIT);
  // Conflicting flags.
  for (uint32_t flags :
       {MOJO_READ_DATA_FLAG_DISCARD | MOJO_READ_DATA_FLAG_PEEK,
        MOJO_READ_DATA_FLAG_QUERY | MOJO_READ_DATA_FLAG_PEEK,
        MOJO_READ_DATA_FLAG_QUERY | MOJO_READ_DATA_FLAG_DISCARD}) {
    // The pipe is empty here, yet the answer is not the SHOULD_WAIT of a plain read: the flags are
    // judged first.
    Read(1, flags, &result);
    EXPECT_EQ(result, MOJO_RESULT_INVALID_ARGUMENT) << flags;
  }
}

TEST_F(DataPipeTest, ConsumedBytesGiveTheProducerRoomAgain) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  ASSERT_EQ(Write(std::string(16, 'a')), MOJO_RESULT_OK);
  EXPECT_EQ(Write("b"), MOJO_RESULT_SHOULD_WAIT);
  EXPECT_EQ(Signals(producer_).satisfied_signals & kWritable, 0u);
  // Dropping 10 of 16 bytes makes the producer writable again before it tries another write. Of
  // the 12 bytes offered next, 10 fit behind the six that are left.
  uint32_t n = 10;
  const OptionsHeader discard = {
      sizeof(discard),
      MOJO_READ_DATA_FLAG_DISCARD | MOJO_READ_DATA_FLAG_ALL_OR_NONE};
  ASSERT_EQ(t_.ReadData(consumer_, &discard, nullptr, &n), MOJO_RESULT_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(Signals(producer_).satisfied_signals & kWritable, kWritable);
  uint32_t written = 0;
  EXPECT_EQ(Write(std::string(12, 'c'), 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(Read(16), "aaaaaacccccccccc");
}

TEST_F(DataPipeTest, Signals) {
  ASSERT_EQ(Create(1, 4), MOJO_RESULT_OK);
  SignalsState p = Signals(producer_), c = Signals(consumer_);
  // The satisfiable sets follow the direction of the data: the producer's has no readable signal
  // and the consumer's no writable one.
  EXPECT_EQ(p.satisfied_signals, kWritable);
  EXPECT_EQ(p.satisfiable_signals, kWritable | kPeerClosed | kPeerRemote);
  EXPECT_EQ(c.satisfied_signals, 0u);
  EXPECT_EQ(c.satisfiable_signals,
            kReadable | kNewData | kPeerClosed | kPeerRemote);
  ASSERT_EQ(Write("abcd"), MOJO_RESULT_OK);
  // Four bytes fill the pipe, so the producer has no signal left while the consumer gains both of
  // its data signals.
  EXPECT_EQ(Signals(producer_).satisfied_signals, 0u);
  EXPECT_EQ(Signals(consumer_).satisfied_signals, kReadable | kNewData);
  EXPECT_EQ(Read(1), "a");
  // Bytes still there, none new.
  EXPECT_EQ(Signals(consumer_).satisfied_signals, kReadable);
}

TEST_F(DataPipeTest, ProducerClosedThenDrained) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  ASSERT_EQ(Write("left"), MOJO_RESULT_OK);
  // Closing the producer keeps the bytes already written. Once they are read, a read fails with
  // FAILED_PRECONDITION instead of SHOULD_WAIT, since no more can come.
  CloseProducer();
  EXPECT_EQ(Read(16), "left");
  MojoResult result;
  Read(1, 0, &result);
  EXPECT_EQ(result, MOJO_RESULT_FAILED_PRECONDITION);
  const void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(t_.BeginReadData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_FAILED_PRECONDITION);
  const SignalsState c = Signals(consumer_);
  EXPECT_EQ(c.satisfied_signals, kPeerClosed);
  // Readable has left the satisfiable set too, so waiting for it would be pointless.
  EXPECT_EQ(c.satisfiable_signals, kPeerClosed);
}

TEST_F(DataPipeTest, ConsumerClosedFailsEveryWrite) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  CloseConsumer();
  // Unlike the consumer, which may still drain leftovers, the producer fails at once, though all
  // 16 bytes are free.
  EXPECT_EQ(Write("x"), MOJO_RESULT_FAILED_PRECONDITION);
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(t_.BeginWriteData(producer_, nullptr, &buffer, &size),
            MOJO_RESULT_FAILED_PRECONDITION);
  const SignalsState p = Signals(producer_);
  EXPECT_EQ(p.satisfied_signals, kPeerClosed);
  EXPECT_EQ(p.satisfiable_signals, kPeerClosed);
}

TEST_F(DataPipeTest, TwoPhaseWrite) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  // An end call is valid only while a begin is open.
  EXPECT_EQ(t_.EndWriteData(producer_, 0, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  void* buffer = nullptr;
  uint32_t size = 0;
  // The size word of 4 is less than sizeof(options), so the header is refused. Neither this nor
  // the null buffer pointer opens a write, as the begin after them succeeds.
  const OptionsHeader short_options = {4, 0};
  EXPECT_EQ(t_.BeginWriteData(producer_, &short_options, &buffer, &size),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.BeginWriteData(producer_, nullptr, nullptr, &size),
            MOJO_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(t_.BeginWriteData(producer_, nullptr, &buffer, &size),
            MOJO_RESULT_OK);
  EXPECT_EQ(size, 16u);
  // While the span is out, plain and two-phase writes are both turned away as busy.
  EXPECT_EQ(Write("x"), MOJO_RESULT_BUSY);
  void* again = nullptr;
  EXPECT_EQ(t_.BeginWriteData(producer_, nullptr, &again, &size),
            MOJO_RESULT_BUSY);
  // Filling the span publishes nothing by itself. EndWriteData names the 5 bytes that become
  // readable, and the rest of the 16 stay free.
  memcpy(buffer, "hello", 5);
  EXPECT_EQ(t_.EndWriteData(producer_, 5, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(Read(16), "hello");

  // More than the span: refused, and the write is closed all the same.
  ASSERT_EQ(t_.BeginWriteData(producer_, nullptr, &buffer, &size),
            MOJO_RESULT_OK);
  // The first five bytes moved the start to 5, and a span can't wrap: 16 - 5 = 11, although the
  // whole ring is free.
  EXPECT_EQ(size, 11u);  // up to the end of the ring
  EXPECT_EQ(t_.EndWriteData(producer_, 12, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  // The refused end has already closed the write, so a retry with a valid size comes too late; a
  // new begin is needed.
  EXPECT_EQ(t_.EndWriteData(producer_, 1, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Readable(), 0u);
  // The wrong end.
  EXPECT_EQ(t_.BeginWriteData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_INVALID_ARGUMENT);
}

TEST_F(DataPipeTest, TwoPhaseRead) {
  ASSERT_EQ(Create(2, 8), MOJO_RESULT_OK);
  const void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(t_.BeginReadData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_SHOULD_WAIT);
  EXPECT_EQ(t_.EndReadData(consumer_, 0, nullptr),
            MOJO_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(Write("abcdef"), MOJO_RESULT_OK);
  // The start moves to 2 with "cdef" left, and "ghij" then takes 6, 7, 0 and 1. The span runs from
  // 2 to the ring's end, six bytes, so "ij" is left for a later read.
  EXPECT_EQ(Read(2), "ab");
  ASSERT_EQ(Write("ghij"), MOJO_RESULT_OK);  // wraps: "cdefgh" + "ij"
  ASSERT_EQ(t_.BeginReadData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), "cdefgh");
  MojoResult result;
  Read(2, 0, &result);
  EXPECT_EQ(result, MOJO_RESULT_BUSY);
  EXPECT_EQ(t_.BeginReadData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_BUSY);
  // 3 is not a multiple of the element size 2. The refusal closes the read but consumes nothing,
  // so the next begin succeeds and starts at the same bytes.
  EXPECT_EQ(t_.EndReadData(consumer_, 3, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);  // half an element
  ASSERT_EQ(t_.BeginReadData(consumer_, nullptr, &buffer, &size),
            MOJO_RESULT_OK);
  // Less than the span may be consumed: of its six bytes "cdef" go, and "gh" stays ahead of "ij".
  EXPECT_EQ(t_.EndReadData(consumer_, 4, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(Read(8), "ghij");
  // The producer got the room back.
  uint32_t written = 0;
  EXPECT_EQ(Write("12345678", 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 8u);
}

TEST_F(DataPipeTest, WrongHandlesAreRefused) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  auto [a, b] = CreatePipe();
  uint32_t n = 1;
  // A call on the wrong end, on a message pipe or without a count pointer is an invalid argument.
  // The count is required because it carries the size in and the result out.
  EXPECT_EQ(t_.WriteData(consumer_, "x", &n, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.WriteData(a, "x", &n, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.WriteData(producer_, "x", nullptr, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  char out[1];
  EXPECT_EQ(t_.ReadData(producer_, nullptr, out, &n),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.ReadData(consumer_, nullptr, out, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.EndReadData(a, 0, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  t_.Close(a);
  t_.Close(b);
}

// Trap events of the tests, by trigger context.
std::vector<TriggerEvent>* g_events = nullptr;
// The handler is a plain function and can't capture state, hence the global. A test must point it
// at a live vector before events can come, and removals are recorded here as well as signals.
void Record(const TriggerEvent* event) {
  g_events->push_back(*event);
}

TEST_F(DataPipeTest, TrapsFireOnDataAndOnClosure) {
  std::vector<TriggerEvent> events;
  g_events = &events;
  ASSERT_EQ(Create(1, 8), MOJO_RESULT_OK);
  MojoHandle trap = 0;
  ASSERT_EQ(t_.CreateTrap(Record, nullptr, &trap), MOJO_RESULT_OK);
  ASSERT_EQ(t_.AddTrigger(trap, consumer_, kReadable,
                          MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED, 1, nullptr),
            MOJO_RESULT_OK);
  ASSERT_EQ(t_.AddTrigger(trap, producer_, kWritable,
                          MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED, 2, nullptr),
            MOJO_RESULT_OK);
  // The producer can write: arming reports it at once.
  uint32_t count = 2;
  TriggerEvent out[2] = {};
  out[0].struct_size = sizeof(TriggerEvent);
  // Arming fails when a trigger's condition already holds. count goes in as the room in out and
  // comes back as the number of events written, here just the producer's.
  EXPECT_EQ(t_.ArmTrap(trap, nullptr, &count, out),
            MOJO_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].trigger_context, 2u);
  EXPECT_EQ(out[0].result, MOJO_RESULT_OK);
  // The writable producer would make each arming fail, so its trigger goes. The removal is itself
  // reported, and the list is cleared so that the next event is counted alone.
  ASSERT_EQ(t_.RemoveTrigger(trap, 2, nullptr), MOJO_RESULT_OK);
  ASSERT_EQ(events.size(), 1u);  // the removal
  EXPECT_EQ(events[0].result, MOJO_RESULT_CANCELLED);
  events.clear();

  // With the consumer empty no condition holds and arming succeeds. The handler has run by the
  // time Write returns, so the test needs no wait.
  ASSERT_EQ(t_.ArmTrap(trap, nullptr, nullptr, nullptr), MOJO_RESULT_OK);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(Write("abc"), MOJO_RESULT_OK);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger_context, 1u);
  EXPECT_EQ(events[0].result, MOJO_RESULT_OK);
  EXPECT_EQ(events[0].signals_state.satisfied_signals & kReadable, kReadable);
  // Still readable: arming fires again.
  count = 1;
  EXPECT_EQ(t_.ArmTrap(trap, nullptr, &count, out),
            MOJO_RESULT_FAILED_PRECONDITION);
  // The bytes must be drained before the next arming can succeed.
  EXPECT_EQ(Read(8), "abc");
  events.clear();
  ASSERT_EQ(t_.ArmTrap(trap, nullptr, nullptr, nullptr), MOJO_RESULT_OK);
  // With the pipe empty and its producer gone, readable can't come true any more, so the trigger
  // fires with FAILED_PRECONDITION and not OK.
  CloseProducer();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(events[0].signals_state.satisfied_signals, kPeerClosed);
  // Closing the watched end removes its trigger.
  events.clear();
  CloseConsumer();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, MOJO_RESULT_CANCELLED);
  // The trap is closed before g_events is cleared, so an event during the close would still find
  // the vector.
  t_.Close(trap);
  g_events = nullptr;
}

// One end of a stream on its own thread: waits on a trap for room or data.
class Waiter {
 public:
  // The trigger context is this object's address, so a Waiter must stay where it is until its trap
  // is closed.
  Waiter(const SystemThunks& t, MojoHandle end, uint32_t signals) : t_(t) {
    EXPECT_EQ(t_.CreateTrap(&Waiter::OnEvent, nullptr, &trap_),
              MOJO_RESULT_OK);
    EXPECT_EQ(t_.AddTrigger(trap_, end, signals,
                            MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                            reinterpret_cast<uint64_t>(this), nullptr),
              MOJO_RESULT_OK);
  }
  ~Waiter() { t_.Close(trap_); }
  // Returns once the watched signal may hold, or the peer closed.
  void Wait() {
    // If the signal already holds, arming fails and the call returns at once. Otherwise it blocks
    // until OnEvent signals; an event that arrives between the arming and the wait is kept by
    // event_ and not lost. The caller has to retry its transfer and be ready to wait again.
    uint32_t count = 1;
    TriggerEvent event = {sizeof(event)};
    if (t_.ArmTrap(trap_, nullptr, &count, &event) == MOJO_RESULT_OK)
      event_.Wait(FROM_HERE);
  }

 private:
  // A cancellation comes from removing the trigger, not from the stream, so it wakes nobody.
  // Closure of the peer arrives with a different result and does wake the thread.
  static void OnEvent(const TriggerEvent* event) {
    if (event->result != MOJO_RESULT_CANCELLED)
      reinterpret_cast<Waiter*>(event->trigger_context)->event_.Signal();
  }

  const SystemThunks& t_;
  MojoHandle trap_ = 0;
  // Automatic reset uses up the signal with the wait it releases, so the next Wait blocks until a
  // new event.
  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kAutomatic};
};

uint8_t PatternByte(size_t i) {
  // The division breaks the period of 256 that i * 7 alone would have. Bytes one lap of a
  // 4096-byte ring apart then differ, as PatternByte(0) is 0 and PatternByte(4096) is 16, so stale
  // data from an earlier lap shows up.
  return static_cast<uint8_t>(i * 7 + i / 251);
}

TEST_F(DataPipeTest, StreamsBetweenThreadsWithFlowControl) {
  // 4 << 20 is 4194304 bytes, 1024 times the capacity below, so the ring is reused over and over.
  constexpr size_t kTotal = 4 << 20;
  ASSERT_EQ(Create(1, 4096), MOJO_RESULT_OK);
  std::thread writer([this] {
    // This waiter lives until the lambda ends, past CloseProducer, so the cancellation caused by
    // that close reaches a live object.
    Waiter waiter(t_, producer_, kWritable);
    std::vector<uint8_t> chunk(3000);
    size_t sent = 0;
    while (sent < kTotal) {
      const size_t n = std::min(chunk.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i)
        chunk[i] = PatternByte(sent + i);
      uint32_t size = static_cast<uint32_t>(n);
      const MojoResult result =
          t_.WriteData(producer_, chunk.data(), &size, nullptr);
      if (result == MOJO_RESULT_SHOULD_WAIT) {
        waiter.Wait();
        continue;
      }
      ASSERT_EQ(result, MOJO_RESULT_OK);
      // A write may take only part of the chunk. The next round builds its bytes from the new
      // sent, so the remainder is offered again.
      sent += size;
    }
    // Closing the end is what tells the reader that the stream is over.
    CloseProducer();
  });
  Waiter waiter(t_, consumer_, kReadable);
  size_t received = 0;
  size_t mismatches = 0;
  for (;;) {
    const void* buffer = nullptr;
    uint32_t size = 0;
    const MojoResult result =
        t_.BeginReadData(consumer_, nullptr, &buffer, &size);
    if (result == MOJO_RESULT_SHOULD_WAIT) {
      waiter.Wait();
      continue;
    }
    if (result == MOJO_RESULT_FAILED_PRECONDITION)
      break;  // drained and the producer is gone
    ASSERT_EQ(result, MOJO_RESULT_OK);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Counting mismatches lets the loop run to the end of the stream and leaves one check after
    // it.
    for (uint32_t i = 0; i < size; ++i)
      mismatches += bytes[i] != PatternByte(received + i);
    received += size;
    // This gives the room back to the writer, which may overwrite it at once, so the bytes have to
    // be compared before the call.
    ASSERT_EQ(t_.EndReadData(consumer_, size, nullptr), MOJO_RESULT_OK);
  }
  // The writer thread changes producer_; joining it first lets the fixture's destructor read the
  // member without a race.
  writer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(DataPipeTest, ConsumerMovedThroughAMessagePipeKeepsStreaming) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  ASSERT_EQ(Write("before"), MOJO_RESULT_OK);
  auto [a, b] = CreatePipe();
  // The end leaves with the message, so the member is zeroed; the destructor must not close a
  // handle that was given away.
  const MojoHandle end = std::exchange(consumer_, 0);
  ASSERT_EQ(t_.WriteMessage(a, NewMessage("dp", &end, 1), nullptr),
            MOJO_RESULT_OK);
  // Six bytes are waiting and seven more fit in the 16, even while the consumer sits in an unread
  // message.
  ASSERT_EQ(Write("-during"), MOJO_RESULT_OK);
  MojoMessageHandle message = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &message), MOJO_RESULT_OK);
  MojoHandle handles[2] = {};
  uint32_t num_handles = 2;
  void* data = nullptr;
  uint32_t size = 0;
  // The handles are fetched before the message is destroyed. num_handles goes in as the room in
  // the array and comes back as the number attached.
  ASSERT_EQ(t_.GetMessageData(message, nullptr, &data, &size, handles,
                              &num_handles),
            MOJO_RESULT_OK);
  ASSERT_EQ(num_handles, 1u);
  t_.DestroyMessage(message);
  // With the new handle in consumer_, Read and the destructor work on the moved end.
  consumer_ = handles[0];
  EXPECT_EQ(Read(16), "before-during");
  ASSERT_EQ(Write("-after"), MOJO_RESULT_OK);
  EXPECT_EQ(Read(16), "-after");
  CloseProducer();
  MojoResult result;
  Read(1, 0, &result);
  EXPECT_EQ(result, MOJO_RESULT_FAILED_PRECONDITION);
  t_.Close(a);
  t_.Close(b);
}

// The serialized form of an end, as the driver writes it for a transport.
struct Serialized {
  std::vector<uint8_t> data;
  base::win::ScopedHandle section;
};

// The cast is unchecked, so the handle must belong to a data pipe end.
DataPipe* Peek(MojoHandle handle) {
  return static_cast<DataPipe*>(PeekDriverObject(handle));
}

// Asks for the sizes first and then serializes into a buffer of exactly that length. The section
// handle moves into the result, which owns it from then on.
Serialized SerializeEnd(DataPipe& end) {
  Serialized out;
  size_t num_bytes = 0, num_handles = 0;
  EXPECT_TRUE(end.GetSerializedDimensions(nullptr, &num_bytes, &num_handles));
  EXPECT_EQ(num_bytes, DataPipe::kHeaderSize + SharedBuffer::kSerializedSize);
  EXPECT_EQ(num_handles, 1u);
  out.data.resize(num_bytes);
  base::win::ScopedHandle handles[1];
  EXPECT_TRUE(end.Serialize(nullptr, out.data, handles));
  out.section = std::move(handles[0]);
  return out;
}

// Gives a second handle to the same section with the same access, so one can be handed over while
// the source stays usable.
base::win::ScopedHandle Duplicate(const base::win::ScopedHandle& handle) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle.Get(),
                                ::GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  return base::win::ScopedHandle(copy);
}

TEST_F(DataPipeTest, SerializedConsumerKeepsItsBytesAndOffset) {
  ASSERT_EQ(Create(2, 8), MOJO_RESULT_OK);
  ASSERT_EQ(Write("abcdef"), MOJO_RESULT_OK);
  EXPECT_EQ(Read(4), "abcd");
  ASSERT_EQ(Write("ghij"), MOJO_RESULT_OK);  // offset 4, count 6, wrapped
  DataPipe& end = *Peek(consumer_);
  Readable();  // brings the count up to date
  // The portal is taken out before serializing and given to the rebuilt end by AdoptPortal; the
  // serialized bytes alone do not connect the new end to its peer.
  const ipcz::IpczHandle portal = end.TakePortal();
  ASSERT_NE(portal, 0u);
  Serialized s = SerializeEnd(end);
  // The last two words are offset and count. Reading 4 of 6 bytes leaves 2 at offset 4, and the 4
  // written next go to 6, 7, 0 and 1, which makes 6.
  const uint32_t header[6] = {24, 1, 2, 0, 4, 6};
  EXPECT_EQ(memcmp(s.data.data(), header, sizeof(header)), 0);
  // Serializing spends the end, so a second attempt is refused. The old handle can then be closed,
  // while the portal taken from it stays usable.
  EXPECT_FALSE(end.IsSerializable());
  base::win::ScopedHandle again[1];
  EXPECT_FALSE(end.Serialize(nullptr, s.data, again));
  CloseConsumer();

  base::win::ScopedHandle handles[1] = {std::move(s.section)};
  ipcz::Ref<DataPipe> rebuilt = DataPipe::Deserialize(s.data, handles);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->kind(), DataPipe::Kind::kConsumer);
  ASSERT_TRUE(rebuilt->AdoptPortal(portal));
  // The new handle replaces the one closed above, so the helpers now act on the rebuilt end.
  consumer_ = BoxDriverObject(std::move(rebuilt));
  EXPECT_EQ(Read(8), "efghij");
  ASSERT_EQ(Write("kl"), MOJO_RESULT_OK);
  EXPECT_EQ(Read(8), "kl");
}

TEST_F(DataPipeTest, EndTravelsInATransportEnvelope) {
  ASSERT_EQ(Create(1, 16), MOJO_RESULT_OK);
  ASSERT_EQ(Write("in transit"), MOJO_RESULT_OK);
  // A broker sending to a peer whose process it holds (here: this one).
  ipcz::Ref<Transport> sender =
      Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                        base::win::ScopedHandle(), base::Process::Current(),
                        false);
  ipcz::Ref<Transport> receiver =
      Transport::Create(NodeType::kNonBroker, NodeType::kBroker,
                        base::win::ScopedHandle(), base::Process(), false);
  DataPipe& end = *Peek(producer_);
  const ipcz::IpczHandle portal = end.TakePortal();
  uint8_t data[128];
  // size is the room in data on the way in and the envelope's length on the way out. The receiver
  // is later given those bytes alone, so the envelope must carry all it needs.
  size_t size = sizeof(data);
  size_t handles = 0;
  ASSERT_EQ(sender->SerializeObject(end, data, &size, &handles),
            ipcz::IPCZ_RESULT_OK);
  CloseProducer();

  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(receiver->DeserializeObject({data, size}, &object),
            ipcz::IPCZ_RESULT_OK);
  ASSERT_EQ(object->type(), DriverObjectType::kDataPipe);
  // The type check above makes this cast valid. release() gives up the reference and Adopt takes
  // it over, so it is neither leaked nor counted twice.
  auto rebuilt =
      ipcz::Ref<DataPipe>::Adopt(static_cast<DataPipe*>(object.release()));
  EXPECT_EQ(rebuilt->kind(), DataPipe::Kind::kProducer);
  ASSERT_TRUE(rebuilt->AdoptPortal(portal));
  producer_ = BoxDriverObject(std::move(rebuilt));
  // The producer still counts the unread bytes: six more fit.
  uint32_t written = 0;
  EXPECT_EQ(Write("-and more", 0, &written), MOJO_RESULT_OK);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(Read(16), "in transit-and m");
}

// Thousands of damaged headers over a good section: each is refused or
// gives an end whose view lies inside its ring.
TEST_F(DataPipeTest, DamagedSerializedHeaders) {
  ASSERT_EQ(Create(4, 64), MOJO_RESULT_OK);
  ASSERT_EQ(Write("0123456789ab"), MOJO_RESULT_OK);
  Serialized good = SerializeEnd(*Peek(producer_));

  const uint32_t interesting[] = {0,  1,  2,  3,  4,  5,  7,   8,         16,
                                  23, 24, 25, 32, 60, 63, 64,  65,        128,
                                  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // A fixed seed gives the same 3000 inputs on each run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245 + 12345;
    // The low bits of such a generator repeat in short cycles, so the lowest eight are dropped
    // before callers take a remainder.
    return state >> 8;
  };
  int accepted = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> data = good.data;
    const int kind = i % 3;
    if (kind == 0) {
      // One header word set to a telling value.
      const uint32_t value = interesting[next() % std::size(interesting)];
      // Picks one of six 4-byte words, so the change lands within the first 24 bytes.
      memcpy(data.data() + 4 * (next() % 6), &value, 4);
    } else if (kind == 1) {
      // A few random bytes anywhere.
      for (int j = 1 + next() % 3; j > 0; --j)
        data[next() % data.size()] = static_cast<uint8_t>(next());
    } else {
      // The new length runs from 0 to the full size inclusive, so the data can also come through
      // whole.
      data.resize(next() % (data.size() + 1));
    }
    // Each round hands over a handle of its own, which keeps good.section usable for the next.
    base::win::ScopedHandle handles[1] = {Duplicate(good.section)};
    ipcz::Ref<DataPipe> end = DataPipe::Deserialize(data, handles);
    if (!end) {
      ++refused;
      continue;
    }
    ++accepted;
    // An accepted end streams within its ring: no portal yet, so every
    // transfer is refused cleanly.
    uint32_t n = 4;
    EXPECT_NE(end->WriteData("abcd", &n, 0), MOJO_RESULT_OK);
    uint32_t header[6];
    memcpy(header, data.data(), sizeof(header));
    // The header as damaged must still keep the ring's rules: offset below 64, count at most 64,
    // and both capacity and count in whole elements. An accepted element size can't be 0, as the
    // remainders here divide by it.
    EXPECT_LT(header[4], 64u);
    EXPECT_LE(header[5], 64u);
    EXPECT_EQ(64 % header[2], 0u);
    EXPECT_EQ(header[5] % header[2], 0u);
    end->Close();
  }
  // Both outcomes have to occur, or the loop would have tested only one side of the check.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  // The unaltered bytes with the original section are accepted, which ties the refusals above to
  // the damage and not to the section.
  base::win::ScopedHandle handles[1] = {std::move(good.section)};
  EXPECT_TRUE(DataPipe::Deserialize(good.data, handles));
}

}  // namespace
}  // namespace mojo::core
