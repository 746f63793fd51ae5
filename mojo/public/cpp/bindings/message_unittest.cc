/*
 * Checks the Message class against its wire format and the calls it makes on the system message
 * functions. Most tests build a message, write into its payload buffer through
 * AllocateInMessageBuffer and compare header fields, offsets and raw bytes. Those about received
 * data send the message through a real pipe and rebuild it with CreateFromMessageHandle. Recorder
 * stands between Message and the system table where a test must count calls or make one fail; its
 * state is static, so Table() has to run before a test relies on the counts.
 */
#include "mojo/public/cpp/bindings/message.h"

#include <string.h>

#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/recording_group_controller.h"

namespace mojo {
namespace {

std::string Hex(const uint8_t* data, size_t size) {
  return base::HexEncode({data, size});
}

// Records what the message code asks of the table, over the real one.
struct Recorder {
  // Table() fills this with the table in force before the replacement, and the wrappers below
  // forward to it. Calling the global functions from a wrapper instead would come back to the
  // wrapper.
  static inline MojoSystemThunks real = {};
  static inline std::vector<uint32_t> reserved;
  static inline std::vector<uint32_t> appended;
  static inline int get_data_calls = 0;
  static inline bool refuse_growth = false;

  static MojoResult Reserve(MojoMessageHandle message,
                            uint32_t size,
                            uint32_t* capacity) {
    reserved.push_back(size);
    return real.ReserveMessageCapacity(message, size, capacity);
  }
  static MojoResult Append(MojoMessageHandle message,
                           uint32_t size,
                           const MojoHandle* handles,
                           uint32_t num_handles,
                           const void* options,
                           void** buffer,
                           uint32_t* capacity) {
    // The first append passes even when growth is refused, so a message can still get its header.
    // Calls with size 0 pass too, as they ask for no new bytes.
    if (refuse_growth && !appended.empty() && size > 0)
      return MOJO_RESULT_RESOURCE_EXHAUSTED;
    appended.push_back(size);
    return real.AppendMessageData(message, size, handles, num_handles, options,
                                  buffer, capacity);
  }
  static MojoResult GetData(MojoMessageHandle message,
                            const void* options,
                            void** buffer,
                            uint32_t* num_bytes,
                            MojoHandle* handles,
                            uint32_t* num_handles) {
    ++get_data_calls;
    return real.GetMessageData(message, options, buffer, num_bytes, handles,
                               num_handles);
  }
  // Builds a copy of the current table with three entries replaced. The records are reset here
  // because they are static and would otherwise carry over from an earlier test in the same
  // process.
  static MojoSystemThunks Table() {
    real = MojoGetSystemThunks();
    reserved.clear();
    appended.clear();
    get_data_calls = 0;
    refuse_growth = false;
    MojoSystemThunks table = real;
    table.ReserveMessageCapacity = &Reserve;
    table.AppendMessageData = &Append;
    table.GetMessageData = &GetData;
    return table;
  }
};

class MessageTest : public test::BindingsTest {
 protected:
  // Writes `message` to a new pipe and reads it back as received.
  Message RoundTrip(Message message) {
    auto [a, b] = CreatePipe();
    EXPECT_EQ(MojoWriteMessage(a, message.TakeMojoMessage(), nullptr),
              MOJO_RESULT_OK);
    MojoMessageHandle handle = 0;
    EXPECT_EQ(MojoReadMessage(b, nullptr, &handle), MOJO_RESULT_OK);
    // Both ends can go before the message is unpacked: once read, the message object no longer
    // depends on the pipe.
    MojoClose(a);
    MojoClose(b);
    return Message::CreateFromMessageHandle(&handle);
  }
};

TEST_F(MessageTest, AnEmptyMessageHasAVersion3Header) {
  Message message(5, 1, 0);
  EXPECT_TRUE(message.is_serialized());
  EXPECT_EQ(message.data_num_bytes(), 56u);
  EXPECT_EQ(message.payload_num_bytes(), 0u);
  EXPECT_EQ(message.payload(), message.data() + 56);
  EXPECT_EQ(message.payload_num_interface_ids(), 0u);
  const MessageHeader* header = message.header();
  // The first two header words in little-endian order: 0x38 is the header size 56, and 3 is the
  // version.
  EXPECT_EQ(Hex(message.data(), 8), "3800000003000000");
  EXPECT_EQ(header->interface_id, 0u);
  EXPECT_EQ(header->name, 5u);
  EXPECT_EQ(header->flags, 1u);
  EXPECT_EQ(header->request_id, 0u);
  // The pointer is relative to the place where it is stored. The field sits at offset 32, so 32 +
  // 24 = 56, the first byte after the header.
  EXPECT_EQ(header->payload, 24u);
  EXPECT_EQ(header->payload_interface_ids, 0u);
  // The trace id joins two 32-bit halves: the method name 5 in the upper one and the nonce in the
  // lower one.
  EXPECT_EQ(message.GetTraceId(), (uint64_t{5} << 32) | header->trace_nonce);
}

TEST_F(MessageTest, TraceNoncesFollowTheCounter) {
  Message first(1, 0, 0);
  Message second(1, 0, 0);
  // The random base cancels out: what is left is n ^ (n + 1), a run of
  // ones from bit 0.
  const uint32_t x = first.trace_nonce() ^ second.trace_nonce();
  ASSERT_NE(x, 0u);
  // For counters 3 and 4 the xor is 7, and 7 & 8 is 0. A value with a gap in its ones, such as 5,
  // would give 5 & 6 = 4 and fail.
  EXPECT_EQ(x & (x + 1), 0u) << x;
}

TEST_F(MessageTest, AllocationsArePaddedAndZeroed) {
  Message message(1, 0, 0);
  MessageBuffer& buffer = *message.payload_buffer();
  // The result is the offset of the new block from the start of the message, here right behind the
  // 56-byte header. One byte is padded to 8, which makes the size 64.
  EXPECT_EQ(AllocateInMessageBuffer(buffer, 1), 56u);
  EXPECT_EQ(buffer.size(), 64u);
  // An allocation of nothing yields the current end and leaves the size alone.
  EXPECT_EQ(AllocateInMessageBuffer(buffer, 0), 64u);
  EXPECT_EQ(buffer.size(), 64u);
  // Growth far past the first capacity moves the data; the new bytes at
  // the new address are zero.
  memset(message.mutable_data() + 56, 0xAB, 8);
  // An offset stays valid when the buffer moves, whereas a pointer taken before this call might
  // not. That is why data() is asked again below.
  const size_t big = AllocateInMessageBuffer(buffer, 100000);
  EXPECT_EQ(big, 64u);
  EXPECT_EQ(message.data()[56], 0xAB);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(message.data() + big), 100000),
      std::string(100000, '\0'));
  // 100000 is a multiple of 8 and gets no padding, so the payload is the first padded block of 8
  // bytes plus exactly this one.
  EXPECT_EQ(message.payload_num_bytes(), 8u + 100000u);
}

