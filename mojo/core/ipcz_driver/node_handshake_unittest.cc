// Node connection handshakes over this driver's real transports: a node of
// this process on one end, and on the other a peer played by the test,
// which reads and writes node messages by hand.
#include <windows.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/node_connector.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/mojo_test_base.h"
#include "mojo/core/test/wait_for_signals.h"
#include "mojo/core/test/wait_until.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {
namespace {

namespace id = ipcz::node_message_id;
using ipcz::NodeMessage;

ipcz::IpczDriverHandle DriverHandleOf(ipcz::Ref<Transport> transport) {
  return reinterpret_cast<ipcz::IpczDriverHandle>(
      static_cast<DriverObject*>(transport.release()));
}

ipcz::IpczDriverHandle PeekDriverHandle(const ipcz::Ref<Transport>& transport) {
  return reinterpret_cast<ipcz::IpczDriverHandle>(
      static_cast<DriverObject*>(transport.get()));
}

// Both ends in this process, so that handles travel by value.
std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>> InProcessPair(
    NodeType a,
    NodeType b) {
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle pipe_a =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle pipe_b =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  return {Transport::Create(a, b, std::move(pipe_a), base::Process::Current(),
                            false),
          Transport::Create(b, a, std::move(pipe_b), base::Process::Current(),
                            false)};
}

// The hand-played node at the far end of one transport.
class FakePeer {
 public:
  explicit FakePeer(ipcz::Ref<Transport> transport)
      : transport_(std::move(transport)) {
    EXPECT_TRUE(transport_->Activate(reinterpret_cast<ipcz::IpczHandle>(this),
                                     &FakePeer::OnActivity));
  }
  ~FakePeer() {
    transport_->Deactivate();
    base::AutoLock lock(lock_);
    // The transport may still call in until it confirms: going on would
    // leave it a freed peer, so a lost confirmation ends the program.
    if (!test::WaitUntil(lock_, changed_, kBound,
                         [&] { return deactivated_; })) {
      ADD_FAILURE() << "the transport did not confirm its deactivation within "
                    << kBound.InSeconds() << " s";
      CHECK(false);
    }
  }

  // The next message, or an empty one once the transport has failed or
  // none came in time.
  NodeMessage Next() {
    base::AutoLock lock(lock_);
    if (!test::WaitUntil(lock_, changed_, kBound,
                         [&] { return !messages_.empty() || failed_; })) {
      ADD_FAILURE() << "no message from the node and no transport failure "
                       "within "
                    << kBound.InSeconds() << " s";
    }
    if (messages_.empty())
      return NodeMessage();
    NodeMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  // Waits until the transport fails (the node gave up on it).
  void WaitForFailure() {
    base::AutoLock lock(lock_);
    if (!test::WaitUntil(lock_, changed_, kBound, [&] { return failed_; })) {
      ADD_FAILURE() << "the transport did not fail within "
                    << kBound.InSeconds() << " s";
    }
  }

  void Send(NodeMessage& message) {
    ASSERT_TRUE(message.SerializeForTransport(PeekDriverHandle(transport_)));
    GetIpczDriver()->Transmit(PeekDriverHandle(transport_),
                              message.data().data(), message.size(),
                              message.transport_handles().data(),
                              message.transport_handles().size(), 0, nullptr);
  }

 private:
  static ipcz::IpczResult OnActivity(ipcz::IpczHandle self_handle,
                                     const void* data,
                                     size_t size,
                                     const ipcz::IpczDriverHandle* handles,
                                     size_t num_handles,
                                     uint32_t flags,
                                     const void*) {
    auto* self = reinterpret_cast<FakePeer*>(self_handle);
    base::AutoLock lock(self->lock_);
    if (flags & 2) {
      self->deactivated_ = true;
    } else if (flags & 1) {
      self->failed_ = true;
    } else {
      const auto* bytes = static_cast<const uint8_t*>(data);
      NodeMessage message;
      const ipcz::NodeMessageKind* kind =
          size >= ipcz::kNodeMessageHeaderSize
              ? ipcz::FindNodeMessageKind(bytes[2])
              : nullptr;
      if (!message.DeserializeFromTransport(
              GetIpczDriver(), {bytes, size}, {handles, num_handles},
              PeekDriverHandle(self->transport_), kind)) {
        return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
      }
      self->messages_.push_back(std::move(message));
    }
    self->changed_.Signal();
    return ipcz::IPCZ_RESULT_OK;
  }

  const ipcz::Ref<Transport> transport_;
  base::Lock lock_;
  static constexpr base::TimeDelta kBound = base::Seconds(30);
  base::WaitableEvent changed_;
  std::deque<NodeMessage> messages_;
  bool failed_ = false;
  bool deactivated_ = false;
};

NodeMessage Build(uint8_t message_id) {
  return NodeMessage::Build(*ipcz::FindNodeMessageKind(message_id));
}

// This process's driver, except that one transport activation, once armed,
// returns only after the activated transport has transmitted something (or
// after a bound): the activating thread is held back as a busy machine may
// hold it, while the I/O thread already handles what the transport reads.
class SlowActivationDriver : public ipcz::IpczDriver {
 public:
  // Never destroyed: nodes made on it may outlive a case.
  static SlowActivationDriver& Get() {
    static SlowActivationDriver* const driver = new SlowActivationDriver();
    return *driver;
  }

