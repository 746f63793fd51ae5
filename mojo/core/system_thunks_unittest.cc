/*
 * Calls the slots of the system API as an outside caller would and checks their result codes,
 * outputs and effects on ownership. The first group covers the table itself, pipes, signals, quota
 * and error reporting. SharedBufferSlotsTest adds helpers for creating, mapping and duplicating
 * buffers, and its tests then check views, modes and the passing of regions in and out as platform
 * handles. Many checks look at what a call left behind, such as an output that stays 0, a handle
 * that still works or an operating-system handle that has been closed.
 */
#include "mojo/core/system_thunks.h"

#include <windows.h>

#include <functional>

#include "base/test/check_death.h"
#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core {
namespace {

class SystemThunksTest : public test::MojoTestBase {};

// Guards the layout callers rely on: the size word, and a function in every place after it.
TEST_F(SystemThunksTest, TableHasAllSlots) {
  EXPECT_EQ(t_.size, 376u);
  // Steps over the size word and reads the rest as an array of pointers. This works because all
  // the fields after it are function pointers of 8 bytes, with no padding between them.
  const auto* slots = reinterpret_cast<void* const*>(&t_.size + 1);
  for (int n = 0; n < 46; ++n)
    EXPECT_NE(slots[n], nullptr) << "slot " << n + 1;
  // Slot 42 can be called here because it returns. The other two reserved slots end the process
  // and need the death test below.
  EXPECT_EQ(t_.Reserved42(), MOJO_RESULT_UNIMPLEMENTED);
  EXPECT_GT(t_.GetTimeNow(), 0);
}

TEST_F(SystemThunksTest, ReservedSlotsEndTheProcess) {
  EXPECT_CHECK_DEATH(t_.Reserved1());
  EXPECT_CHECK_DEATH(t_.Reserved44());
}

TEST_F(SystemThunksTest, CloseAndPipeArguments) {
  EXPECT_EQ(t_.Close(0), MOJO_RESULT_INVALID_ARGUMENT);
  // Given as a valid first output, so that the missing second one is the only reason for the
  // refusal.
  MojoHandle a = 0;
  EXPECT_EQ(t_.CreateMessagePipe(nullptr, &a, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  // The zero is noticed before either handle is used, so the made-up value 1 is neither merged nor
  // closed.
  EXPECT_EQ(t_.FuseMessagePipes(0, 1, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.WriteMessage(0, 0, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  // A message given with a zero pipe is destroyed all the same.
  EXPECT_EQ(t_.WriteMessage(0, NewMessage("x"), nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
}

// Follows one end from a fresh pipe, through a peer that closes with a message still waiting, to
// an empty pipe that can get nothing more.
TEST_F(SystemThunksTest, QuerySignalsThroughTheLifeOfAPipe) {
  auto [a, b] = CreatePipe();
  SignalsState state = Signals(a);
  // A fresh pipe is only writable, 2. It could still become any of 1 + 2 + 4 + 16 + 32 = 55.
  EXPECT_EQ(state.satisfied_signals, 2u);
  EXPECT_EQ(state.satisfiable_signals, 55u);
  ASSERT_EQ(WriteText(b, "left"), MOJO_RESULT_OK);
  ASSERT_EQ(t_.Close(b), MOJO_RESULT_OK);
  state = Signals(a);
  // Peer closed 4 plus readable 1. The message outlives the end that sent it, so readable also
  // stays among the possible signals: 36 + 1 = 37.
  EXPECT_EQ(state.satisfied_signals, 5u);
  EXPECT_EQ(state.satisfiable_signals, 37u);
  EXPECT_EQ(ReadText(a), "left");
  state = Signals(a);
  // Reading the last message leaves the portal dead, so readable is dropped from both words: 5
  // becomes 4 and 37 becomes 36.
  EXPECT_EQ(state.satisfied_signals, 4u);
  EXPECT_EQ(state.satisfiable_signals, 36u);
  EXPECT_EQ(t_.QuerySignals(a, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.QuerySignals(0, &state), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.Close(a), MOJO_RESULT_OK);
}

// CreateTrap refuses a null handler, so tests that expect no events pass this one.
void NoEvents(const TriggerEvent*) {}

// Handles of every kind, once closed, and values never handed out are
// refused by the slots that take them; the live handles stay as they were.
TEST_F(SystemThunksTest, ClosedAndMadeUpHandlesAreRefused) {
  // The peer is kept open to be the valid handle in the trigger case, and to show at the end that
  // the refused calls did not reach it.
  auto [pipe, peer] = CreatePipe();
  MojoHandle producer = 0, consumer = 0;
  ASSERT_EQ(t_.CreateDataPipe(nullptr, &producer, &consumer), MOJO_RESULT_OK);
  MojoHandle trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &trap), MOJO_RESULT_OK);
  for (MojoHandle h : {pipe, producer, consumer, trap})
    ASSERT_EQ(t_.Close(h), MOJO_RESULT_OK);
  MojoHandle live_trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &live_trap), MOJO_RESULT_OK);

  int local = 0;
  // Besides the four closed handles there are two values that were never handles: a small number,
  // and the address of a local variable, which is readable memory but holds no object.
  const MojoHandle bad[] = {pipe,     producer,
                            consumer, trap,
                            0x4242,   reinterpret_cast<MojoHandle>(&local)};
  // Each entry supplies valid values for the other arguments, so the handle under test is the only
  // thing that can be refused.
  const std::function<MojoResult(MojoHandle)> slots[] = {
      [&](MojoHandle h) { return t_.Close(h); },
      [&](MojoHandle h) {
        SignalsState state;
        return t_.QuerySignals(h, &state);
      },
      [&](MojoHandle h) {
        // A new message is needed on each call, as the slot consumes it even when it refuses the
        // pipe.
        return t_.WriteMessage(h, NewMessage("x"), nullptr);
      },
      [&](MojoHandle h) {
        MojoMessageHandle message = 0;
        return t_.ReadMessage(h, nullptr, &message);
      },
      [&](MojoHandle h) {
        uint32_t n = 1;
        return t_.WriteData(h, "x", &n, nullptr);
      },
      [&](MojoHandle h) {
        char byte;
        uint32_t n = 1;
        return t_.ReadData(h, nullptr, &byte, &n);
      },
      // As the trap, and as the handle a live trap would watch.
      [&](MojoHandle h) {
        // The peer is a live pipe, so here it is the trap handle that has to be rejected.
        return t_.AddTrigger(h, peer, MOJO_SIGNAL_READABLE, 1, 1, nullptr);
      },
      [&](MojoHandle h) {
        return t_.AddTrigger(live_trap, h, MOJO_SIGNAL_READABLE, 1, 1, nullptr);
      },
      [&](MojoHandle h) { return t_.ArmTrap(h, nullptr, nullptr, nullptr); },
  };
  // Runs all pairs, 6 handles by 9 slots, which makes 54 calls. The trace names the pair, as the
  // expectation alone would not tell which one failed.
  for (size_t i = 0; i < std::size(bad); ++i) {
    for (size_t j = 0; j < std::size(slots); ++j) {
      SCOPED_TRACE(testing::Message() << "handle " << i << ", slot " << j);
      EXPECT_EQ(slots[j](bad[i]), MOJO_RESULT_INVALID_ARGUMENT);
    }
  }
  // A trap with no triggers answers NOT_FOUND. This shows that the refused AddTrigger calls left
  // nothing behind in the live trap.
  EXPECT_EQ(t_.ArmTrap(live_trap, nullptr, nullptr, nullptr),
            MOJO_RESULT_NOT_FOUND);
  // Only peer closed, 4, is set: the other end is gone and none of the refused writes delivered a
  // message.
  EXPECT_EQ(Signals(peer).satisfied_signals, 4u);
  EXPECT_EQ(t_.Close(live_trap), MOJO_RESULT_OK);
  EXPECT_EQ(t_.Close(peer), MOJO_RESULT_OK);
}

// A trap is a driver object without signals, so the slot has to refuse it by type and not pass it
// on to ipcz as a portal.
TEST_F(SystemThunksTest, QuerySignalsOnATrapIsRefused) {
  MojoHandle trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &trap), MOJO_RESULT_OK);
  SignalsState state;
  EXPECT_EQ(t_.QuerySignals(trap, &state), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.Close(trap), MOJO_RESULT_OK);
}

TEST_F(SystemThunksTest, QueryQuotaCountsWaitingParcelsAndBytes) {
  auto [a, b] = CreatePipe();
  for (const char* text : {"ab", "cd", "efg"})
    ASSERT_EQ(WriteText(b, text), MOJO_RESULT_OK);
  // Both start at 9, so that an output of 0 is seen to have been written and not just left alone.
  uint64_t limit = 9, usage = 9;
  EXPECT_EQ(t_.QueryQuota(a, 0, nullptr, &limit, &usage), MOJO_RESULT_OK);
  EXPECT_EQ(usage, 3u);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(t_.QueryQuota(a, 1, nullptr, &limit, &usage), MOJO_RESULT_OK);
  // 2 + 2 + 3 = 7, so the count is of the text alone, with nothing added per message.
  EXPECT_EQ(usage, 7u);
  // A type that is neither 0 nor 1 is no error: the call succeeds and reports a usage of 0.
  EXPECT_EQ(t_.QueryQuota(a, 7, nullptr, &limit, &usage), MOJO_RESULT_OK);
  EXPECT_EQ(usage, 0u);
  t_.Close(a);
  t_.Close(b);
}

// The handler is a plain function pointer and cannot capture anything, so it reaches the test's
// string through this global. It must point to a live string while RecordError is installed.
std::string* g_reported = nullptr;
void RecordError(const ProcessErrorDetails* details) {
  EXPECT_EQ(details->struct_size, 24u);
  // Uses the length given in the details and does not count on the text being terminated.
  g_reported->assign(details->error_message, details->error_message_length);
}

TEST_F(SystemThunksTest, BadLocalMessageGoesToTheProcessErrorHandler) {
  std::string reported;
  g_reported = &reported;
  ASSERT_EQ(t_.SetDefaultProcessErrorHandler(RecordError, nullptr),
            MOJO_RESULT_OK);
  // This message was made here and never sent, so there is no sender to blame and the report goes
  // to the default handler.
  const MojoMessageHandle message = NewMessage("m");
  EXPECT_EQ(t_.ReportBadMessage(message, "broken", 6, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(reported, "broken");
  // Reporting leaves the message with the caller, so it still has to be destroyed.
  t_.DestroyMessage(message);
  // A received message cannot be rejected (it did not come over a
  // transport), so the handler gets the plain text too.
  auto [a, b] = CreatePipe();
  ASSERT_EQ(WriteText(a, "x"), MOJO_RESULT_OK);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  EXPECT_EQ(t_.ReportBadMessage(received, "again", 5, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(reported, "again");
  t_.DestroyMessage(received);
  // The handler is removed before the pointer is cleared, and before the string it points to goes
  // out of scope, so no later report can reach either.
  t_.SetDefaultProcessErrorHandler(nullptr, nullptr);
  g_reported = nullptr;
  t_.Close(a);
  t_.Close(b);
}

// The identifier of a region as the wrap and unwrap slots pass it.
struct RegionGuid {
  uint64_t low;
  uint64_t high;
};

// The helpers use EXPECT, which records a failure but does not stop the test. They then return 0
// or null, so tests that go on to read a view first assert that it is not null.
class SharedBufferSlotsTest : public SystemThunksTest {
 protected:
  MojoHandle NewBuffer(uint64_t size) {
    MojoHandle buffer = 0;
    EXPECT_EQ(t_.CreateSharedBuffer(size, nullptr, &buffer), MOJO_RESULT_OK);
    return buffer;
  }
  uint8_t* Map(MojoHandle buffer, uint64_t offset, uint64_t length) {
    void* address = nullptr;
    EXPECT_EQ(t_.MapBuffer(buffer, offset, length, nullptr, &address),
              MOJO_RESULT_OK);
    return static_cast<uint8_t*>(address);
  }
  // The slot's result and, on success, the duplicate.
  std::pair<MojoResult, MojoHandle> Duplicate(MojoHandle buffer,
                                              bool read_only) {
    // A header of 8 bytes is the shortest options record the slot accepts. The flag is set only
    // for a read-only copy.
    const OptionsHeader options = {
        sizeof(options), read_only ? MOJO_DUPLICATE_BUFFER_FLAG_READ_ONLY : 0};
    MojoHandle copy = 0;
    const MojoResult result = t_.DuplicateBuffer(buffer, &options, &copy);
    return {result, copy};
  }
  uint64_t SizeOf(MojoHandle buffer) {
    // The size word must be filled in, since the slot refuses a record that claims fewer than 16
    // bytes.
    BufferInfo info = {sizeof(info), 0, 0};
    EXPECT_EQ(t_.GetBufferInfo(buffer, nullptr, &info), MOJO_RESULT_OK);
    return info.size;
  }
};

// Every refusal of the buffer slots, each with the code it gives.
TEST_F(SharedBufferSlotsTest, BadArgumentsAreRefusedWithTheirCodes) {
  const MojoHandle buffer = NewBuffer(4096);
  auto [pipe, peer] = CreatePipe();
  MojoHandle out = 0;
  void* address = nullptr;
  // Half of the 8 bytes that the size and flags words take up.
  const OptionsHeader short_options = {4, 0};
  // One byte short of the 16 that the slot asks for.
  BufferInfo info = {15, 0, 0};
  uint8_t byte = 0;
  // Three records, so that the case with count 3 has real memory behind it. They are all zero, so
  // none of them yields a handle.
  PlatformHandleRecord records[3] = {};
  const RegionGuid guid = {1, 2};
  const RegionGuid zero_guid = {0, 0};
  uint32_t count = 1;
  uint64_t size = 0;
  RegionGuid got_guid = {};
  uint32_t mode = 0;
  struct Case {
    const char* what;
    std::function<MojoResult()> call;
    MojoResult expected;
  };
  // Each case spoils one argument. INVALID_ARGUMENT stands for a bad pointer, handle or record,
  // while RESOURCE_EXHAUSTED covers sizes and ranges that cannot be created or mapped.
  const Case cases[] = {
      {"create, no output",
       [&] { return t_.CreateSharedBuffer(64, nullptr, nullptr); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"create, size 0",
       [&] { return t_.CreateSharedBuffer(0, nullptr, &out); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"create, size 2^62",
       [&] { return t_.CreateSharedBuffer(uint64_t{1} << 62, nullptr, &out); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"duplicate, a pipe",
       [&] { return t_.DuplicateBuffer(pipe, nullptr, &out); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"duplicate, handle 0",
       [&] { return t_.DuplicateBuffer(0, nullptr, &out); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"duplicate, no output",
       [&] { return t_.DuplicateBuffer(buffer, nullptr, nullptr); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"duplicate, options of 4 bytes",
       [&] { return t_.DuplicateBuffer(buffer, &short_options, &out); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"map, a pipe",
       [&] { return t_.MapBuffer(pipe, 0, 16, nullptr, &address); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"map, no output",
       [&] { return t_.MapBuffer(buffer, 0, 16, nullptr, nullptr); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"map, offset at the end",
       [&] { return t_.MapBuffer(buffer, 4096, 1, nullptr, &address); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"map, offset past the end",
       [&] { return t_.MapBuffer(buffer, 65536, 16, nullptr, &address); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"map, one byte too many",
       [&] { return t_.MapBuffer(buffer, 1, 4096, nullptr, &address); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"map, length 0",
       [&] { return t_.MapBuffer(buffer, 0, 0, nullptr, &address); },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"map, offset and length wrap around",
       [&] {
         // The offset is 2^64 - 8, so adding 16 wraps around to 8. A check of the sum alone
         // against 4096 would let it through; the range has to be tested without overflowing.
         return t_.MapBuffer(buffer, ~uint64_t{0} - 7, 16, nullptr, &address);
       },
       MOJO_RESULT_RESOURCE_EXHAUSTED},
      {"unmap, never mapped", [&] { return t_.UnmapBuffer(&byte); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unmap, null", [&] { return t_.UnmapBuffer(nullptr); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"info, size word 15",
       [&] { return t_.GetBufferInfo(buffer, nullptr, &info); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"info, no output",
       [&] { return t_.GetBufferInfo(buffer, nullptr, nullptr); },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"info, a pipe",
       [&] {
         // A correct record of its own, so that the refusal can come only from the pipe handle.
         BufferInfo good = {sizeof(good), 0, 0};
         return t_.GetBufferInfo(pipe, nullptr, &good);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, no records",
       [&] {
         return t_.WrapSharedMemoryRegion(nullptr, 1, 4096, &guid, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, size 0",
       [&] {
         return t_.WrapSharedMemoryRegion(records, 1, 0, &guid, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, no identifier",
       [&] {
         return t_.WrapSharedMemoryRegion(records, 1, 4096, nullptr, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, no output",
       [&] {
         return t_.WrapSharedMemoryRegion(records, 1, 4096, &guid, 1, nullptr,
                                          nullptr);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, count 0",
       [&] {
         // Together with the count of 3 in the next case this pins the allowed range to one or two
         // records.
         return t_.WrapSharedMemoryRegion(records, 0, 4096, &guid, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, count 3",
       [&] {
         return t_.WrapSharedMemoryRegion(records, 3, 4096, &guid, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, access mode 3",
       [&] {
         // The first value past the highest mode, 2.
         return t_.WrapSharedMemoryRegion(records, 1, 4096, &guid, 3, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, zero identifier",
       [&] {
         return t_.WrapSharedMemoryRegion(records, 1, 4096, &zero_guid, 1,
                                          nullptr, &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"wrap, a record without a handle",
       [&] {
         // Every argument passes the first checks here. The record's size word is 0, so it yields
         // no handle, and the refusal comes from the attempt to build the buffer.
         return t_.WrapSharedMemoryRegion(records, 1, 4096, &guid, 1, nullptr,
                                          &out);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unwrap, handle 0",
       [&] {
         return t_.UnwrapSharedMemoryRegion(0, nullptr, records, &count, &size,
                                            &got_guid, &mode);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unwrap, a pipe",
       [&] {
         // The pipe handle is open and valid, so it is its kind that is refused.
         return t_.UnwrapSharedMemoryRegion(pipe, nullptr, records, &count,
                                            &size, &got_guid, &mode);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unwrap, no records",
       [&] {
         return t_.UnwrapSharedMemoryRegion(buffer, nullptr, nullptr, &count,
                                            &size, &got_guid, &mode);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unwrap, no count",
       [&] {
         // Without the count the slot cannot know how much room there is, so it must refuse before
         // taking the region out of the buffer.
         return t_.UnwrapSharedMemoryRegion(buffer, nullptr, records, nullptr,
                                            &size, &got_guid, &mode);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
      {"unwrap, no identifier output",
       [&] {
         return t_.UnwrapSharedMemoryRegion(buffer, nullptr, records, &count,
                                            &size, nullptr, &mode);
       },
       MOJO_RESULT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so that the check after it shows that a refused call wrote no
    // handle.
    out = 0;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(out, 0u) << c.what;
  }
  // The refusals left the buffer and the pipe as they were.
  EXPECT_EQ(SizeOf(buffer), 4096u);
  // Still writable and nothing else: no message came in and the peer was not closed.
  EXPECT_EQ(Signals(pipe).satisfied_signals, MOJO_SIGNAL_WRITABLE);
  for (MojoHandle h : {buffer, pipe, peer})
    EXPECT_EQ(t_.Close(h), MOJO_RESULT_OK);
}

TEST_F(SharedBufferSlotsTest, InfoWritesTheAskedSizeAndKeepsTheSizeWord) {
  const MojoHandle buffer = NewBuffer(100);
  // The word placed after the record lies inside the 24 bytes that the size word claims but
  // outside the 16 of BufferInfo. It shows that the slot writes only the fields it knows.
  struct {
    BufferInfo info;
    uint32_t after;
  } record = {{24, 0xDEADBEEF, 7}, 0xDEADBEEF};
  ASSERT_EQ(t_.GetBufferInfo(buffer, nullptr, &record.info), MOJO_RESULT_OK);
  EXPECT_EQ(record.info.struct_size, 24u);
  EXPECT_EQ(record.info.reserved, 0xDEADBEEFu);
  // The size is the 100 bytes asked for, not rounded up to a page.
  EXPECT_EQ(record.info.size, 100u);
  EXPECT_EQ(record.after, 0xDEADBEEFu);
  EXPECT_EQ(t_.Close(buffer), MOJO_RESULT_OK);
}

TEST_F(SharedBufferSlotsTest, MappingsShareBytesAndUnmapOnce) {
  // One page more than 64 KiB, the step in which Windows places views, so the second view can
  // start beyond the first such step.
  const MojoHandle buffer = NewBuffer(65536 + 4096);
  uint8_t* whole = Map(buffer, 0, 65536 + 4096);
  ASSERT_NE(whole, nullptr);
  for (size_t i = 0; i < 65536 + 4096; ++i)
    whole[i] = static_cast<uint8_t>(i * 7);
  // Offsets need not be on a page: the view starts at the asked byte.
  uint8_t* inner = Map(buffer, 65536 + 100, 16);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, whole);
  // The byte at offset 65636 was filled with 65636 * 7, which is 188 in its low 8 bits. Finding it
  // at index 0 shows that the view begins at the asked byte and not at the start of its page.
  EXPECT_EQ(inner[0], static_cast<uint8_t>((65536 + 100) * 7));
  inner[1] = 0xA5;
  // Index 1 of the inner view is offset 65637 of the buffer, so a write through one view is seen
  // through the other.
  EXPECT_EQ(whole[65536 + 101], 0xA5);
  EXPECT_EQ(t_.UnmapBuffer(inner), MOJO_RESULT_OK);
  // The first call removed the entry for this address, so the second finds none. The larger view
  // is not affected by it.
  EXPECT_EQ(t_.UnmapBuffer(inner), MOJO_RESULT_INVALID_ARGUMENT);
  // The handle may go before the view it gave.
  EXPECT_EQ(t_.Close(buffer), MOJO_RESULT_OK);
  // The byte at index 3 was set to 3 * 7 = 21 and can still be read after the handle has been
  // closed.
  EXPECT_EQ(whole[3], 21);
  EXPECT_EQ(t_.UnmapBuffer(whole), MOJO_RESULT_OK);
  EXPECT_EQ(t_.UnmapBuffer(whole), MOJO_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferSlotsTest, DuplicatesFollowTheModeOfTheirBuffer) {
  // Unsafe first: the writable buffer becomes unsafe and shares its bytes
  // with the duplicate; a read-only one cannot be had from it any more.
  const MojoHandle buffer = NewBuffer(4096);
  // Without the read-only flag, the call changes the source buffer as well as making the copy.
  auto [result, unsafe] = Duplicate(buffer, false);
  ASSERT_EQ(result, MOJO_RESULT_OK);
  uint8_t* mine = Map(buffer, 0, 4096);
  uint8_t* theirs = Map(unsafe, 0, 4096);
  ASSERT_TRUE(mine && theirs);
  mine[10] = 42;
  EXPECT_EQ(theirs[10], 42);
  EXPECT_EQ(SizeOf(unsafe), 4096u);
  // Refused from either side: once a writable duplicate exists, nobody could be promised that the
  // bytes stay unchanged.
  EXPECT_EQ(Duplicate(buffer, true).first, MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Duplicate(unsafe, true).first, MOJO_RESULT_FAILED_PRECONDITION);
  auto [again, second] = Duplicate(unsafe, false);
  EXPECT_EQ(again, MOJO_RESULT_OK);
  for (void* view : {static_cast<void*>(mine), static_cast<void*>(theirs)})
    EXPECT_EQ(t_.UnmapBuffer(view), MOJO_RESULT_OK);
  for (MojoHandle h : {buffer, unsafe, second})
    EXPECT_EQ(t_.Close(h), MOJO_RESULT_OK);

  // Read-only first: the buffer itself turns read-only for good.
  const MojoHandle other = NewBuffer(4096);
  // Mapped before the buffer turns read-only, to put a byte in it that the duplicate can then be
  // checked for.
  uint8_t* writable = Map(other, 0, 4096);
  ASSERT_NE(writable, nullptr);
  writable[0] = 9;
  auto [ro_result, read_only] = Duplicate(other, true);
  ASSERT_EQ(ro_result, MOJO_RESULT_OK);
  const uint8_t* view = Map(read_only, 0, 4096);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 9);
  MEMORY_BASIC_INFORMATION info = {};
  // Asks the system for the page protection, since testing it by writing to the view would fault.
  ASSERT_NE(::VirtualQuery(view, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
  // The original handle is bound too: after a read-only duplicate, neither it nor the copy can
  // give out a writable one, while further read-only ones are allowed.
  EXPECT_EQ(Duplicate(other, false).first, MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Duplicate(read_only, false).first, MOJO_RESULT_FAILED_PRECONDITION);
  auto [ro_again, read_only_2] = Duplicate(other, true);
  EXPECT_EQ(ro_again, MOJO_RESULT_OK);
  for (const void* v :
       {static_cast<const void*>(writable), static_cast<const void*>(view)}) {
    EXPECT_EQ(t_.UnmapBuffer(const_cast<void*>(v)), MOJO_RESULT_OK);
  }
  for (MojoHandle h : {other, read_only, read_only_2})
    EXPECT_EQ(t_.Close(h), MOJO_RESULT_OK);
}

TEST_F(SharedBufferSlotsTest, UnwrapAndWrapGiveTheSameRegion) {
  const MojoHandle buffer = NewBuffer(5000);
  uint8_t* bytes = Map(buffer, 0, 5000);
  ASSERT_NE(bytes, nullptr);
  // The last byte of the region. It is looked for again after the round trip, which also shows
  // that the full length survived.
  bytes[4999] = 0x77;

  PlatformHandleRecord records[2] = {};
  uint32_t count = 0;
  uint64_t size = 0;
  RegionGuid guid = {};
  // Not a valid mode, so a value from 0 to 2 afterwards must have been written by the slot.
  uint32_t mode = 9;
  // No room: the count asked for comes back and the handle stays.
  EXPECT_EQ(t_.UnwrapSharedMemoryRegion(buffer, nullptr, records, &count, &size,
                                        &guid, &mode),
            MOJO_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(count, 1u);
  // The buffer still answers with its size, so the failed call did not take the region out of it.
  EXPECT_EQ(SizeOf(buffer), 5000u);

  // More room than is needed: one record is filled, the count comes back as 1 and the second
  // record keeps its size word of 0.
  count = 2;
  ASSERT_EQ(t_.UnwrapSharedMemoryRegion(buffer, nullptr, records, &count, &size,
                                        &guid, &mode),
            MOJO_RESULT_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(mode, 1u);
  EXPECT_TRUE(guid.low || guid.high);
  EXPECT_EQ(records[0].size, 16u);
  EXPECT_EQ(records[0].kind, kPlatformHandleKindWindows);
  EXPECT_NE(records[0].value, 0u);
  EXPECT_EQ(records[1].size, 0u);
  // The handle was consumed.
  EXPECT_EQ(t_.Close(buffer), MOJO_RESULT_INVALID_ARGUMENT);

  // A second record is taken and closed.
  HANDLE spare = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(spare, nullptr);
  // An unrelated event stands in the second place. The slot takes ownership of every record it
  // reads, so this handle should be gone after the call.
  records[1] = {16, kPlatformHandleKindWindows,
                reinterpret_cast<uint64_t>(spare)};
  MojoHandle wrapped = 0;
  ASSERT_EQ(t_.WrapSharedMemoryRegion(records, 2, size, &guid, mode, nullptr,
                                      &wrapped),
            MOJO_RESULT_OK);
  DWORD flags = 0;
  // The query fails because the handle is no longer open, which shows that the slot closed it.
  EXPECT_FALSE(::GetHandleInformation(spare, &flags));
  EXPECT_EQ(SizeOf(wrapped), 5000u);
  // 4096 + 904 = 5000, so this view covers the tail of the region and its index 903 is byte 4999,
  // the one marked earlier.
  uint8_t* again = Map(wrapped, 4096, 904);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[903], 0x77);
  // The region's identifier comes back unchanged.
  count = 1;
  RegionGuid guid_again = {};
  ASSERT_EQ(t_.UnwrapSharedMemoryRegion(wrapped, nullptr, records, &count,
                                        &size, &guid_again, &mode),
            MOJO_RESULT_OK);
  EXPECT_EQ(guid_again.low, guid.low);
  EXPECT_EQ(guid_again.high, guid.high);
  ::CloseHandle(reinterpret_cast<HANDLE>(records[0].value));
  // Both views have outlived the buffer handles they were made from and are still registered, so
  // each can be unmapped once.
  for (void* view : {static_cast<void*>(bytes), static_cast<void*>(again)})
    EXPECT_EQ(t_.UnmapBuffer(view), MOJO_RESULT_OK);
}

// A section of the wrong writability for the mode is refused, and the
// refusal closes it.
TEST_F(SharedBufferSlotsTest, WrapRefusesAModeTheSectionDoesNotHave) {
  const MojoHandle buffer = NewBuffer(4096);
  // The read-only duplicate supplies a section that cannot be mapped for writing.
  auto [result, read_only] = Duplicate(buffer, true);
  ASSERT_EQ(result, MOJO_RESULT_OK);
  PlatformHandleRecord record = {};
  uint32_t count = 1;
  uint64_t size = 0;
  RegionGuid guid = {};
  uint32_t mode = 9;
  ASSERT_EQ(t_.UnwrapSharedMemoryRegion(read_only, nullptr, &record, &count,
                                        &size, &guid, &mode),
            MOJO_RESULT_OK);
  EXPECT_EQ(mode, 0u);
  MojoHandle wrapped = 0;
  // Size and identifier are the ones just unwrapped, so the mode alone is wrong: the section is
  // read-only, mode 0, and is offered as mode 1.
  EXPECT_EQ(
      t_.WrapSharedMemoryRegion(&record, 1, size, &guid, 1, nullptr, &wrapped),
      MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(wrapped, 0u);
  DWORD flags = 0;
  // The handle was taken from the record before the mode was checked, so the refusal closed it and
  // the test must not close it again.
  EXPECT_FALSE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(record.value), &flags));
  EXPECT_EQ(t_.Close(buffer), MOJO_RESULT_OK);
}

// Covers three values under two kinds, six rounds in all. Zero and the two ends of the refused
// range each give a wrapper without a handle, and kind 0 does so whatever the value.
TEST_F(SystemThunksTest, WrapPlatformHandleWithoutAHandleUnwrapsToNone) {
  for (const uint64_t value :
       {uint64_t{0}, uint64_t{0xFFFFFFFF}, uint64_t{0xFFFFFFF4}}) {
    for (const uint32_t kind : {0u, kPlatformHandleKindWindows}) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << kind << ", value " << value);
      const PlatformHandleRecord in = {16, kind, value};
      MojoHandle wrapped = 0;
      ASSERT_EQ(t_.WrapPlatformHandle(&in, nullptr, &wrapped), MOJO_RESULT_OK);
      // The size word must be valid on input, while the two nines show that kind and value are
      // really overwritten with 0.
      PlatformHandleRecord out = {16, 9, 9};
      ASSERT_EQ(t_.UnwrapPlatformHandle(wrapped, nullptr, &out),
                MOJO_RESULT_OK);
      EXPECT_EQ(out.size, 16u);
      EXPECT_EQ(out.kind, 0u);
      EXPECT_EQ(out.value, 0u);
    }
  }
  // One byte short of a full record. Unlike a record without a handle, this is refused outright
  // and makes no wrapper.
  const PlatformHandleRecord short_record = {15, 0, 0};
  MojoHandle wrapped = 0;
  EXPECT_EQ(t_.WrapPlatformHandle(&short_record, nullptr, &wrapped),
            MOJO_RESULT_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace mojo::core
