// A node link between two nodes of this process over real transports
// (named pipes on the I/O thread) with the process's driver; the worker's
// end may be left a bare transport, to send what a test builds.
#ifndef MOJO_CORE_TEST_NODE_LINK_TEST_H_
#define MOJO_CORE_TEST_NODE_LINK_TEST_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/router.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/node_link_child.h"
#include "mojo/core/test/process_counters.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {

using ipcz::IpczDriverHandle;
using ipcz::LinkSide;
using ipcz::LinkTransport;
using ipcz::MakeRef;
using ipcz::NodeLink;
using ipcz::NodeLinkMemory;
using ipcz::NodeMessage;
using ipcz::NodeName;
using ipcz::Ref;
using ipcz::Router;
namespace id = ipcz::node_message_id;
using test::CommittedMemory;
using test::CountOpenHandles;

// Polls until `done`; the events come from the I/O thread.
inline void WaitUntil(const std::function<bool()>& done) {
  // There is no time limit, so a condition that never comes true hangs the test. `done` runs on
  // the calling thread and must do its own locking for state that the I/O thread changes.
  while (!done())
    base::PlatformThread::Sleep(base::Milliseconds(1));
}

// The returned handle carries the reference that `transport` held, so someone has to adopt it, as
// `OwnedDriverHandle` does in `ConnectPair`. The cast to `DriverObject*` comes first because the
// handle must hold the address of that base.
inline IpczDriverHandle DriverHandleOf(ipcz::Ref<Transport> transport) {
  return reinterpret_cast<IpczDriverHandle>(
      static_cast<DriverObject*>(transport.release()));
}

// The lookup's result is dereferenced unchecked, so `kind` must be one that the table knows.
inline NodeMessage Build(uint8_t kind) {
  return NodeMessage::Build(*ipcz::FindNodeMessageKind(kind));
}

// The far end of a link as a bare transport: it sends what a test builds
// and keeps what arrives.
class RawPeer : public ipcz::NodeMessageListener {
 public:
  bool ReceiveTransportMessage(ipcz::IpczDriver* driver,
                               std::span<const uint8_t> bytes,
                               std::span<const IpczDriverHandle> handles,
                               IpczDriverHandle transport,
                               ipcz::OwnedDriverHandle envelope) override {
    auto message = std::make_unique<NodeMessage>();
    // The kind is read from byte 2, so the length is tested first; a frame shorter than 24 bytes
    // is parsed with a null kind.
    const bool valid = message->DeserializeFromTransport(
        driver, bytes, handles, transport,
        bytes.size() >= 24 ? ipcz::FindNodeMessageKind(bytes[2]) : nullptr);
    base::AutoLock lock(lock_);
    // A frame that does not parse is dropped, yet the answer is true all the same, so a bad frame
    // is not reported to the transport as a failure.
    if (valid)
      messages_.push_back(std::move(message));
    return true;
  }
  void ReceiveTransportError() override {
    base::AutoLock lock(lock_);
    ++errors_;
  }
  // Takes the oldest message of this kind and leaves the others queued for later calls: with kinds
  // 5, 7, 5 queued, waiting for 7 leaves both 5s in order. It waits without a time limit.
  std::unique_ptr<NodeMessage> WaitForMessage(uint8_t kind) {
    for (;;) {
      {
        // The inner scope frees the lock before the sleep; otherwise the I/O thread could hardly
        // ever add the message waited for.
        base::AutoLock lock(lock_);
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
          if ((*it)->id() == kind) {
            // The message is moved out first, since `erase` destroys the element.
            std::unique_ptr<NodeMessage> message = std::move(*it);
            messages_.erase(it);
            return message;
          }
        }
      }
      base::PlatformThread::Sleep(base::Milliseconds(1));
    }
  }

 private:
  // Guards the two fields below, which the I/O thread changes while the test's thread looks for
  // messages.
  base::Lock lock_;
  std::vector<std::unique_ptr<NodeMessage>> messages_;
  int errors_ = 0;
};