  void ArmForNextActivation() {
    base::AutoLock lock(lock_);
    armed_ = true;
  }

  ipcz::IpczResult ActivateTransport(ipcz::IpczDriverHandle transport,
                                     ipcz::IpczHandle ipcz_transport,
                                     ipcz::IpczTransportActivityHandler handler,
                                     uint32_t flags,
                                     const void* options) override {
    bool hold = false;
    {
      base::AutoLock lock(lock_);
      hold = std::exchange(armed_, false);
      if (hold) {
        // Watched from the start: the I/O thread may transmit even before
        // the activation returns.
        watched_ = transport;
        transmitted_.Reset();
      }
    }
    const ipcz::IpczResult result = real_.ActivateTransport(
        transport, ipcz_transport, handler, flags, options);
    if (!hold)
      return result;
    transmitted_.TimedWait(base::Seconds(5), FROM_HERE);
    base::AutoLock lock(lock_);
    watched_ = ipcz::IPCZ_INVALID_DRIVER_HANDLE;
    return result;
  }
  ipcz::IpczResult Transmit(ipcz::IpczDriverHandle transport,
                            const void* data,
                            size_t num_bytes,
                            const ipcz::IpczDriverHandle* handles,
                            size_t num_handles,
                            uint32_t flags,
                            const void* options) override {
    const ipcz::IpczResult result = real_.Transmit(
        transport, data, num_bytes, handles, num_handles, flags, options);
    base::AutoLock lock(lock_);
    if (transport == watched_)
      transmitted_.Signal();
    return result;
  }

