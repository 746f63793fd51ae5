/*
 * Covers the byte layout of a peer-endpoint-closed message, its delivery to the delegate, and the
 * refusal of damaged copies. Messages come from PipeControlMessageProxy, are turned into bytes,
 * patched where a test needs it, and rebuilt with MessageFromBytes, so the handler sees them as
 * received data. RecordingDelegate shows what got through, and ScopedReportCapture shows what was
 * reported.
 */
#include "mojo/public/cpp/bindings/pipe_control_message_handler.h"

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/pipe_control_message_proxy.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"

namespace mojo {
namespace {

// Accepts everything and records the arguments in call order, so closed[i] and reasons[i] belong
// together. It owns the flush pipe it is given and closes it, so values in flush_pipes are good
// only for comparison.
class RecordingDelegate : public PipeControlDelegate {
 public:
  bool OnPeerEndpointClosed(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) override {
    closed.push_back(id);
    reasons.push_back(reason);
    return true;
  }
  bool WaitForFlushToComplete(MojoHandle flush_pipe) override {
    flush_pipes.push_back(flush_pipe);
    MojoClose(flush_pipe);
    return true;
  }

  std::vector<InterfaceId> closed;
  std::vector<std::optional<DisconnectReason>> reasons;
  std::vector<MojoHandle> flush_pipes;
};

// The payload as the peer reads it.
std::vector<uint8_t> Payload(const Message& message) {
  return std::vector<uint8_t>(message.payload(),
                              message.payload() + message.payload_num_bytes());
}

// Copies with memcpy because the byte vector promises no alignment for the offset; the caller must
// keep offset + 4 within the vector.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  memcpy(&value, bytes.data() + offset, 4);
  return value;
}

uint64_t U64(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t value;
  memcpy(&value, bytes.data() + offset, 8);
  return value;
}

class PipeControlMessageTest : public test::BindingsTest {
 protected:
  RecordingDelegate delegate_;
  PipeControlMessageHandler handler_{&delegate_};
};

// Params start at byte 0, the event at 24, the reason at 48 and the string at 72. Each pointer is
// the last word of its struct, so its target begins 8 bytes further on: 16 + 8 = 24, 40 + 8 = 48,
// 64 + 8 = 72. An accidental change to this layout would break a peer that reads the old one.
TEST_F(PipeControlMessageTest, APeerEndpointClosedMessageIsLaidOutInOrder) {
  Message message = PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
      0x80000007, DisconnectReason{5, "x"});
  EXPECT_EQ(message.name(), kRunOrClosePipeOrdinal);
  EXPECT_EQ(message.flags(), 0u);
  EXPECT_EQ(message.interface_id(), kInvalidInterfaceId);
  const std::vector<uint8_t> p = Payload(message);
  // Params, event, reason, then the one-byte string padded to 16.
  ASSERT_EQ(p.size(), 24u + 24u + 24u + 16u);
  EXPECT_EQ(U32(p, 0), 24u);
  EXPECT_EQ(U32(p, 8), 16u);  // union size
  EXPECT_EQ(U32(p, 12), 0u);  // tag
  EXPECT_EQ(U64(p, 16), 8u);  // the event right after the params
  EXPECT_EQ(U32(p, 24), 24u);
  EXPECT_EQ(U32(p, 32), 0x80000007u);
  EXPECT_EQ(U64(p, 40), 8u);
  EXPECT_EQ(U32(p, 48), 24u);
  EXPECT_EQ(U32(p, 56), 5u);
  EXPECT_EQ(U64(p, 64), 8u);
  EXPECT_EQ(U32(p, 72), 9u);  // string record: size 8 + 1, length 1
  EXPECT_EQ(U32(p, 76), 1u);
  EXPECT_EQ(p[80], 'x');

  Message without = PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
      3, std::nullopt);
  const std::vector<uint8_t> q = Payload(without);
  // Only params and event remain, 24 bytes each.
  ASSERT_EQ(q.size(), 48u);
  EXPECT_EQ(U64(q, 40), 0u) << "a null reason pointer";
}