TEST_F(MessageTest, AnEstimateReservesCapacityOnce) {
  test::ScopedSystemThunks scoped(Recorder::Table());
  { Message message(1, 0, 100); }
  ASSERT_EQ(Recorder::reserved.size(), 1u);
  EXPECT_EQ(Recorder::reserved[0], 160u);  // 56 + 100, rounded up to 8
  ASSERT_FALSE(Recorder::appended.empty());
  // The reservation raises the capacity only. The size appended first is still that of the bare
  // header.
  EXPECT_EQ(Recorder::appended[0], 56u);
  // Drops the record of the first message, so that an entry found below could only come from the
  // one with an estimate of 0.
  Recorder::reserved.clear();
  { Message message(1, 0, 0); }
  EXPECT_TRUE(Recorder::reserved.empty());
}

TEST_F(MessageTest, ARefusedGrowthEndsTheProcess) {
  // The statement runs in a child process, so the replaced table and the refuse_growth flag set
  // there do not reach the tests that follow. The flag is raised after the constructor, when the
  // header has already been appended, so the next append with a size is the one refused.
  EXPECT_DEATH(
      {
        test::ScopedSystemThunks scoped(Recorder::Table());
        Message message(1, 0, 0);
        Recorder::refuse_growth = true;
        AllocateInMessageBuffer(*message.payload_buffer(), 4096);
      },
      "Check failed: MojoAppendMessageData");
}