  ipcz::IpczResult Close(ipcz::IpczDriverHandle handle,
                         uint32_t flags,
                         const void* options) override {
    return real_.Close(handle, flags, options);
  }
  ipcz::IpczResult Serialize(ipcz::IpczDriverHandle handle,
                             ipcz::IpczDriverHandle transport,
                             uint32_t flags,
                             const void* options,
                             void* data,
                             size_t* num_bytes,
                             ipcz::IpczDriverHandle* handles,
                             size_t* num_handles) override {
    return real_.Serialize(handle, transport, flags, options, data, num_bytes,
                           handles, num_handles);
  }
  ipcz::IpczResult Deserialize(const void* data,
                               size_t num_bytes,
                               const ipcz::IpczDriverHandle* handles,
                               size_t num_handles,
                               ipcz::IpczDriverHandle transport,
                               uint32_t flags,
                               const void* options,
                               ipcz::IpczDriverHandle* handle) override {
    return real_.Deserialize(data, num_bytes, handles, num_handles, transport,
                             flags, options, handle);
  }
  ipcz::IpczResult CreateTransports(
      ipcz::IpczDriverHandle transport0,
      ipcz::IpczDriverHandle transport1,
      uint32_t flags,
      const void* options,
      ipcz::IpczDriverHandle* new_transport0,
      ipcz::IpczDriverHandle* new_transport1) override {
    return real_.CreateTransports(transport0, transport1, flags, options,
                                  new_transport0, new_transport1);
  }
  ipcz::IpczResult DeactivateTransport(ipcz::IpczDriverHandle transport,
                                       uint32_t flags,
                                       const void* options) override {
    return real_.DeactivateTransport(transport, flags, options);
  }
  ipcz::IpczResult ReportBadActivity(ipcz::IpczDriverHandle transport,
                                     uintptr_t context,
                                     uint32_t flags,
                                     const void* options) override {
    return real_.ReportBadActivity(transport, context, flags, options);
  }
  ipcz::IpczResult AllocateSharedMemory(
      size_t num_bytes,
      uint32_t flags,
      const void* options,
      ipcz::IpczDriverHandle* handle) override {
    return real_.AllocateSharedMemory(num_bytes, flags, options, handle);
  }
  ipcz::IpczResult GetSharedMemoryInfo(ipcz::IpczDriverHandle handle,
                                       uint32_t flags,
                                       const void* options,
                                       void* info) override {
    return real_.GetSharedMemoryInfo(handle, flags, options, info);
  }
  ipcz::IpczResult DuplicateSharedMemory(
      ipcz::IpczDriverHandle handle,
      uint32_t flags,
      const void* options,
      ipcz::IpczDriverHandle* new_handle) override {
    return real_.DuplicateSharedMemory(handle, flags, options, new_handle);
  }
  ipcz::IpczResult MapSharedMemory(ipcz::IpczDriverHandle handle,
                                   uint32_t flags,
                                   const void* options,
                                   volatile void** address,
                                   ipcz::IpczDriverHandle* mapping) override {
    return real_.MapSharedMemory(handle, flags, options, address, mapping);
  }
  ipcz::IpczResult SetTransportFrameKey(ipcz::IpczDriverHandle transport,
                                        const void* key,
                                        size_t key_size) override {
    return real_.SetTransportFrameKey(transport, key, key_size);
  }
  ipcz::IpczResult GenerateRandomBytes(size_t num_bytes,
                                       uint32_t flags,
                                       const void* options,
                                       void* buffer) override {
    return real_.GenerateRandomBytes(num_bytes, flags, options, buffer);
  }

 private:
  SlowActivationDriver() : real_(*GetIpczDriver()) {}