TEST_F(PipeControlMessageTest, AcceptedNoticesReachTheDelegate) {
  for (const std::optional<DisconnectReason>& reason :
       {std::optional<DisconnectReason>(),
        std::optional<DisconnectReason>(DisconnectReason{2, "because"})}) {
    Message message =
        PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(4, reason);
    Message received = test::MessageFromBytes(std::vector<uint8_t>(
        message.data(), message.data() + message.data_num_bytes()));
    // Peeking comes first to show that it leaves the message fit for Accept.
    EXPECT_EQ(PipeControlMessageHandler::PeekPeerEndpointClosed(&received), 4u);
    EXPECT_TRUE(handler_.Accept(&received));
  }
  // The delegate is shared by both rounds, so its lists hold the notice without a reason first,
  // then the one with it.
  EXPECT_EQ(delegate_.closed, (std::vector<InterfaceId>{4, 4}));
  EXPECT_FALSE(delegate_.reasons[0].has_value());
  ASSERT_TRUE(delegate_.reasons[1].has_value());
  EXPECT_EQ(*delegate_.reasons[1], (DisconnectReason{2, "because"}));
}

// Damaged notices: each is refused with its report, and a peek sees none.
TEST_F(PipeControlMessageTest, RefusedMessages) {
  handler_.SetDescription("Test [primary] PipeControlMessageHandler");
  struct Case {
    const char* name;
    size_t offset;  // into the payload; SIZE_MAX patches the header flags
    uint32_t value;
    const char* report;
  } cases[] = {
      {"expects a response", SIZE_MAX, kMessageExpectsResponse,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"a null union", 8, 0, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {"tag 3", 12, 3,
       "VALIDATION_ERROR_UNKNOWN_UNION_TAG (unknown tag in "
       "RunOrClosePipeInput)"},
      {"an event of the wrong size", 24, 16,
       "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {"a null event", 16, 0,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 1)"},
      {"a reason without description", 64, 0,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 2)"},
  };
  // Every round starts from a fresh valid message and overwrites four bytes. That is enough to
  // null an 8-byte pointer: the stored offsets are 8, so their upper halves are already zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message built = PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
        1, DisconnectReason{1, "d"});
    std::vector<uint8_t> bytes(built.data(),
                               built.data() + built.data_num_bytes());
    const size_t payload = built.payload() - built.data();
    // Payload offsets are shifted past the header, whose length is measured from the built
    // message.
    const size_t at = c.offset == SIZE_MAX ? offsetof(MessageHeader, flags)
                                           : payload + c.offset;
    memcpy(bytes.data() + at, &c.value, 4);
    Message received = test::MessageFromBytes(bytes);
    test::ScopedReportCapture capture;
    // A peek looks at the interface id, the name and the params but not at the flags, so the
    // message that expects a response would still yield its id.
    if (c.offset != SIZE_MAX) {
      EXPECT_FALSE(
          PipeControlMessageHandler::PeekPeerEndpointClosed(&received));
    }
    EXPECT_FALSE(handler_.Accept(&received));
    // One log for both calls proves that the peek stayed silent and that Accept reported once.
    ASSERT_EQ(capture.logs.size(), 1u);
    EXPECT_NE(capture.logs[0].text.find(c.report), std::string::npos)
        << capture.logs[0].text;
    // The bad-message report must carry the description set above, which tells handlers apart.
    ASSERT_EQ(capture.bad_messages.size(), 1u);
    EXPECT_NE(capture.bad_messages[0].text.find(
                  "Test [primary] PipeControlMessageHandler"),
              std::string::npos);
  }
  // No damaged notice may reach the delegate, not even in part.
  EXPECT_TRUE(delegate_.closed.empty());
}

TEST_F(PipeControlMessageTest, AnotherOrdinalIsRefusedUnreported) {
  Message built = PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
      1, std::nullopt);
  // The interface id and payload stay valid, so the name alone causes the refusal. It leaves no
  // log, unlike the damaged payloads above.
  built.mutable_header()->name = kRunMessageOrdinal;
  Message received = test::MessageFromBytes(std::vector<uint8_t>(
      built.data(), built.data() + built.data_num_bytes()));
  test::ScopedReportCapture capture;
  EXPECT_FALSE(PipeControlMessageHandler::PeekPeerEndpointClosed(&received));
  EXPECT_FALSE(handler_.Accept(&received));
  EXPECT_TRUE(capture.logs.empty());
}

}  // namespace
}  // namespace mojo
