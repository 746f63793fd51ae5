/*
 * Feeds raw bytes to a listener and checks both the verdict and what became of the handles. The
 * listener handles a single kind with a settable answer, so a refusal can be traced to the
 * handler, the base class or the validation before them. One listener serves the whole test, which
 * is why its counter is reset midway.
 */
#include "ipc_core/node_message_listener.h"

#include <string.h>

#include <atomic>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/test/test_driver.h"

namespace ipcz {
namespace {

namespace id = node_message_id;

class BlockBufferListener : public NodeMessageListener {
 public:
  bool OnNewBlockBuffer(NodeMessage& message) override {
    ++handled;
    block_sizes.push_back(message.Read<uint32_t>(16));
    return answer;
  }
  int handled = 0;
  bool answer = true;
  std::vector<uint32_t> block_sizes;
};

std::vector<uint8_t> Bytes(const NodeMessage& message) {
  return {message.data().begin(), message.data().end()};
}

TEST(NodeMessageListenerTest, DispatchesCheckedMessagesByKind) {
  test::TestDriver driver;
  BlockBufferListener listener;

  NodeMessage block = NodeMessage::Build(*FindNodeMessageKind(
      id::kNewBlockBuffer));
  block.Write<uint32_t>(16, 4096);
  // All ones means no object. Left at 0, the field would name object 0, which was not sent, and
  // validation would refuse the message before its handler ran.
  block.Write<uint32_t>(20, kNoDriverObject);
  EXPECT_TRUE(listener.ReceiveTransportMessage(&driver, Bytes(block), {}, 0,
                                               {}));
  listener.answer = false;
  EXPECT_FALSE(listener.ReceiveTransportMessage(&driver, Bytes(block), {}, 0,
                                                {}));
  // Two entries show that the refused message reached the handler too, so the false was its
  // answer.
  EXPECT_EQ(listener.block_sizes, (std::vector<uint32_t>{4096, 4096}));

  // A kind this listener does not handle is refused by the base handler.
  NodeMessage welcome =
      NodeMessage::Build(*FindNodeMessageKind(id::kBrokerWelcome));
  welcome.Write<uint32_t>(48, kNoDriverObject);
  EXPECT_FALSE(listener.ReceiveTransportMessage(&driver, Bytes(welcome), {},
                                                0, {}));

  // Unassigned ids are ignored; their handles are closed.
  std::atomic<int> closes{0};
  const IpczDriverHandle handle = test::TestDriver::NewObject(closes);
  // A bare header passes because id 50 has no table that would ask for a record.
  std::vector<uint8_t> unassigned(24, 0);
  unassigned[0] = 24;
  unassigned[2] = 50;
  EXPECT_TRUE(listener.ReceiveTransportMessage(&driver, unassigned,
                                               {&handle, 1}, 0, {}));
  EXPECT_EQ(closes, 1);

  // A damaged message never reaches its handler.
  std::vector<uint8_t> damaged = Bytes(block);
  damaged[24] = 20;  // record size not a multiple of 8
  listener.handled = 0;
  EXPECT_FALSE(listener.ReceiveTransportMessage(&driver, damaged, {}, 0, {}));
  EXPECT_FALSE(listener.ReceiveTransportMessage(
      &driver, std::span(damaged).first(23), {}, 0, {}));
  EXPECT_EQ(listener.handled, 0);

  // The envelope lives with the message and is closed with it.
  std::atomic<int> envelope_closes{0};
  listener.answer = true;
  EXPECT_TRUE(listener.ReceiveTransportMessage(
      &driver, Bytes(block), {}, 0,
      OwnedDriverHandle(&driver,
                        test::TestDriver::NewObject(envelope_closes))));
  // The message is local to ReceiveTransportMessage, so its envelope is already closed when the
  // call returns.
  EXPECT_EQ(envelope_closes, 1);
}

}  // namespace
}  // namespace ipcz