// Holds a broker node and a worker node that know nothing of each other until `Connect` links
// them. After a plain `Connect` a test binds routes with `BindRoute` and passes parcels with
// `PutText` and `WaitForText`. After a raw one there is no worker link: the test sends through
// `SendRaw`, reads from `raw_peer_` and watches `BrokerLinkFailed`.
class NodeLinkTest : public testing::Test {
 protected:
  NodeLinkTest() : io_("ipc!") {
    // With the cipher off, the bytes that a test builds are the bytes that the other end reads.
    SetFrameCipherOnForTesting(false);
    // The transports use overlapped pipe I/O, whose completions need a message pump of the I/O
    // type.
    EXPECT_TRUE(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    // The runner has to be in place before `Connect` activates the first transport.
    SetIoTaskRunner(io_.task_runner());
    broker_name_ = broker_->GetAssignedName();
    // The broker makes up the worker's name, as it also does for a child process in
    // `StartNodeLinkChild`.
    worker_name_ = broker_->MakeRandomName();
  }
  ~NodeLinkTest() override {
    // Closing the nodes does not reach the raw transport, which belongs to no node link, so it is
    // deactivated by hand.
    broker_->Close();
    worker_->Close();
    if (raw_transport_)
      raw_transport_->Deactivate();
    // Deactivation notices come from the I/O thread; stopping it runs them.
    io_.Stop();
    // The runner is withdrawn only after the thread has stopped, so the last notices still find
    // it.
    SetIoTaskRunner(std::nullopt);
    SetFrameCipherOnForTesting(std::nullopt);
  }

  // For a raw worker `worker_memory` and `worker_link` stay null, and `worker_transport` is handed
  // back inactive and without a listener.
  struct LinkPair {
    Ref<NodeLinkMemory> broker_memory;
    Ref<NodeLink> broker_link;
    Ref<NodeLinkMemory> worker_memory;
    Ref<NodeLink> worker_link;
    Ref<LinkTransport> worker_transport;
  };

  // Both ends of a link between the broker and `worker` over one shared
  // primary buffer; the worker's end is left a bare transport when `raw`.
  LinkPair ConnectPair(const Ref<ipcz::Node>& worker,
                       const NodeName& worker_name,
                       bool raw) {
    LinkPair pair;
    // Both ends in this process, so handles travel by value.
    PlatformChannel pipe_pair = CreateChannel();
    base::win::ScopedHandle broker_pipe =
        pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
    base::win::ScopedHandle worker_pipe =
        pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
    // The remote process of both transports is this one, since each end has its peer here.
    ipcz::Ref<Transport> broker_end = Transport::Create(
        NodeType::kBroker, NodeType::kNonBroker, std::move(broker_pipe),
        base::Process::Current(), false);
    ipcz::Ref<Transport> worker_end = Transport::Create(
        NodeType::kNonBroker, NodeType::kBroker, std::move(worker_pipe),
        base::Process::Current(), false);
    NodeLinkMemory::PrimaryBuffer primary =
        NodeLinkMemory::AllocateMemory(driver_);
    EXPECT_TRUE(primary.mapping.is_valid());
    // The worker maps a clone of the same memory, so the two `NodeLinkMemory` objects share their
    // link states through separate mappings.
    ipcz::DriverMapping worker_mapping = primary.memory.Clone().Map();
    pair.broker_memory = NodeLinkMemory::Create(broker_, LinkSide::kA, 0,
                                                std::move(primary.mapping));
    // Both links are made inactive and registered with their nodes before either starts to read,
    // so no message can arrive over a link that its node does not know yet.
    pair.broker_link =
        NodeLink::Create(broker_, LinkSide::kA, broker_name_, worker_name,
                         ipcz::NodeType::kNonBroker, 0, 0,
                         MakeRef<LinkTransport>(ipcz::OwnedDriverHandle(
                             driver_, DriverHandleOf(std::move(broker_end)))),
                         pair.broker_memory, /*activate=*/false);
    EXPECT_TRUE(
        broker_->RegisterConnection(worker_name, {pair.broker_link, {}}));
    pair.worker_transport = MakeRef<LinkTransport>(ipcz::OwnedDriverHandle(
        driver_, DriverHandleOf(std::move(worker_end))));
    if (!raw) {
      pair.worker_memory = NodeLinkMemory::Create(worker, LinkSide::kB, 0,
                                                  std::move(worker_mapping));
      pair.worker_link =
          NodeLink::Create(worker, LinkSide::kB, worker_name, broker_name_,
                           ipcz::NodeType::kBroker, 0, 0, pair.worker_transport,
                           pair.worker_memory, /*activate=*/false);
      EXPECT_TRUE(worker->RegisterConnection(
          broker_name_, {pair.worker_link, pair.worker_link}));
      pair.worker_link->Activate();
    }
    pair.broker_link->Activate();
    return pair;
  }

  void Connect(bool raw_worker = false) {
    LinkPair pair = ConnectPair(worker_, worker_name_, raw_worker);
    broker_memory_ = pair.broker_memory;
    broker_link_ = pair.broker_link;
    worker_memory_ = pair.worker_memory;
    worker_link_ = pair.worker_link;
    if (raw_worker) {
      raw_peer_ = MakeRef<RawPeer>();
      raw_transport_ = pair.worker_transport;
      // The listener must be set before activation, or the first frames would have nowhere to go.
      // `Share` adds a reference, so `raw_peer_` stays usable by the test.
      raw_transport_->set_listener(
          Ref<ipcz::NodeMessageListener>::Share(raw_peer_.get()));
      ASSERT_EQ(raw_transport_->Activate(), ipcz::IPCZ_RESULT_OK);
    }
  }

  // A route over a link between two routers of this process.
  static std::pair<Ref<Router>, Ref<Router>> BindRouteOn(NodeLink& a_link,
                                                         NodeLink& b_link,
                                                         uint64_t sublink) {
    // Both ends take the same sublink and the initial link state with that same index, while each
    // side comes from its own link. For sublink 3 both routers meet in state 3, so `sublink` must
    // be a number for which the link memory has an initial state.
    auto a = MakeRef<Router>();
    auto b = MakeRef<Router>();
    a->AttachOutwardLink(a_link.BindSublink(
        sublink, a_link.memory()->GetInitialRouterLinkState(sublink),
        ipcz::LinkType::kCentral, a_link.link_side(), a));
    b->AttachOutwardLink(b_link.BindSublink(
        sublink, b_link.memory()->GetInitialRouterLinkState(sublink),
        ipcz::LinkType::kCentral, b_link.link_side(), b));
    return {a, b};
  }

  // A route between a router on each side over sublink `sublink`.
  std::pair<Ref<Router>, Ref<Router>> BindRoute(uint64_t sublink) {
    // Needs a `Connect` that was not raw, since both links are dereferenced.
    return BindRouteOn(*broker_link_, *worker_link_, sublink);
  }

  static std::string WaitForText(Router& router) {
    for (;;) {
      // The text has to fit in these 256 bytes; a result other than OK or "unavailable" ends the
      // wait.
      char data[256];
      size_t num_bytes = sizeof(data);
      const ipcz::IpczResult result =
          router.Get(0, data, &num_bytes, nullptr, nullptr, nullptr);
      if (result == ipcz::IPCZ_RESULT_OK)
        return std::string(data, num_bytes);
      // "Unavailable" means that nothing has come yet, so the loop goes on. Any other result, such
      // as a closed peer, fails the test and returns an empty text instead of polling forever.
      EXPECT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
      if (result != ipcz::IPCZ_RESULT_UNAVAILABLE)
        return {};
      base::PlatformThread::Sleep(base::Milliseconds(1));
    }
  }
  static void PutText(Router& router, std::string_view text) {
    ASSERT_EQ(
        router.Put({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                   {}),
        ipcz::IPCZ_RESULT_OK);
  }

  // What the raw worker sends reaches the broker's link as it is.
  void SendRaw(std::span<const uint8_t> bytes) {
    // This goes straight to the driver with no handles, past the link transport, so even bytes
    // that are not a proper message can be sent.
    ASSERT_EQ(
        driver_->Transmit(raw_transport_->driver_transport(), bytes.data(),
                          bytes.size(), nullptr, 0, 0, nullptr),
        ipcz::IPCZ_RESULT_OK);
  }
  void SendRaw(NodeMessage& message) {
    // This overload takes a whole message through the link transport, which can also carry
    // attached driver objects.
    ASSERT_EQ(raw_transport_->Transmit(message), ipcz::IPCZ_RESULT_OK);
  }
  // The broker forgets a link that has failed. The answer means failure only after `Connect`,
  // because before it the broker does not know the worker either. The link goes on the I/O thread,
  // so tests should wait for this with `WaitUntil`.
  bool BrokerLinkFailed() { return !broker_->FindLink(worker_name_); }

  base::Thread io_;
  // Members are initialised in the order of declaration, so `driver_` has to stay above the two
  // nodes that are built with it.
  ipcz::IpczDriver* const driver_ = GetIpczDriver();
  Ref<ipcz::Node> broker_ =
      MakeRef<ipcz::Node>(ipcz::NodeType::kBroker, driver_, nullptr);
  Ref<ipcz::Node> worker_ =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  NodeName broker_name_;
  NodeName worker_name_;
  Ref<NodeLinkMemory> broker_memory_;
  Ref<NodeLinkMemory> worker_memory_;
  Ref<NodeLink> broker_link_;
  Ref<NodeLink> worker_link_;
  Ref<RawPeer> raw_peer_;
  Ref<LinkTransport> raw_transport_;
};

// The bytes are copied, so a test can alter them and leave the message as it was.
inline std::vector<uint8_t> BytesOf(const NodeMessage& message) {
  return {message.data().begin(), message.data().end()};
}

// A bare worker transport, and a route from the broker's `router_` on
// sublink 0 for what the worker sends.
class RawRouteTest : public NodeLinkTest {
 protected:
  void SetUp() override {
    Connect(/*raw_worker=*/true);
    // The broker's link is already active here, but the worker's end sends only what the test
    // sends later, so no parcel can come before the route is bound.
    router_ = MakeRef<Router>();
    router_->AttachOutwardLink(broker_link_->BindSublink(
        0, broker_memory_->GetInitialRouterLinkState(0),
        ipcz::LinkType::kCentral, LinkSide::kA, router_));
  }
  // Runs before the base class's destructor, so the route closes while the broker and the I/O
  // thread still work.
  void TearDown() override { router_->Close(); }

  // The broker link's verdict on `bytes` as if its transport had read them.
  bool Receive(std::span<const uint8_t> bytes) {
    // The link is called directly on the test's thread, with no pipe between, so the verdict is
    // there at once; false means that the link refused the frame.
    return broker_link_->ReceiveTransportMessage(
        driver_, bytes, {}, broker_link_->transport()->driver_transport(), {});
  }

  Ref<Router> router_;
};

// A broker node whose I/O thread serves node links to child processes
// (node_link_test_child.exe, started by `test::StartNodeLinkChild`).
class NodeLinkChildTest : public testing::Test {
 protected:
  NodeLinkChildTest() : io_("ipc!") {
    EXPECT_TRUE(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    SetIoTaskRunner(io_.task_runner());
  }
  ~NodeLinkChildTest() override {
    // The node closes while the I/O thread still runs, and the runner is withdrawn only after the
    // thread has stopped.
    broker_->Close();
    io_.Stop();
    SetIoTaskRunner(std::nullopt);
  }

  static bool PeerClosed(Router& router) {
    // The size field tells the router which version of the struct it fills. The answer is a
    // snapshot, so to wait for closure a test has to poll it.
    ipcz::PortalStatus status = {sizeof(status)};
    router.QueryStatus(status);
    return (status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED) != 0;
  }

  base::Thread io_;
  ipcz::IpczDriver* const driver_ = GetIpczDriver();
  Ref<ipcz::Node> broker_ =
      MakeRef<ipcz::Node>(ipcz::NodeType::kBroker, driver_, nullptr);
};

}  // namespace mojo::core

#endif  // MOJO_CORE_TEST_NODE_LINK_TEST_H_