TEST_F(MessageTest, AssociatedEndpointsBecomeAnInterfaceIdArray) {
  auto controller = base::MakeSharedRef<test::RecordingGroupController>();
  Message message(9, 1, 0);
  message.set_request_id(77);
  const size_t payload = AllocateInMessageBuffer(*message.payload_buffer(), 12);
  memcpy(message.mutable_data() + payload, "twelve bytes", 12);
  // Name, flags, nonce, request id and payload are noted or set before SerializeHandles and
  // compared after it, to show that adding the id array leaves them as they were.
  const uint32_t nonce = message.trace_nonce();
  for (int i = 0; i < 3; ++i)
    message.mutable_associated_endpoint_handles()->emplace_back();
  message.SerializeHandles(controller.get());
  EXPECT_EQ(message.name(), 9u);
  EXPECT_EQ(message.flags(), 1u);
  EXPECT_EQ(message.trace_nonce(), nonce);
  EXPECT_EQ(message.request_id(), 77u);
  EXPECT_EQ(message.payload_num_bytes(), 16u);  // 12, padded
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.payload()), 12),
            "twelve bytes");
  // The array {20, 3} follows the payload in an allocation of 24 bytes.
  EXPECT_EQ(message.data_num_bytes(), 56u + 16u + 24u);
  // Relative to its own field at offset 40: 40 + 32 = 72, which is the header of 56 plus the
  // padded payload of 16.
  EXPECT_EQ(message.header()->payload_interface_ids, 72u - 40u);
  // Little-endian words: 0x14 is the array's 20 bytes (8 of array header and three ids of 4), then
  // the count 3, then the ids 11, 12 and 13 handed out by the controller.
  EXPECT_EQ(Hex(message.data() + 72, 20),
            "14000000030000000B0000000C0000000D000000");
  EXPECT_EQ(message.payload_num_interface_ids(), 3u);
  EXPECT_TRUE(message.associated_endpoint_handles()->empty());
}

TEST_F(MessageTest, ReceivedIdsBecomeEndpointHandlesOnce) {
  auto controller = base::MakeSharedRef<test::RecordingGroupController>();
  Message message(9, 0, 0);
  for (int i = 0; i < 2; ++i)
    message.mutable_associated_endpoint_handles()->emplace_back();
  message.SerializeHandles(controller.get());
  // Give the second slot the invalid id, as a sender may.
  auto* ids = const_cast<uint32_t*>(message.payload_interface_ids());
  ids[1] = kInvalidInterfaceId;
  Message received = RoundTrip(std::move(message));
  ASSERT_FALSE(received.IsNull());
  EXPECT_TRUE(received.DeserializeAssociatedEndpointHandles(controller.get()));
  const auto& handles = *received.associated_endpoint_handles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].id(), 11u);
  EXPECT_FALSE(handles[1].IsValid());
  // The id is wiped from the payload once a handle has been made of it, so the same slot cannot
  // yield a second handle.
  EXPECT_EQ(received.payload_interface_ids()[0], kInvalidInterfaceId);
  // A refused id fails the whole message but every slot is visited.
  Message again(9, 0, 0);
  for (int i = 0; i < 2; ++i)
    again.mutable_associated_endpoint_handles()->emplace_back();
  again.SerializeHandles(controller.get());
  Message received_again = RoundTrip(std::move(again));
  // The refusal has to be set before deserializing. It hits slot 0, so a valid handle in slot 1
  // proves that the loop went on after the failure.
  controller->Refuse(received_again.payload_interface_ids()[0]);
  EXPECT_FALSE(
      received_again.DeserializeAssociatedEndpointHandles(controller.get()));
  EXPECT_EQ(received_again.associated_endpoint_handles()->size(), 2u);
  EXPECT_TRUE((*received_again.associated_endpoint_handles())[1].IsValid());
}