  ipcz::IpczDriver& real_;
  base::Lock lock_;
  bool armed_ = false;
  ipcz::IpczDriverHandle watched_ = ipcz::IPCZ_INVALID_DRIVER_HANDLE;
  base::WaitableEvent transmitted_;
};

class NodeHandshakeTest : public test::MojoTestBase {
 protected:
  NodeHandshakeTest() : io_("ipc!") {
    SetFrameCipherOnForTesting(false);
    EXPECT_TRUE(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    SetIoTaskRunner(io_.task_runner());
  }
  ~NodeHandshakeTest() override {
    for (ipcz::IpczHandle node : nodes_)
      Ipcz().Close(node, 0, nullptr);
    SetIoTaskRunner(std::nullopt);
    io_.Stop();
    SetFrameCipherOnForTesting(std::nullopt);
  }

  ipcz::IpczHandle NewNode(bool broker,
                           ipcz::IpczDriver* driver = GetIpczDriver()) {
    ipcz::IpczHandle node = 0;
    EXPECT_EQ(
        Ipcz().CreateNode(driver, broker ? ipcz::IPCZ_CREATE_NODE_AS_BROKER : 0,
                          nullptr, &node),
        ipcz::IPCZ_RESULT_OK);
    nodes_.push_back(node);
    return node;
  }

  // Connects `node` (of type `own`) to a fake peer of type `peer`.
  std::unique_ptr<FakePeer> Connect(ipcz::IpczHandle node,
                                    NodeType own,
                                    NodeType peer,
                                    uint32_t flags,
                                    std::span<ipcz::IpczHandle> portals) {
    auto [ours, theirs] = InProcessPair(own, peer);
    auto fake = std::make_unique<FakePeer>(std::move(theirs));
    EXPECT_EQ(Ipcz().ConnectNode(node, DriverHandleOf(std::move(ours)),
                                 portals.size(), flags, nullptr,
                                 portals.data()),
              ipcz::IPCZ_RESULT_OK);
    return fake;
  }

  // Said where a wait for READABLE ended but nothing could be read: the
  // wait ends too when the signal can no longer come.
  std::string WhyNothingToRead(ipcz::IpczHandle portal) {
    const SignalsState state = Signals(portal);
    if (state.satisfiable_signals & MOJO_SIGNAL_READABLE)
      return "the portal is readable or may still become so";
    return (state.satisfied_signals & MOJO_SIGNAL_PEER_CLOSED)
               ? "the wait ended with READABLE unsatisfiable: the peer is "
                 "closed and nothing came"
               : "the wait ended with READABLE unsatisfiable";
  }

  base::Thread io_;
  std::vector<ipcz::IpczHandle> nodes_;
};

// A welcome as a broker would send it, with `buffer` as the primary buffer.
NodeMessage Welcome(ipcz::DriverSharedMemory buffer, uint32_t portals) {
  NodeMessage welcome = Build(id::kBrokerWelcome);
  welcome.Write(8, ipcz::NodeName{1, 2});
  welcome.Write(24, ipcz::NodeName{3, 4});
  welcome.Write(44, portals);
  welcome.Write(48, welcome.AppendDriverObject(buffer.TakeMemory()));
  return welcome;
}

TEST_F(NodeHandshakeTest, BadFlagsAreRefusedAndTheTransportReleased) {
  const ipcz::IpczHandle broker = NewNode(true);
  const ipcz::IpczHandle non_broker = NewNode(false);
  const struct {
    ipcz::IpczHandle node;
    uint32_t flags;
  } cases[] = {{broker, 2}, {broker, 4}, {broker, 6},    {non_broker, 0},
               {non_broker, 3}, {non_broker, 5}, {non_broker, 6},
               {non_broker, 7}, {non_broker, 8}};
  for (const auto& c : cases) {
    auto [ours, theirs] =
        InProcessPair(NodeType::kNonBroker, NodeType::kBroker);
    FakePeer peer(std::move(theirs));
    ipcz::IpczHandle portal = 0;
    EXPECT_EQ(Ipcz().ConnectNode(c.node, DriverHandleOf(std::move(ours)), 1,
                                 c.flags, nullptr, &portal),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT)
        << c.flags;
    // ipcz closed our end: the peer sees the pipe end.
    peer.WaitForFailure();
  }
}

TEST_F(NodeHandshakeTest, NonBrokerSaysHelloAndRefusesBadWelcomes) {
  struct Case {
    const char* what;
    NodeMessage (*make)();
  };
  const Case cases[] = {
      {"primary buffer below its layout",
       [] {
         return Welcome(ipcz::DriverSharedMemory::Allocate(GetIpczDriver(),
                                                           65536),
                        1);
       }},
      {"no primary buffer",
       [] { return Welcome(ipcz::DriverSharedMemory(), 1); }},
      {"a non-broker's hello", [] { return Build(id::kNonBrokerHello); }},
      {"an introduction of side 2",
       [] {
         NodeMessage m = Build(id::kIntroduction);
         m.Write<uint8_t>(24, 2);
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ipcz::IpczHandle node = NewNode(false);
    ipcz::IpczHandle portal = 0;
    std::unique_ptr<FakePeer> broker = Connect(
        node, NodeType::kNonBroker, NodeType::kBroker, 1, {&portal, 1});
    NodeMessage hello = broker->Next();
    ASSERT_EQ(hello.id(), id::kNonBrokerHello);
    EXPECT_EQ(hello.Read<uint32_t>(8), 0u);   // protocol version
    EXPECT_EQ(hello.Read<uint32_t>(12), 1u);  // initial portals
    NodeMessage bad = c.make();
    broker->Send(bad);
    // The handshake fails: the portal's peer is closed and the node drops
    // the transport.
    EXPECT_TRUE(test::WaitForSignals(t_, portal, MOJO_SIGNAL_PEER_CLOSED));
    broker->WaitForFailure();
    Ipcz().Close(portal, 0, nullptr);
  }
}

TEST_F(NodeHandshakeTest, WelcomeLinksThePortalsPairwise) {
  const ipcz::IpczHandle node = NewNode(false);
  ipcz::IpczHandle portals[3] = {};
  std::unique_ptr<FakePeer> broker = Connect(
      node, NodeType::kNonBroker, NodeType::kBroker, 1, portals);
  ASSERT_EQ(broker->Next().id(), id::kNonBrokerHello);
  // A version-0 welcome (no features) for one portal.
  NodeMessage welcome = Welcome(
      std::move(ipcz::NodeLinkMemory::AllocateMemory(GetIpczDriver()).memory),
      1);
  broker->Send(welcome);
  // Portals 1 and 2 have no partner; portal 0 reaches the broker over
  // sublink 0.
  EXPECT_TRUE(test::WaitForSignals(t_, portals[1], MOJO_SIGNAL_PEER_CLOSED));
  EXPECT_TRUE(test::WaitForSignals(t_, portals[2], MOJO_SIGNAL_PEER_CLOSED));
  ASSERT_EQ(WriteText(portals[0], "over the link"), MOJO_RESULT_OK);
  NodeMessage parcel = broker->Next();
  ASSERT_EQ(parcel.id(), id::kParcelTransfer);
  EXPECT_EQ(parcel.Read<uint64_t>(8), 0u);  // sublink
  EXPECT_FALSE(Signals(portals[0]).satisfied_signals & MOJO_SIGNAL_PEER_CLOSED);
  for (ipcz::IpczHandle portal : portals)
    Ipcz().Close(portal, 0, nullptr);
}

// A welcome already waiting when the node connects may be handled on the
// I/O thread before the node's hello is built; the hello still offers all
// of the node's portals. Repeated: which comes first is up to the threads.
TEST_F(NodeHandshakeTest, HelloOffersThePortalsAfterAnEarlyWelcome) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const ipcz::IpczHandle node = NewNode(false);
    auto [ours, theirs] = InProcessPair(NodeType::kNonBroker, NodeType::kBroker);
    FakePeer broker(std::move(theirs));
    NodeMessage welcome = Welcome(
        std::move(ipcz::NodeLinkMemory::AllocateMemory(GetIpczDriver()).memory),
        2);
    broker.Send(welcome);
    ipcz::IpczHandle portals[2] = {};
    ASSERT_EQ(Ipcz().ConnectNode(node, DriverHandleOf(std::move(ours)), 2, 1,
                                 nullptr, portals),
              ipcz::IPCZ_RESULT_OK);
    NodeMessage hello = broker.Next();
    ASSERT_EQ(hello.id(), id::kNonBrokerHello);
    EXPECT_EQ(hello.Read<uint32_t>(12), 2u);  // initial portals
    for (ipcz::IpczHandle portal : portals)
      Ipcz().Close(portal, 0, nullptr);
  }
}

// Damaged welcomes each get a verdict: the link is made (the portal's
// parcel reaches the broker) or the handshake fails (the transport is
// dropped); none crashes or hangs the node.
TEST_F(NodeHandshakeTest, DamagedWelcomesEachGetAVerdict) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  int linked = 0, failed = 0;
  for (int round = 0; round < 200; ++round) {
    const ipcz::IpczHandle node = NewNode(false);
    ipcz::IpczHandle portal = 0;
    std::unique_ptr<FakePeer> broker = Connect(
        node, NodeType::kNonBroker, NodeType::kBroker, 1, {&portal, 1});
    ASSERT_EQ(broker->Next().id(), id::kNonBrokerHello);
    NodeMessage welcome = Welcome(
        std::move(
            ipcz::NodeLinkMemory::AllocateMemory(GetIpczDriver()).memory),
        1 + next() % 3);
    welcome.Write(56, welcome.WriteFeatureMask(next() % 2));
    // Damage the record past its header, but not the portal count: a count
    // of 0 would link the nodes with no portal to show it.
    uint8_t* record = const_cast<uint8_t*>(welcome.data().data()) +
                      ipcz::kNodeMessageHeaderSize;
    for (int flips = 1 + next() % 3; flips > 0; --flips) {
      uint32_t at = 8 + next() % (welcome.record_size() - 12);
      at += at >= 44 ? 4 : 0;
      record[at] ^= static_cast<uint8_t>(1 + next() % 255);
    }
    broker->Send(welcome);
    WriteText(portal, "probe");
    NodeMessage verdict = broker->Next();
    if (verdict.size() == 0) {
      ++failed;
    } else {
      EXPECT_EQ(verdict.id(), id::kParcelTransfer);
      ++linked;
    }
    Ipcz().Close(portal, 0, nullptr);
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(linked, 0);
}

// Real nodes on both ends: one portal each, joined once both handshakes
// are done.
struct Joined {
  ipcz::IpczHandle a = 0;
  ipcz::IpczHandle b = 0;
};

Joined Join(ipcz::IpczHandle node_a,
            NodeType type_a,
            uint32_t flags_a,
            ipcz::IpczHandle node_b,
            NodeType type_b,
            uint32_t flags_b) {
  auto [end_a, end_b] = InProcessPair(type_a, type_b);
  Joined joined;
  EXPECT_EQ(Ipcz().ConnectNode(node_a, DriverHandleOf(std::move(end_a)), 1,
                               flags_a, nullptr, &joined.a),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(Ipcz().ConnectNode(node_b, DriverHandleOf(std::move(end_b)), 1,
                               flags_b, nullptr, &joined.b),
            ipcz::IPCZ_RESULT_OK);
  return joined;
}

TEST_F(NodeHandshakeTest, PeerBrokersLinkTheirPortals) {
  const ipcz::IpczHandle first = NewNode(true);
  const ipcz::IpczHandle second = NewNode(true);
  Joined joined = Join(first, NodeType::kBroker, ipcz::kConnectToBroker,
                       second, NodeType::kBroker, ipcz::kConnectToBroker);
  ASSERT_EQ(WriteText(joined.a, "to the other broker"), MOJO_RESULT_OK);
  ASSERT_TRUE(test::WaitForSignals(t_, joined.b, MOJO_SIGNAL_READABLE));
  EXPECT_EQ(ReadText(joined.b), "to the other broker");
  ASSERT_EQ(WriteText(joined.b, "and back"), MOJO_RESULT_OK);
  ASSERT_TRUE(test::WaitForSignals(t_, joined.a, MOJO_SIGNAL_READABLE));
  EXPECT_EQ(ReadText(joined.a), "and back");
  Ipcz().Close(joined.a, 0, nullptr);
  Ipcz().Close(joined.b, 0, nullptr);
}

// A worker refers a new node to its broker; the referrer's and the
// referred node's portals are linked directly, and the referred node also
// gets a link to the broker. The referrer asks before it has a broker link,
// so its request goes out as soon as the broker's welcome is handled, on the
// I/O thread: also while the thread that connected it to the broker is held
// back right after activating the transport, before it could say hello.
TEST_F(NodeHandshakeTest, ReferralLinksReferrerAndReferredNode) {
  for (const bool hold_connecting_thread : {false, true}) {
    SCOPED_TRACE(hold_connecting_thread ? "connecting thread held"
                                        : "connecting thread free");
    SlowActivationDriver& driver = SlowActivationDriver::Get();
    const ipcz::IpczHandle broker = NewNode(true);
    const ipcz::IpczHandle referrer = NewNode(false, &driver);
    const ipcz::IpczHandle referred = NewNode(false);
    // The request waits for the broker link.
    Joined referral =
        Join(referrer, NodeType::kNonBroker, ipcz::kConnectShareBroker,
             referred, NodeType::kNonBroker, ipcz::kConnectInheritBroker);
    if (hold_connecting_thread)
      driver.ArmForNextActivation();
    Joined to_broker = Join(broker, NodeType::kBroker, 0, referrer,
                            NodeType::kNonBroker, ipcz::kConnectToBroker);
    ASSERT_EQ(WriteText(referral.a, "referred"), MOJO_RESULT_OK);
    ASSERT_TRUE(test::WaitForSignals(t_, referral.b, MOJO_SIGNAL_READABLE));
    const std::string why_b = WhyNothingToRead(referral.b);
    EXPECT_EQ(ReadText(referral.b), "referred") << why_b;
    ASSERT_EQ(WriteText(referral.b, "thanks"), MOJO_RESULT_OK);
    ASSERT_TRUE(test::WaitForSignals(t_, referral.a, MOJO_SIGNAL_READABLE));
    const std::string why_a = WhyNothingToRead(referral.a);
    EXPECT_EQ(ReadText(referral.a), "thanks") << why_a;
    ASSERT_EQ(WriteText(to_broker.b, "to the broker"), MOJO_RESULT_OK);
    ASSERT_TRUE(test::WaitForSignals(t_, to_broker.a, MOJO_SIGNAL_READABLE));
    const std::string why_broker = WhyNothingToRead(to_broker.a);
    EXPECT_EQ(ReadText(to_broker.a), "to the broker") << why_broker;
    for (ipcz::IpczHandle portal :
         {referral.a, referral.b, to_broker.a, to_broker.b}) {
      Ipcz().Close(portal, 0, nullptr);
    }
  }
}

// A referrer whose referred nodes never speak: past the bound, the oldest
// waiting referral is refused and its transport dropped.
TEST_F(NodeHandshakeTest, ReferralsThatNeverSpeakAreBounded) {
  const ipcz::IpczHandle node = NewNode(true);
  ipcz::IpczHandle portal = 0;
  std::unique_ptr<FakePeer> referrer = Connect(
      node, NodeType::kBroker, NodeType::kNonBroker, 0, {&portal, 1});
  ASSERT_EQ(referrer->Next().id(), id::kBrokerWelcome);
  NodeMessage hello = Build(id::kNonBrokerHello);
  hello.Write<uint32_t>(12, 1);
  referrer->Send(hello);

  constexpr uint64_t kReferrals =
      ipcz::NodeConnector::kMaxPendingReferralsPerLink + 1;
  std::vector<std::unique_ptr<FakePeer>> silent;
  for (uint64_t referral = 0; referral < kReferrals; ++referral) {
    // The referrer's own transport to the node it refers.
    auto [to_broker, at_referred] =
        InProcessPair(NodeType::kNonBroker, NodeType::kNonBroker);
    silent.push_back(std::make_unique<FakePeer>(std::move(at_referred)));
    NodeMessage request = Build(id::kReferralRequest);
    request.Write(8, referral);
    request.Write<uint32_t>(16, 1);
    request.Write(20, request.AppendDriverObject(ipcz::OwnedDriverHandle(
                          GetIpczDriver(), DriverHandleOf(std::move(to_broker)))));
    referrer->Send(request);
  }
  NodeMessage refused = referrer->Next();
  ASSERT_EQ(refused.id(), id::kReferralRefused);
  EXPECT_EQ(refused.Read<uint64_t>(8), 0u);
  silent.front()->WaitForFailure();
  Ipcz().Close(portal, 0, nullptr);
}

}  // namespace
}  // namespace mojo::core