TEST_F(MessageTest, AVersion1HeaderHasItsPayloadRightAfterIt) {
  // num_bytes 32, version 1, name 7, flags 2, request id 9; 16 bytes of
  // payload.
  uint8_t bytes[48] = {};
  // Six words fill bytes 0 to 23. The request id follows at byte 24 as a 64-bit value, of which
  // only the lowest byte needs setting to make 9.
  const uint32_t words[] = {32, 1, 0, 7, 2, 0};
  memcpy(bytes, words, sizeof(words));
  bytes[24] = 9;
  // The text has 15 characters; the sixteenth byte copied is the terminating zero.
  memcpy(bytes + 32, "sixteen bytes..", 16);
  MojoMessageHandle raw = 0;
  ASSERT_EQ(MojoCreateMessage(nullptr, &raw), MOJO_RESULT_OK);
  void* data = nullptr;
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  ASSERT_EQ(MojoAppendMessageData(raw, sizeof(bytes), nullptr, 0, &commit,
                                  &data, nullptr),
            MOJO_RESULT_OK);
  memcpy(data, bytes, sizeof(bytes));
  auto [a, b] = CreatePipe();
  ASSERT_EQ(MojoWriteMessage(a, raw, nullptr), MOJO_RESULT_OK);
  MojoMessageHandle handle = 0;
  ASSERT_EQ(MojoReadMessage(b, nullptr, &handle), MOJO_RESULT_OK);
  Message message = Message::CreateFromMessageHandle(&handle);
  // On success the handle passes to the Message and the caller's variable is zeroed, so it cannot
  // be destroyed twice.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(message.version(), 1u);
  EXPECT_EQ(message.request_id(), 9u);
  EXPECT_EQ(message.payload_num_bytes(), 48u - 32u);
  EXPECT_EQ(message.payload(), message.data() + 32);
  EXPECT_EQ(message.payload_num_interface_ids(), 0u);
  // A version 1 header ends before this field, so the accessor has to answer 0 rather than read
  // payload bytes.
  EXPECT_EQ(message.creation_time_us(), 0);
  MojoClose(a);
  MojoClose(b);
}

TEST_F(MessageTest, AttachedHandlesTravelInOrder) {
  auto [p0, p1] = CreatePipe();
  auto [q0, q1] = CreatePipe();
  Message message(3, 0, 0);
  message.mutable_handles()->push_back(p1);
  message.mutable_handles()->push_back(q1);
  message.SerializeHandles(nullptr);
  EXPECT_TRUE(message.handles()->empty());  // the message object has them
  auto [a, b] = CreatePipe();
  ASSERT_EQ(MojoWriteMessage(a, message.TakeMojoMessage(), nullptr),
            MOJO_RESULT_OK);
  EXPECT_TRUE(message.IsNull());
  MojoMessageHandle handle = 0;
  ASSERT_EQ(MojoReadMessage(b, nullptr, &handle), MOJO_RESULT_OK);
  test::ScopedSystemThunks scoped(Recorder::Table());
  Message received = Message::CreateFromMessageHandle(&handle);
  // Table() has just set the count to zero, so both calls come from CreateFromMessageHandle.
  EXPECT_EQ(Recorder::get_data_calls, 2);
  ASSERT_EQ(received.handles()->size(), 2u);
  // Each end still reaches its peer: p1 first, then q1.
  Message ping(1, 0, 0);
  // A message written to the first received handle must arrive at p0. Had the two handles been
  // swapped, q0 would become readable instead.
  ASSERT_EQ(MojoWriteMessage((*received.handles())[0], ping.TakeMojoMessage(),
                             nullptr),
            MOJO_RESULT_OK);
  MojoHandleSignalsState state = {};
  MojoQueryHandleSignalsState(p0, &state);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE);
  MojoQueryHandleSignalsState(q0, &state);
  EXPECT_FALSE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE);
  // Destroying the message closes the handles it still holds.
  received.Reset();
  MojoQueryHandleSignalsState(q0, &state);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  // p1 and q1 are missing here because they were given to the message, and Reset() has closed
  // them.
  for (MojoHandle h : {p0, q0, a, b})
    MojoClose(h);
}

TEST_F(MessageTest, MovesLeaveTheSourceEmpty) {
  Message a(4, 0, 0);
  const MojoMessageHandle handle = a.handle();
  Message b = std::move(a);
  EXPECT_TRUE(a.IsNull());
  EXPECT_FALSE(a.is_serialized());
  EXPECT_EQ(b.handle(), handle);
  Message c(5, 0, 0);
  // The message named 5 that c held is given up, and c takes over the one named 4.
  c = std::move(b);
  EXPECT_EQ(c.name(), 4u);
  EXPECT_TRUE(b.IsNull());
}

TEST_F(MessageTest, AnUnreadableMessageObjectStaysWithTheCaller) {
  MojoMessageHandle raw = 0;
  ASSERT_EQ(MojoCreateMessage(nullptr, &raw), MOJO_RESULT_OK);
  MojoMessageHandle handle = raw;
  // Neither committed nor received: the core has no data to give.
  Message message = Message::CreateFromMessageHandle(&handle);
  EXPECT_TRUE(message.IsNull());
  EXPECT_EQ(handle, raw);
  // Success shows that the failed call neither destroyed the object nor kept it: the caller still
  // has to do that.
  EXPECT_EQ(MojoDestroyMessage(raw), MOJO_RESULT_OK);
}

}  // namespace
}  // namespace mojo
