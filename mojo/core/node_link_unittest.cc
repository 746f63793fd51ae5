// Node links between two nodes of this process, and with a child process:
// parcels and their objects in order, held parcels, memory requests, relays
// of damaged messages, and failure of the link.
#include "ipc_core/node_link.h"

#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/node_link_child.h"
#include "mojo/core/test/node_link_test.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {
namespace {

// The connection is looked up from both ends: the worker finds it as its broker link, the broker
// finds its own end under the worker's name.
TEST_F(NodeLinkTest, RegisteringTheBrokerLinkNamesTheWorker) {
  Connect();
  EXPECT_EQ(worker_->GetAssignedName(), worker_name_);
  EXPECT_EQ(worker_->GetBrokerLink().get(), worker_link_.get());
  EXPECT_EQ(broker_->FindLink(worker_name_).get(), broker_link_.get());
}

TEST_F(NodeLinkTest, ParcelsCrossInOrderBothWays) {
  Connect();
  auto [a, b] = BindRoute(0);
  // Small parcels and ones large enough for a block of shared memory.
  for (int i = 0; i < 50; ++i)
    PutText(*a, std::string(i % 2 ? 200 : 3, 'a' + i % 26) + std::to_string(i));
  // The number at the end makes each text distinct, so a swapped, lost or repeated parcel shows.
  // Without it parcels 0 and 26 would both read "aaa". Odd numbers give 200 letters, even ones 3.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(WaitForText(*b),
              std::string(i % 2 ? 200 : 3, 'a' + i % 26) + std::to_string(i));
  }
  PutText(*b, "back");
  EXPECT_EQ(WaitForText(*a), "back");
  a->Close();
  // The closure reaches the other router some time after Close returns, so the flag is polled. The
  // status struct carries its own size in its first field, which has to be set before the query.
  WaitUntil([&] {
    ipcz::PortalStatus status = {sizeof(status)};
    b->QueryStatus(status);
    return (status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED) != 0;
  });
  b->Close();
}

TEST_F(NodeLinkTest, BoxedSharedMemoryCrossesTheLink) {
  Connect();
  auto [a, b] = BindRoute(1);
  IpczDriverHandle memory = 0;
  ASSERT_EQ(driver_->AllocateSharedMemory(4096, 0, nullptr, &memory),
            ipcz::IPCZ_RESULT_OK);
  {
    // The view is written and closed before the memory is boxed. The bytes belong to the memory
    // object, not to this view, so they are still there for the receiver's own mapping.
    volatile void* address = nullptr;
    IpczDriverHandle mapping = 0;
    ASSERT_EQ(driver_->MapSharedMemory(memory, 0, nullptr, &address, &mapping),
              ipcz::IPCZ_RESULT_OK);
    memcpy(const_cast<void*>(address), "shared", 6);
    driver_->Close(mapping, 0, nullptr);
  }
  auto box = MakeRef<ipcz::ObjectBox>(ipcz::OwnedDriverHandle(driver_, memory));
  const ipcz::IpczHandle handle = ipcz::HandleObject::ToHandle(std::move(box));
  ASSERT_EQ(a->Put({reinterpret_cast<const uint8_t*>("x"), 1}, {&handle, 1}),
            ipcz::IPCZ_RESULT_OK);

  ipcz::IpczHandle received = 0;
  // Get is polled, since the parcel arrives on another thread's time. Only the unavailable result
  // means "not yet"; another error ends the test at once instead of looping forever. Both counts
  // are reset on each round because Get uses them for input and output.
  for (;;) {
    char data[8];
    size_t num_bytes = sizeof(data);
    size_t num_handles = 1;
    const ipcz::IpczResult result =
        b->Get(0, data, &num_bytes, &received, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      EXPECT_EQ(num_handles, 1u);
      break;
    }
    ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    base::PlatformThread::Sleep(base::Milliseconds(1));
  }
  Ref<ipcz::HandleObject> object = ipcz::HandleObject::TakeFromHandle(received);
  ASSERT_EQ(object->type(), ipcz::HandleObjectType::kBox);
  // The driver object is taken out of the box, so from here on arrived owns the memory and the box
  // no longer does.
  ipcz::DriverSharedMemory arrived(
      static_cast<ipcz::ObjectBox*>(object.get())->TakeDriverObject());
  ASSERT_TRUE(arrived.is_valid());
  ipcz::DriverMapping mapping = arrived.Map();
  ASSERT_TRUE(mapping.is_valid());
  EXPECT_EQ(memcmp(mapping.span().data(), "shared", 6), 0);
  a->Close();
  b->Close();
}

// Serializer of a test object whose whole state is its number. A call with room for fewer than 4
// bytes gets the needed sizes and a resource-exhausted result, so the caller can ask first and
// call again with a buffer. With enough room it writes the low 32 bits of the number and reports 4
// bytes and no handles.
ipcz::IpczResult SerializeFourBytes(uint64_t object,
                                    uint32_t,
                                    const void*,
                                    void* data,
                                    size_t* num_bytes,
                                    ipcz::IpczHandle*,
                                    size_t* num_handles) {
  if (*num_bytes < 4) {
    *num_bytes = 4;
    *num_handles = 0;
    return ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED;
  }
  const uint32_t value = static_cast<uint32_t>(object);
  memcpy(data, &value, 4);
  *num_bytes = 4;
  *num_handles = 0;
  return ipcz::IPCZ_RESULT_OK;
}
// The object is a plain number that owns nothing, so there is nothing to release.
void DestroyNothing(uint64_t, uint32_t, const void*) {}

TEST_F(NodeLinkTest, ApplicationObjectsArriveAsSubparcelsInOrder) {
  Connect();
  auto [a, b] = BindRoute(2);
  ipcz::IpczHandle handles[2];
  for (int i = 0; i < 2; ++i) {
    // The objects are numbered 1000 and 1001, so that the value found in each subparcel below
    // tells which of the two it came from and a swap would show.
    handles[i] = ipcz::HandleObject::ToHandle(MakeRef<ipcz::ObjectBox>(
        ipcz::AppObject(1000 + i, &SerializeFourBytes, &DestroyNothing)));
  }
  ASSERT_EQ(a->Put({reinterpret_cast<const uint8_t*>("main"), 4}, handles),
            ipcz::IPCZ_RESULT_OK);
  ipcz::IpczHandle received[2] = {};
  for (;;) {
    char data[8];
    size_t num_bytes = sizeof(data);
    size_t num_handles = 2;
    const ipcz::IpczResult result =
        b->Get(0, data, &num_bytes, received, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      EXPECT_EQ(std::string(data, num_bytes), "main");
      ASSERT_EQ(num_handles, 2u);
      break;
    }
    ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    base::PlatformThread::Sleep(base::Milliseconds(1));
  }
  for (uint32_t i = 0; i < 2; ++i) {
    Ref<ipcz::HandleObject> object =
        ipcz::HandleObject::TakeFromHandle(received[i]);
    auto* box = static_cast<ipcz::ObjectBox*>(object.get());
    // An application object has no meaning outside its process, so it comes out as a subparcel
    // holding the 4 serialized bytes instead of as the object that was put in.
    ASSERT_EQ(box->kind(), ipcz::ObjectBox::Kind::kSubparcel);
    ipcz::Parcel* subparcel = box->subparcel()->parcel();
    ASSERT_TRUE(subparcel);
    uint32_t value = 0;
    ASSERT_EQ(subparcel->data_size(), 4u);
    memcpy(&value, subparcel->data_view().data(), 4);
    EXPECT_EQ(value, 1000 + i);
  }
  a->Close();
  b->Close();
}

TEST_F(NodeLinkTest, ParcelsForANeverBoundSublinkWaitForItsBinding) {
  Connect();
  // Route 0 is bound at both ends and serves only to carry the marker, which shows when the
  // parcels sent earlier for sublink 7 have been handled.
  auto [a, b] = BindRoute(0);
  // Sublink 7 is bound on the broker side only for now.
  auto c = MakeRef<Router>();
  c->AttachOutwardLink(
      broker_link_->BindSublink(7, broker_memory_->GetInitialRouterLinkState(7),
                                ipcz::LinkType::kCentral, LinkSide::kA, c));
  for (int i = 0; i < 5; ++i)
    PutText(*c, "held " + std::to_string(i));
  // The transport keeps order: once this arrives, the others are held.
  PutText(*a, "marker");
  EXPECT_EQ(WaitForText(*b), "marker");

  auto d = MakeRef<Router>();
  d->AttachOutwardLink(
      worker_link_->BindSublink(7, worker_memory_->GetInitialRouterLinkState(7),
                                ipcz::LinkType::kCentral, LinkSide::kB, d));
  // Called after d is attached to the sublink, so that the parcels kept for number 7 have a router
  // to go to. They must come out in the order they were sent.
  worker_link_->ReleaseHeldParcels(7);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(WaitForText(*d), "held " + std::to_string(i));
  for (Router* router : {a.get(), b.get(), c.get(), d.get()})
    router->Close();
}

TEST_F(NodeLinkTest, TooManyHeldParcelsFailTheLink) {
  Connect(/*raw_worker=*/true);
  // One parcel is written by hand and sent again and again. In the record, offset 8 is the
  // sublink, 16 the sequence number, 24 the index in the group and 28 the number of parcels in it.
  // Nobody binds sublink 99, so the parcels can only be held.
  NodeMessage message = Build(id::kParcelTransfer);
  message.Write<uint64_t>(8, 99);
  message.Write<uint32_t>(28, 1);
  // The bound is inclusive, so one parcel more than the limit is sent. Each has its own sequence
  // number, which keeps duplicates from being the reason of the failure.
  for (size_t i = 0; i <= NodeLink::kMaxHeldParcels; ++i) {
    message.Write<uint64_t>(16, i);
    SendRaw(message.data());
  }
  WaitUntil([&] { return BrokerLinkFailed(); });
}

TEST_F(NodeLinkTest, MemoryGrantsAnswerTheOldestRequestOfTheirSize) {
  Connect();
  base::Lock lock;
  std::vector<std::pair<int, uint64_t>> grants;
  for (int i = 0; i < 2; ++i) {
    // The number i is captured by value, as the loop variable is gone when an answer comes. The
    // lock and the vector are captured by reference and outlive the callbacks, because the test
    // waits for both answers before it returns.
    worker_link_->AskForMemory(4096, [&, i](ipcz::DriverSharedMemory memory) {
      base::AutoLock auto_lock(lock);
      grants.emplace_back(i, memory.is_valid() ? memory.size() : 0);
    });
  }
  WaitUntil([&] {
    base::AutoLock auto_lock(lock);
    return grants.size() == 2;
  });
  // Both requests ask for the same size, so the size cannot tell them apart. The order of the
  // entries shows that the first grant went to request 0 and the second to request 1.
  EXPECT_EQ(grants[0], std::make_pair(0, uint64_t{4096}));
  EXPECT_EQ(grants[1], std::make_pair(1, uint64_t{4096}));
}

TEST_F(NodeLinkTest, LosingThePeerFailsRoutesOnceAndShutsTheWorkerDown) {
  Connect();
  auto [a, b] = BindRoute(3);
  // Only the broker's end is taken down. What is checked afterwards is how the worker's end
  // notices the loss by itself: its name, its broker link, the open route and the link's state.
  broker_link_->Deactivate();
  // The broker link goes first, then the shutdown clears the name.
  WaitUntil([&] { return !worker_->GetAssignedName().is_valid(); });
  EXPECT_FALSE(worker_->GetBrokerLink());
  WaitUntil([&] {
    ipcz::PortalStatus status = {sizeof(status)};
    b->QueryStatus(status);
    return (status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED) != 0;
  });
  EXPECT_EQ(worker_link_->activation_state(),
            NodeLink::ActivationState::kDeactivated);
  // A second deactivation and binding after it change nothing.
  worker_link_->Deactivate();
  // A null result is the refusal: a deactivated link takes no new routes, even for a sublink
  // number that was never in use.
  EXPECT_FALSE(worker_link_->BindSublink(9, {}, ipcz::LinkType::kCentral,
                                         LinkSide::kB, MakeRef<Router>()));
  a->Close();
  b->Close();
}

TEST_F(NodeLinkTest, BindingASublinkTwiceIsRefused) {
  Connect();
  auto [a, b] = BindRoute(4);
  // BindRoute has already bound number 4 on this end, so the second binding gets null and the
  // first route keeps its place.
  EXPECT_FALSE(broker_link_->BindSublink(4, {}, ipcz::LinkType::kCentral,
                                         LinkSide::kA, MakeRef<Router>()));
  a->Close();
  b->Close();
}

TEST_F(NodeLinkTest, UnboundRouteMessagesAreAcceptedAndIgnored) {
  Connect(/*raw_worker=*/true);
  auto a = MakeRef<Router>();
  // Only the broker's end has a router here. The worker's messages are written by hand and sent
  // over the raw transport, so they can name routes that do not exist.
  a->AttachOutwardLink(
      broker_link_->BindSublink(0, broker_memory_->GetInitialRouterLinkState(0),
                                ipcz::LinkType::kCentral, LinkSide::kA, a));
  NodeMessage closure = Build(id::kRouteClosure);
  closure.Write<uint64_t>(8, 12345);
  SendRaw(closure);
  NodeMessage flush = Build(id::kRouteFlushRequest);
  flush.Write<uint64_t>(8, 12345);
  SendRaw(flush);
  // Then a parcel on the bound route still arrives.
  NodeMessage parcel = Build(id::kParcelTransfer);
  parcel.Write<uint32_t>(28, 1);
  // The array is allocated first, with elements of 1 byte and a length of 2. Its offset then goes
  // into the parcel's data field at 48, and the two bytes are copied to the place that the offset
  // names.
  const uint32_t offset = *parcel.AllocateArray(1, 2);
  parcel.Write<uint32_t>(48, offset);
  memcpy(parcel.MutableArrayData(offset), "ok", 2);
  SendRaw(parcel);
  // The parcel was sent last over an ordered transport, so once it is here the closure and the
  // flush request have been handled too. Only then does the check that the link still stands say
  // something about them.
  EXPECT_EQ(WaitForText(*a), "ok");
  EXPECT_FALSE(BrokerLinkFailed());
  a->Close();
}

// Each damaged message, sent alone on a fresh link, fails that link.
struct BadMessage {
  const char* name;
  // Builds the frame when the case runs, not when the table is initialised.
  std::function<std::vector<uint8_t>()> make;
};

// Starts from a group of one parcel on sublink 0 and hands it to the callback for a single change.
// With little else set, the change is what the link has to object to.
std::vector<uint8_t> ParcelWith(
    const std::function<void(NodeMessage&)>& change) {
  NodeMessage message = Build(id::kParcelTransfer);
  message.Write<uint32_t>(28, 1);
  change(message);
  return BytesOf(message);
}

// Puts an attachment type list, 4 bytes per entry, into the parcel and stores its offset in the
// field at 52. Nothing else is added, so a type that needs an object or a descriptor finds none.
std::vector<uint8_t> HandleTypes(std::vector<uint32_t> types) {
  return ParcelWith([&](NodeMessage& message) {
    const uint32_t offset = *message.AllocateArray(4, types.size());
    message.Write<uint32_t>(52, offset);
    memcpy(message.MutableArrayData(offset), types.data(), types.size() * 4);
  });
}

// Places the parcel's data in a block of buffer 0, given by offset and size, instead of inline.
// The descriptor takes 16 bytes at offset 32: an 8-byte buffer number, then the offset and the
// size.
std::vector<uint8_t> Fragment(uint32_t offset, uint32_t size) {
  return ParcelWith([&](NodeMessage& message) {
    message.Write<ipcz::FragmentDescriptor>(32, {0, offset, size});
  });
}

// Most cases sit right beside a limit, so an off-by-one in a check shows: 23 bytes is one short of
// the 24-byte header, 1025 parcels is one over the largest group, and index 3 in a group of 3 is
// one past the last index, 2.
const BadMessage kBadMessages[] = {
    {"23 bytes", [] { return std::vector<uint8_t>(23); }},
    {"header version 0 size 32",
     [] {
       // The header claims 32 bytes and 8 zero bytes are inserted after the first 24, so the
       // record still starts where the header says it does. The frame is consistent in itself, and
       // only the header size is unusual.
       std::vector<uint8_t> bytes = BytesOf(Build(id::kRouteClosure));
       bytes[0] = 32;
       bytes.insert(bytes.begin() + 24, 8, 0);
       return bytes;
     }},
    {"record size not a multiple of 8",
     [] {
       // Byte 24 is the lowest byte of the record size, the first field after the header. 20 is
       // not a multiple of 8.
       std::vector<uint8_t> bytes = BytesOf(Build(id::kRouteClosure));
       bytes[24] = 20;
       return bytes;
     }},
    {"1025 subparcels",
     [] {
       return ParcelWith([](NodeMessage& m) { m.Write<uint32_t>(28, 1025); });
     }},
    {"index equal to the count",
     [] {
       return ParcelWith([](NodeMessage& m) {
         m.Write<uint32_t>(24, 3);
         m.Write<uint32_t>(28, 3);
       });
     }},
    {"zero parcels",
     [] {
       return ParcelWith([](NodeMessage& m) { m.Write<uint32_t>(28, 0); });
     }},
    {"unknown handle type", [] { return HandleTypes({4}); }},
    {"driver object missing", [] { return HandleTypes({1}); }},
    {"portal without descriptor", [] { return HandleTypes({0}); }},
    {"fragment of 8 bytes", [] { return Fragment(0x8000, 8); }},
    {"fragment offset not a multiple of 8",
     [] { return Fragment(0x8004, 64); }},
    {"fragment outside the buffer", [] { return Fragment(0xffff0000u, 64); }},
    {"introduction side 2",
     [] {
       NodeMessage m = Build(id::kIntroduction);
       m.Write<uint8_t>(24, 2);
       return BytesOf(m);
     }},
    {"introduction from a non-broker",
     [] { return BytesOf(Build(id::kIntroduction)); }},
    {"referral admitted from a non-broker",
     [] { return BytesOf(Build(id::kReferralAdmitted)); }},
    {"handshake kind on a link",
     [] { return BytesOf(Build(id::kNonBrokerHello)); }},
    {"memory request of 0 bytes",
     [] { return BytesOf(Build(id::kMemoryRequest)); }},
    {"memory request over the bound",
     [] {
       NodeMessage m = Build(id::kMemoryRequest);
       // One byte above the largest request that is allowed. The case before this one covers the
       // other end of the range, a request of 0 bytes.
       m.Write<uint32_t>(8, NodeLink::kMaxMemoryRequestSize + 1);
       return BytesOf(m);
     }},
    {"memory grant nobody asked for",
     [] {
       NodeMessage m = Build(id::kMemoryGrant);
       m.Write<uint32_t>(8, 4096);
       m.Write<uint32_t>(12, ipcz::kNoDriverObject);
       return BytesOf(m);
     }},
    {"relayed delivery from a non-broker",
     [] { return BytesOf(Build(id::kRelayedDelivery)); }},
    {"new block buffer without memory",
     [] {
       NodeMessage m = Build(id::kNewBlockBuffer);
       m.Write<uint32_t>(20, ipcz::kNoDriverObject);
       return BytesOf(m);
     }},
};

TEST_F(NodeLinkTest, DamagedMessagesFailTheLink) {
  for (const BadMessage& bad : kBadMessages) {
    SCOPED_TRACE(bad.name);
    // A failed link cannot be used again, so each case connects anew. Otherwise the second case
    // would pass without its message having been looked at.
    Connect(/*raw_worker=*/true);
    SendRaw(bad.make());
    // The node forgets the link, then the link deactivates.
    WaitUntil([&] {
      return BrokerLinkFailed() && broker_link_->activation_state() ==
                                       NodeLink::ActivationState::kDeactivated;
    });
    // The test's own end of the old connection is closed and dropped before the next round makes
    // another.
    raw_transport_->Deactivate();
    raw_transport_ = nullptr;
  }
}

TEST_F(NodeLinkTest, TheBrokerIntroducesTwoWorkers) {
  Connect();
  auto other =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  const NodeName other_name = broker_->MakeRandomName();
  // The second worker gets its own link to the same broker. At this point the two workers are
  // connected to the broker but not to each other.
  LinkPair second = ConnectPair(other, other_name, /*raw=*/false);

  base::Lock lock;
  Ref<NodeLink> introduced;
  int calls = 0;
  // The callback runs when the answer arrives, perhaps on another thread, so the link and the
  // counter are guarded by the lock. Both outlive the callback, as the test waits for it.
  worker_->FindOrRequestLink(other_name, [&](Ref<NodeLink> link) {
    base::AutoLock auto_lock(lock);
    introduced = std::move(link);
    ++calls;
  });
  WaitUntil([&] {
    base::AutoLock auto_lock(lock);
    return calls > 0;
  });
  ASSERT_TRUE(introduced);
  EXPECT_EQ(introduced->remote_node_name(), other_name);
  // The worker that asked gets side A and the one it was introduced to gets side B. The two ends
  // must differ, as each of them binds its routes with its own side.
  EXPECT_EQ(introduced->link_side(), LinkSide::kA);
  // The other worker learns of the link from its own message, which may come later than the
  // callback above, so its end has to be waited for.
  WaitUntil([&] { return static_cast<bool>(other->FindLink(worker_name_)); });
  Ref<NodeLink> back = other->FindLink(worker_name_);
  EXPECT_EQ(back->link_side(), LinkSide::kB);

  auto [a, b] = BindRouteOn(*introduced, *back, 0);
  PutText(*a, "direct");
  EXPECT_EQ(WaitForText(*b), "direct");
  a->Close();
  b->Close();
  // Checked after a parcel has crossed the new link, so a second call of the callback during that
  // time would show as well.
  EXPECT_EQ(calls, 1);
  other->Close();
}

TEST_F(NodeLinkTest, ObjectsTheLinkCannotCarryAreRelayedThroughTheBroker) {
  Connect();
  auto other =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  const NodeName other_name = broker_->MakeRandomName();
  LinkPair second = ConnectPair(other, other_name, /*raw=*/false);

  // Between two workers that know no process of each other, handles cannot
  // travel on their own transport.
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle pipe_a =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle pipe_b =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  NodeLinkMemory::PrimaryBuffer primary =
      NodeLinkMemory::AllocateMemory(driver_);
  // Both ends must work on the same memory. The second view is made from a clone of the memory
  // handle, while the first view, already in the primary buffer, goes to side A further down.
  ipcz::DriverMapping other_mapping = primary.memory.Clone().Map();
  // The link is put together by hand, with an empty process on both transports and without
  // activation. No message is read from the pipe until Activate is called below.
  Ref<NodeLink> direct = NodeLink::Create(
      worker_, LinkSide::kA, worker_name_, other_name,
      ipcz::NodeType::kNonBroker, 0, 0,
      MakeRef<LinkTransport>(ipcz::OwnedDriverHandle(
          driver_, DriverHandleOf(Transport::Create(
                       NodeType::kNonBroker, NodeType::kNonBroker,
                       std::move(pipe_a), base::Process(), false)))),
      NodeLinkMemory::Create(worker_, LinkSide::kA, 0,
                             std::move(primary.mapping)),
      /*activate=*/false);
  Ref<NodeLink> back = NodeLink::Create(
      other, LinkSide::kB, other_name, worker_name_, ipcz::NodeType::kNonBroker,
      0, 0,
      MakeRef<LinkTransport>(ipcz::OwnedDriverHandle(
          driver_, DriverHandleOf(Transport::Create(
                       NodeType::kNonBroker, NodeType::kNonBroker,
                       std::move(pipe_b), base::Process(), false)))),
      NodeLinkMemory::Create(other, LinkSide::kB, 0, std::move(other_mapping)),
      /*activate=*/false);
  // Each node registers its end together with its own link to the broker, which is the way round
  // for messages the direct link cannot carry. This comes before activation, so the first message
  // already finds the link registered.
  ASSERT_TRUE(worker_->RegisterConnection(other_name, {direct, worker_link_}));
  ASSERT_TRUE(
      other->RegisterConnection(worker_name_, {back, second.worker_link}));
  direct->Activate();
  back->Activate();

  auto [a, b] = BindRouteOn(*direct, *back, 0);
  // A memory object needs a handle to travel, which is just what the direct pipe between the two
  // workers cannot bring across.
  auto box = MakeRef<ipcz::ObjectBox>(
      ipcz::DriverSharedMemory::Allocate(driver_, 4096).TakeMemory());
  const ipcz::IpczHandle handle = ipcz::HandleObject::ToHandle(std::move(box));
  ASSERT_EQ(
      a->Put({reinterpret_cast<const uint8_t*>("relayed"), 7}, {&handle, 1}),
      ipcz::IPCZ_RESULT_OK);
  ipcz::IpczHandle received = 0;
  for (;;) {
    char data[16];
    size_t num_bytes = sizeof(data);
    size_t num_handles = 1;
    const ipcz::IpczResult result =
        b->Get(0, data, &num_bytes, &received, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      EXPECT_EQ(std::string(data, num_bytes), "relayed");
      ASSERT_EQ(num_handles, 1u);
      break;
    }
    ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    base::PlatformThread::Sleep(base::Milliseconds(1));
  }
  // The relayed parcel must look like one that came directly: the same text, one attachment, and a
  // driver object that can still be mapped in the receiving node.
  Ref<ipcz::HandleObject> object = ipcz::HandleObject::TakeFromHandle(received);
  auto* arrived = static_cast<ipcz::ObjectBox*>(object.get());
  ASSERT_EQ(arrived->kind(), ipcz::ObjectBox::Kind::kDriverObject);
  EXPECT_TRUE(
      ipcz::DriverSharedMemory(arrived->TakeDriverObject()).Map().is_valid());
  a->Close();
  b->Close();
  other->Close();
}

TEST_F(NodeLinkTest, AnIntroductionToAnUnknownNodeIsRefused) {
  Connect();
  base::Lock lock;
  int calls = 0;
  // Starts as true, so that only a callback with a null link can turn it false. A callback that
  // never ran would be noticed by the wait.
  bool got_link = true;
  // The broker makes this name but no node is ever connected under it, so there is nobody it could
  // introduce.
  worker_->FindOrRequestLink(broker_->MakeRandomName(),
                             [&](Ref<NodeLink> link) {
                               base::AutoLock auto_lock(lock);
                               got_link = static_cast<bool>(link);
                               ++calls;
                             });
  WaitUntil([&] {
    base::AutoLock auto_lock(lock);
    return calls > 0;
  });
  EXPECT_FALSE(got_link);
  EXPECT_EQ(calls, 1);
}

// Parcel pieces a peer sends on sublink 0.
NodeMessage ParcelPiece(uint64_t sequence_number,
                        uint32_t index,
                        uint32_t count,
                        std::string_view data,
                        std::vector<uint32_t> types = {}) {
  // The sublink field at 8 is left at zero, and callers write another number there when they need
  // it. Empty data or an empty type list leaves its offset field unset. In the lists used here,
  // type 2 is a slot that a separate objects message fills, and type 3 is the place of a
  // subparcel.
  NodeMessage message = Build(id::kParcelTransfer);
  message.Write<uint64_t>(16, sequence_number);
  message.Write<uint32_t>(24, index);
  message.Write<uint32_t>(28, count);
  if (!data.empty()) {
    const uint32_t offset = *message.AllocateArray(1, data.size());
    message.Write<uint32_t>(48, offset);
    memcpy(message.MutableArrayData(offset), data.data(), data.size());
  }
  if (!types.empty()) {
    const uint32_t offset = *message.AllocateArray(4, types.size());
    message.Write<uint32_t>(52, offset);
    memcpy(message.MutableArrayData(offset), types.data(), types.size() * 4);
  }
  return message;
}

// Adds the second half of a split parcel to the hand-written messages, and a way to read what the
// router makes of the pieces.
class ParcelReceiptTest : public RawRouteTest {
 protected:
  // Builds the message that brings the driver objects of a split parcel. It is matched with its
  // transfer half by the sequence number. Each object is a new 4096-byte memory, and the fields at
  // 24 and 28 say where the run of objects starts and how long it is.
  NodeMessage Objects(uint64_t sequence_number, int count) {
    NodeMessage message = Build(id::kParcelObjects);
    message.Write<uint64_t>(16, sequence_number);
    std::vector<ipcz::OwnedDriverHandle> objects;
    for (int i = 0; i < count; ++i) {
      objects.push_back(
          ipcz::DriverSharedMemory::Allocate(driver_, 4096).TakeMemory());
    }
    const auto run = message.AppendDriverObjects(objects);
    message.Write<uint32_t>(24, run.first);
    message.Write<uint32_t>(28, run.second);
    return message;
  }

  // The next parcel's data and the handles that came with it.
  std::string WaitForParcel(std::vector<Ref<ipcz::HandleObject>>& objects) {
    // Room for 64 bytes and 4 handles is enough for the parcels in these tests. On an error other
    // than "not yet", the failure is recorded with EXPECT and an empty string returned, since
    // ASSERT cannot be used in a function that returns a value.
    for (;;) {
      char data[64];
      ipcz::IpczHandle handles[4];
      size_t num_bytes = sizeof(data);
      size_t num_handles = 4;
      const ipcz::IpczResult result =
          router_->Get(0, data, &num_bytes, handles, &num_handles, nullptr);
      if (result == ipcz::IPCZ_RESULT_OK) {
        for (size_t i = 0; i < num_handles; ++i)
          objects.push_back(ipcz::HandleObject::TakeFromHandle(handles[i]));
        return std::string(data, num_bytes);
      }
      EXPECT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
      if (result != ipcz::IPCZ_RESULT_UNAVAILABLE)
        return {};
      base::PlatformThread::Sleep(base::Milliseconds(1));
    }
  }
};

TEST_F(ParcelReceiptTest, SubparcelsThatArriveFirstWaitForTheMainParcel) {
  // The pieces are sent back to front, index 2, then 1, then 0. The main parcel comes last, and
  // its two entries of type 3 are the places for the other two.
  NodeMessage first = ParcelPiece(0, 2, 3, "s2");
  SendRaw(first);
  NodeMessage second = ParcelPiece(0, 1, 3, "s1");
  SendRaw(second);
  NodeMessage main = ParcelPiece(0, 0, 3, "main", {3, 3});
  SendRaw(main);
  std::vector<Ref<ipcz::HandleObject>> objects;
  EXPECT_EQ(WaitForParcel(objects), "main");
  ASSERT_EQ(objects.size(), 2u);
  // The places are filled by index, not by arrival: "s1" is in the first place although "s2" was
  // sent first.
  for (size_t i = 0; i < 2; ++i) {
    auto* box = static_cast<ipcz::ObjectBox*>(objects[i].get());
    ASSERT_EQ(box->kind(), ipcz::ObjectBox::Kind::kSubparcel);
    ipcz::Parcel* subparcel = box->subparcel()->parcel();
    ASSERT_TRUE(subparcel);
    EXPECT_EQ(std::string(
                  reinterpret_cast<const char*>(subparcel->data_view().data()),
                  subparcel->data_size()),
              i == 0 ? "s1" : "s2");
  }
}

TEST_F(ParcelReceiptTest, SplitParcelsMergeInEitherOrder) {
  for (uint64_t n = 0; n < 2; ++n) {
    NodeMessage objects_half = Objects(n, 1);
    NodeMessage transfer_half = ParcelPiece(n, 0, 1, "split", {2});
    // Parcel 0 has its objects sent first, parcel 1 its transfer half. Both go to the same router,
    // so the sequence numbers have to run on from one round to the next.
    if (n == 0) {
      SendRaw(objects_half);
      SendRaw(transfer_half);
    } else {
      SendRaw(transfer_half);
      SendRaw(objects_half);
    }
    std::vector<Ref<ipcz::HandleObject>> objects;
    EXPECT_EQ(WaitForParcel(objects), "split");
    ASSERT_EQ(objects.size(), 1u);
    auto* box = static_cast<ipcz::ObjectBox*>(objects[0].get());
    EXPECT_EQ(box->kind(), ipcz::ObjectBox::Kind::kDriverObject);
    EXPECT_TRUE(
        ipcz::DriverSharedMemory(box->TakeDriverObject()).Map().is_valid());
  }
}

TEST_F(ParcelReceiptTest, DataInABufferNotYetKnownArrivesWithTheBuffer) {
  constexpr uint64_t kBufferId = 5;
  // The inline data is left empty, because the descriptor written next says where the data is.
  NodeMessage parcel = ParcelPiece(0, 0, 1, {});
  // Block 2 of a 64-byte block buffer: header (4, 0), then the data.
  parcel.Write<ipcz::FragmentDescriptor>(32, {kBufferId, 128, 64});
  SendRaw(parcel);

  ipcz::DriverSharedMemory memory =
      ipcz::DriverSharedMemory::Allocate(driver_, 65536);
  {
    ipcz::DriverMapping mapping = memory.Map();
    ASSERT_TRUE(mapping.is_valid());
    // The first word is the length of the data, 4 for "late". The data follows the 8-byte header,
    // so it starts at 128 + 8 = 136.
    const uint32_t header[2] = {4, 0};
    memcpy(mapping.span().data() + 128, header, 8);
    memcpy(mapping.span().data() + 136, "late", 4);
  }
  // The announcement gives the buffer's number, its block size of 64 and the memory itself. The
  // number is the one the waiting parcel names, which is what lets that parcel be completed.
  NodeMessage buffer = Build(id::kNewBlockBuffer);
  buffer.Write<uint64_t>(8, kBufferId);
  buffer.Write<uint32_t>(16, 64);
  buffer.Write<uint32_t>(20, buffer.AppendDriverObject(memory.TakeMemory()));
  SendRaw(buffer);
  std::vector<Ref<ipcz::HandleObject>> objects;
  EXPECT_EQ(WaitForParcel(objects), "late");
  EXPECT_FALSE(BrokerLinkFailed());
}

// Each sequence, sent on a fresh link, fails it at its last message.
struct BadSequence {
  const char* name;
  // Takes the fixture because messages with objects need its driver to allocate memory.
  std::function<std::vector<NodeMessage>(ParcelReceiptTest&)> make;
};

class BadParcelSequenceTest : public ParcelReceiptTest {
 public:
  // Objects is protected, and the lambdas of the table below are not members of the fixture. This
  // public method passes their calls on.
  NodeMessage ObjectsForTest(uint64_t n, int count) {
    return Objects(n, count);
  }
  void Run(const BadSequence& bad) {
    for (NodeMessage& message : bad.make(*this))
      SendRaw(message);
    WaitUntil([&] { return BrokerLinkFailed(); });
  }
};

// Moves both messages into the vector; a braced initializer list would have to copy them.
std::vector<NodeMessage> Messages(NodeMessage a, NodeMessage b) {
  std::vector<NodeMessage> messages;
  messages.push_back(std::move(a));
  messages.push_back(std::move(b));
  return messages;
}

// In each case the first message is acceptable alone and the two contradict each other. A group of
// 2, for example, has one subparcel, index 1, so a main parcel with two places of type 3 cannot be
// completed.
const BadSequence kBadSequences[] = {
    {"a subparcel index twice",
     [](ParcelReceiptTest&) {
       return Messages(ParcelPiece(0, 1, 3, "a"), ParcelPiece(0, 1, 3, "b"));
     }},
    {"a group announced with two counts",
     [](ParcelReceiptTest&) {
       return Messages(ParcelPiece(0, 1, 3, "a"), ParcelPiece(0, 2, 4, "b"));
     }},
    {"two subparcel places for one subparcel",
     [](ParcelReceiptTest&) {
       return Messages(ParcelPiece(0, 1, 2, "a"),
                       ParcelPiece(0, 0, 2, "main", {3, 3}));
     }},
    {"more objects than empty slots",
     [](ParcelReceiptTest& test) {
       return Messages(
           static_cast<BadParcelSequenceTest&>(test).ObjectsForTest(0, 2),
           ParcelPiece(0, 0, 1, "x", {2}));
     }},
    {"two objects for three empty slots",
     [](ParcelReceiptTest& test) {
       return Messages(
           static_cast<BadParcelSequenceTest&>(test).ObjectsForTest(0, 2),
           ParcelPiece(0, 0, 1, "x", {2, 2, 2}));
     }},
    {"two transfer halves of one parcel",
     [](ParcelReceiptTest&) {
       return Messages(ParcelPiece(0, 0, 1, "x", {2}),
                       ParcelPiece(0, 0, 1, "y", {2}));
     }},
};

TEST_F(BadParcelSequenceTest, Table) {
  for (size_t i = 0; i < std::size(kBadSequences); ++i) {
    SCOPED_TRACE(kBadSequences[i].name);
    // The fixture has already prepared a connection for case 0. The later cases take the failed
    // one down and call SetUp again for a fresh link.
    if (i > 0) {
      router_->Close();
      raw_transport_->Deactivate();
      SetUp();
    }
    Run(kBadSequences[i]);
  }
}

// The fields decide why a piece has to be kept: a sublink nobody bound, a type whose object has
// not come, or a subparcel whose main parcel is missing.
struct HeldBytesCase {
  const char* name;
  uint64_t sublink;
  uint32_t index;
  uint32_t count;
  std::vector<uint32_t> types;
};

class HeldBytesTest : public RawRouteTest,
                      public testing::WithParamInterface<HeldBytesCase> {};

// Pieces a peer can make this side keep, each in a frame of a little over
// 1 MiB whose parcel data is a single byte: the limits count what is kept,
// the whole frame, so 64 MiB hold 63 of them.
TEST_P(HeldBytesTest, LimitsCountTheWholeFrameAParcelKeeps) {
  const HeldBytesCase& c = GetParam();
  size_t accepted = 0;
  // 70 is more than can be accepted, so the loop is meant to end with a refusal. The sequence
  // number differs each time, so no piece completes or repeats another.
  for (uint64_t n = 0; n < 70; ++n) {
    NodeMessage message = ParcelPiece(n, c.index, c.count, "x", c.types);
    message.Write<uint64_t>(8, c.sublink);
    // Room that no field names.
    ASSERT_TRUE(message.AllocateArray(1, 1 << 20));
    if (!Receive(BytesOf(message)))
      break;
    ++accepted;
  }
  // The extra room is 1 MiB per frame, and 64 of those alone would fill 64 MiB exactly. The header
  // and the record add a few bytes to each, so the 64th frame goes over and 63 remain.
  EXPECT_EQ(accepted, 63u);
}

// Each case uses a different store: parcels for sublink 99, transfer halves waiting for an object,
// and subparcels with index 1 of 2. The names become part of the test names, so they may contain
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    HeldBytesTest,
    testing::Values(HeldBytesCase{"ParcelsForAnUnboundSublink", 99, 0, 1, {}},
                    HeldBytesCase{"SplitParcelHalves", 0, 0, 1, {2}},
                    HeldBytesCase{"UnfinishedSubparcelGroups", 0, 1, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SubparcelPlacesCase {
  uint32_t count;
  uint32_t index;
  uint32_t places;
  bool accepted;
};

class SubparcelPlacesTest
    : public RawRouteTest,
      public testing::WithParamInterface<SubparcelPlacesCase> {};

// A parcel has at most one subparcel place per other parcel of its group;
// more are refused on arrival, also for a parcel that would only be held
// (here, for a sublink not bound yet).
TEST_P(SubparcelPlacesTest, NoMorePlacesThanTheGroupHasParcels) {
  const SubparcelPlacesCase& c = GetParam();
  // The type list is the number 3 repeated once per place. The parcel's own data is valid, so the
  // number of places alone decides the verdict.
  NodeMessage message =
      ParcelPiece(0, c.index, c.count, "x", std::vector<uint32_t>(c.places, 3));
  message.Write<uint64_t>(8, 99);
  EXPECT_EQ(Receive(BytesOf(message)), c.accepted);
}

// The limit is the count minus one, whatever the index: a group of 3 allows 2 places, also in its
// parcel 1. A parcel that is alone in its group may have none, and the largest group, 1024, allows
// 1023.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SubparcelPlacesTest,
    testing::Values(SubparcelPlacesCase{2, 0, 1, true},
                    SubparcelPlacesCase{2, 0, 2, false},
                    SubparcelPlacesCase{1, 0, 1, false},
                    SubparcelPlacesCase{3, 1, 2, true},
                    SubparcelPlacesCase{3, 1, 3, false},
                    SubparcelPlacesCase{1024, 0, 1023, true},
                    SubparcelPlacesCase{1024, 0, 1024, false}));

// Held parcels count what their attachments keep, not only their slots: a
// peer sending parcels of 1023 subparcel places each (4 bytes on the wire,
// a box and a parcel handle here) stays within the held-bytes limit.
TEST_F(RawRouteTest, HeldBytesCountTheBoxesOfSubparcelPlaces) {
  // The most places one parcel may have, in the largest group of 1024. It makes a small frame
  // cause as many boxes as possible.
  constexpr uint32_t kPlaces = 1023;
  size_t accepted = 0;
  for (uint64_t n = 0; n < ipcz::NodeLink::kMaxHeldParcels; ++n) {
    NodeMessage message =
        ParcelPiece(n, 0, kPlaces + 1, "x", std::vector<uint32_t>(kPlaces, 3));
    message.Write<uint64_t>(8, 99);
    if (!Receive(BytesOf(message)))
      break;
    ++accepted;
  }
  // The lower bound shows that the parcels are acceptable as such. The upper one shows that the
  // loop was ended by the limit on bytes, before the limit on the number of held parcels could do
  // it.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, ipcz::NodeLink::kMaxHeldParcels);
  // Boxes and parcel handles are only a part of what is kept, so their sum must already be within
  // the limit.
  EXPECT_LE(accepted * kPlaces *
                (sizeof(ipcz::ObjectBox) + sizeof(ipcz::ParcelHandle)),
            ipcz::NodeLink::kMaxHeldParcelBytes);
}

// Parcels waiting for a buffer not known yet count what they keep against
// the same limit: the link fails long before the number of waits would.
TEST_F(RawRouteTest, ParcelsWaitingForABufferCountTheirAttachments) {
  constexpr uint32_t kPlaces = 1023;
  size_t waiting = 0;
  for (uint64_t n = 0; n < ipcz::NodeLink::kMaxPendingParcelPieces; ++n) {
    NodeMessage message =
        ParcelPiece(n, 0, kPlaces + 1, {}, std::vector<uint32_t>(kPlaces, 3));
    // Buffer 77 is never announced, so each parcel waits for it with its 1023 attachments.
    message.Write<ipcz::FragmentDescriptor>(32, {77, 128, 64});
    Receive(BytesOf(message));
    // The failure of the link is the signal here, not the result of Receive. The check comes
    // before the count, so the parcel that broke the limit is not counted as waiting.
    if (BrokerLinkFailed())
      break;
    ++waiting;
  }
  EXPECT_TRUE(BrokerLinkFailed());
  EXPECT_LE(waiting * kPlaces *
                (sizeof(ipcz::ObjectBox) + sizeof(ipcz::ParcelHandle)),
            ipcz::NodeLink::kMaxPendingParcelPieceBytes);
}

// Thousands of damaged copies of the messages a link handles, each handed
// to the broker's link as if its transport had delivered it. Every damage
// is of a kind whose verdict the message rules fix, so each case checks
// that verdict; none crashes the link, and what it keeps for them stays
// bounded.
TEST_F(ParcelReceiptTest, MutatedMessagesGetTheirVerdict) {
  // A message in its undamaged form, with the verdict it gets like that. The parcel flag marks
  // transfer messages, the ones that have the fields changed by damage kinds 7 to 11.
  struct Seed {
    std::vector<uint8_t> bytes;
    bool accepted;  // as sent
    bool parcel = false;
  };
  std::vector<Seed> seeds;
  seeds.push_back({BytesOf(ParcelPiece(0, 0, 1, "inline data")), true, true});
  seeds.push_back({BytesOf(ParcelPiece(0, 0, 3, "main", {3, 3})), true, true});
  seeds.push_back({BytesOf(ParcelPiece(0, 2, 3, "sub")), true, true});
  // A subparcel place stands for another parcel of its group.
  seeds.push_back({BytesOf(ParcelPiece(0, 0, 2, "split", {2, 3})), true, true});
  // These numbers are positions in the seeds vector, so they depend on the order of the push_back
  // calls: 0 has inline data, 1 and 3 have type lists, and 4 takes its data from a block.
  constexpr size_t kInlineSeed = 0;
  constexpr size_t kTypedSeeds[] = {1, 3};
  const size_t fragment_seed = seeds.size();
  seeds.push_back({BytesOf(ParcelPiece(0, 0, 1, {})), true, true});
  {
    NodeMessage m = Build(id::kParcelObjects);
    seeds.push_back({BytesOf(m), true});
  }
  {
    // A route that is not bound: closed or not, nothing changes.
    NodeMessage m = Build(id::kRouteClosure);
    m.Write<uint64_t>(8, 77);
    m.Write<uint64_t>(16, 5);
    seeds.push_back({BytesOf(m), true});
  }
  {
    // No request waits for it.
    NodeMessage m = Build(id::kMemoryGrant);
    m.Write<uint32_t>(8, 64);
    m.Write<uint32_t>(12, ipcz::kNoDriverObject);
    seeds.push_back({BytesOf(m), false});
  }
  {
    // Its router exists, its link state is unusable.
    NodeMessage m = Build(id::kBypassLinkOffer);
    m.Write<NodeName>(8, worker_name_);
    seeds.push_back({BytesOf(m), false});
  }
  {
    // For a node nobody knows: dropped.
    NodeMessage m = Build(id::kRelayRequest);
    const uint32_t offset = *m.AllocateArray(1, 40);
    m.Write<uint32_t>(24, offset);
    seeds.push_back({BytesOf(m), true});
  }
  // The record follows the 24-byte header. A field at offset 28 of the record, the parcel count,
  // is therefore at byte 52 of the frame.
  constexpr size_t kRecord = 24;
  auto put32 = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    memcpy(bytes.data() + at, &value, 4);
  };
  auto get32 = [](const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  const uint8_t kHandshakeIds[] = {0, 1, 3, 4, 7};
  const uint8_t kUnassignedIds[] = {8, 9, 15, 19, 24, 29, 37, 63, 68, 255};
  // Zero, one above the largest group of 1024, and the largest signed and unsigned 32-bit values,
  // which would overflow a careless size calculation.
  const uint32_t kBadCounts[] = {0, 1025, 0x7fffffff, 0xffffffff};

  const size_t memory_before = CommittedMemory();
  // The fixed seed gives the same damages on each run, so a failing case can be found again by the
  // number in its trace.
  std::mt19937 random(27);
  for (int i = 0; i < 3000; ++i) {
    // The seeds take turns: with 10 of them, each gets 300 of the 3000 cases.
    const size_t s = i % seeds.size();
    const Seed& seed = seeds[s];
    std::vector<uint8_t> bytes = seed.bytes;
    // Fresh numbers, so that no two parcels or halves meet.
    if (bytes[2] == id::kParcelTransfer || bytes[2] == id::kParcelObjects) {
      // Case 7 gets number 1007, for example. Had two cases the same number, their pieces could be
      // joined or refused as duplicates, and the verdict would depend on earlier cases.
      const uint64_t sequence_number = 1000 + i;
      memcpy(bytes.data() + kRecord + 16, &sequence_number, 8);
    }
    // Data in a block of the link's memory that this parcel may own.
    ipcz::Fragment fragment;
    if (s == fragment_seed) {
      // A new block for each case, because an accepted parcel keeps the one it names. The first 8
      // bytes are the block's header and are cleared, so the length in it is 0.
      fragment = broker_memory_->AllocateFragment(64);
      ASSERT_TRUE(fragment.is_addressable());
      memset(fragment.bytes(), 0, 8);
      const ipcz::FragmentDescriptor descriptor = fragment.descriptor();
      memcpy(bytes.data() + kRecord + 32, &descriptor, sizeof(descriptor));
    }

    bool expected = seed.accepted;
    std::string what;
    // Kinds 0 to 6 change only things that all messages have. Kinds 7 to 11 write to fields of a
    // parcel transfer and would hit other data in the other messages.
    const int kinds = seed.parcel ? 12 : 7;
    switch (random() % kinds) {
      case 0:
        what = "cut into the header";
        bytes.resize(random() % 24);
        expected = false;
        break;
      case 1:
        what = "cut into the parameters";
        // Keeps the header and between none and all but one of the record's bytes, so the record
        // is always shorter than its size field says.
        bytes.resize(kRecord + random() % get32(bytes, kRecord));
        expected = false;
        break;
      case 2:
        what = "parameter size not a multiple of 8";
        // The original size is a multiple of 8, and adding 1 to 7 never gives another multiple.
        put32(bytes, kRecord, get32(bytes, kRecord) + 1 + random() % 7);
        expected = false;
        break;
      case 3:
        what = "header size other than 24";
        // Gives 25 to 255, which fits the single byte and never hits the valid 24.
        bytes[0] = static_cast<uint8_t>(25 + random() % 231);
        expected = false;
        break;
      case 4:
        what = "a handshake kind";
        bytes[2] = kHandshakeIds[random() % std::size(kHandshakeIds)];
        expected = false;
        break;
      case 5:
        what = "an unassigned kind";
        bytes[2] = kUnassignedIds[random() % std::size(kUnassignedIds)];
        // An unassigned kind is accepted and ignored, whatever the rest holds. This is true also
        // for seeds that are refused in their own form, so the verdict is set and not taken from
        // the seed.
        expected = true;
        break;
      case 6: {
        what = "bytes nobody reads";
        // Adds 8 to 64 random bytes behind the message and changes header bytes that do not affect
        // the outcome. The verdict stays that of the seed, accepted or refused.
        const size_t extra = 8 * (1 + random() % 8);
        for (size_t b = 0; b < extra; ++b)
          bytes.push_back(static_cast<uint8_t>(random()));
        // The reserved header bytes and the sequence number.
        for (size_t at : {3, 4, 7, 8, 15, 20, 23})
          bytes[at] = static_cast<uint8_t>(random());
        break;
      }
      case 7:
        what = "a parcel count out of range";
        put32(bytes, kRecord + 28,
              kBadCounts[random() % std::size(kBadCounts)]);
        expected = false;
        break;
      case 8:
        what = "an index not below the count";
        // Adds 0 to 1099 to the count, so the index is at best equal to it, the first value out of
        // range.
        put32(bytes, kRecord + 24,
              get32(bytes, kRecord + 28) + random() % 1100);
        expected = false;
        break;
      case 9: {
        what = "an attachment type without what it needs, or unknown";
        const Seed& typed =
            seeds[kTypedSeeds[random() % std::size(kTypedSeeds)]];
        // The case's own message is replaced by one that has a type list, so its new sequence
        // number is lost and has to be written once more.
        bytes = typed.bytes;
        const uint64_t sequence_number = 1000 + i;
        memcpy(bytes.data() + kRecord + 16, &sequence_number, 8);
        // The offset in the field counts from the start of the frame. The array has 8 bytes in
        // front of its elements, with the number of elements at 4, so entry 1 is at types + 12.
        const uint32_t types = get32(bytes, kRecord + 52);
        const uint32_t count = get32(bytes, types + 4);
        // Type 0 needs a portal descriptor and type 1 a driver object, and the typed seeds have
        // neither. The other two values are unknown types.
        const uint32_t kBadTypes[] = {0, 1, 4, 0xffffffff};
        put32(bytes, types + 8 + 4 * (random() % count),
              kBadTypes[random() % std::size(kBadTypes)]);
        expected = false;
        break;
      }
      case 10: {
        what = "inline data changed";
        bytes = seeds[kInlineSeed].bytes;
        const uint64_t sequence_number = 1000 + i;
        memcpy(bytes.data() + kRecord + 16, &sequence_number, 8);
        const uint32_t data = get32(bytes, kRecord + 48);
        // XOR with 1 to 255 always changes the byte. The content of a parcel is the application's
        // affair, so the link must still accept it.
        bytes[data + 8 + random() % get32(bytes, data + 4)] ^=
            static_cast<uint8_t>(1 + random() % 255);
        expected = true;
        break;
      }
      case 11:
        if (s == fragment_seed) {
          if (random() % 2) {
            what = "a data block too small or misplaced";
            // Either the size becomes 0 to 8, which leaves no room for data behind the 8-byte
            // header, or the offset moves by 1 to 7 and is no longer a multiple of 8.
            if (random() % 2)
              put32(bytes, kRecord + 44, random() % 9);
            else
              put32(bytes, kRecord + 40, fragment.offset() + 1 + random() % 7);
            expected = false;
          } else {
            what = "data in a buffer not known yet";
            // Numbers 1000 to 1999 belong to no buffer of this link. The parcel is accepted all
            // the same, as its buffer might still be announced, and it is kept waiting.
            const uint64_t buffer = 1000 + random() % 1000;
            memcpy(bytes.data() + kRecord + 32, &buffer, 8);
            expected = true;
          }
        } else {
          what = "data in a block outside every buffer";
          // The offset is a multiple of 8 and the size is usual, so only the range check can
          // refuse it. In 32 bits the end would wrap round to 0x38 and seem to lie inside the
          // buffer.
          const ipcz::FragmentDescriptor outside = {0, 0xfffffff8, 64};
          memcpy(bytes.data() + kRecord + 32, &outside, sizeof(outside));
          expected = false;
        }
        break;
    }
    SCOPED_TRACE(testing::Message()
                 << "case " << i << " seed " << s << ": " << what);
    // Tells whether the frame as sent still hands over the block: it must reach past the
    // descriptor, which ends at byte 24 + 48 = 72, still be a parcel transfer, and have the
    // descriptor unchanged. If so and the frame is accepted, the block belongs to the parcel.
    // Otherwise the test must free it, and freeing it in both cases would release it twice.
    const bool carries_block =
        s == fragment_seed && bytes.size() >= kRecord + 48 &&
        bytes[2] == id::kParcelTransfer && [&] {
          const ipcz::FragmentDescriptor descriptor = fragment.descriptor();
          return memcmp(bytes.data() + kRecord + 32, &descriptor,
                        sizeof(descriptor)) == 0;
        }();
    const bool accepted = Receive(bytes);
    EXPECT_EQ(accepted, expected);
    // A block that no parcel took is given back here.
    if (s == fragment_seed && !(accepted && carries_block))
      broker_memory_->FreeFragment(fragment);
  }
  // The difference over all 3000 cases must stay under 32 MiB, including the parcels that were
  // accepted and are still waiting for something.
  EXPECT_LT(CommittedMemory(), memory_before + (32 << 20));
  // Refusals alone fail nothing here: that is the transport's part.
  EXPECT_TRUE(broker_->FindLink(worker_name_));
}

TEST_F(NodeLinkChildTest, ParcelsComeBackFromTheChildInOrder) {
  test::NodeLinkChild child = test::StartNodeLinkChild(driver_, broker_);
  // Inline sizes and sizes that take blocks of the link's shared memory.
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    // The sizes go round in threes: 3000, 64 and 5 letters, with the number of the parcel added.
    // Large and small parcels thus follow each other directly, where a difference in their paths
    // could disturb the order.
    const size_t size = (i % 3 == 0) ? 3000 : (i % 3 == 1) ? 64 : 5;
    std::string text(size, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    sent.push_back(text);
    ASSERT_EQ(
        child.router->Put(
            {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, {}),
        ipcz::IPCZ_RESULT_OK);
  }
  for (const std::string& expected : sent) {
    // The longest text is a little over 3000 bytes, so 4096 is enough for each parcel. The string
    // is cut to the received length before it is compared.
    std::string data(4096, '\0');
    for (;;) {
      size_t num_bytes = data.size();
      const ipcz::IpczResult result = child.router->Get(
          0, data.data(), &num_bytes, nullptr, nullptr, nullptr);
      if (result == ipcz::IPCZ_RESULT_OK) {
        data.resize(num_bytes);
        break;
      }
      ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
      base::PlatformThread::Sleep(base::Milliseconds(1));
    }
    EXPECT_EQ(data, expected);
  }
  // Closing the route ends the child's echo, and the child.
  child.router->Close();
  // The exit code means something only after the process has ended, so the test waits for that
  // first. A code of 0 is the child's own report that all went well.
  ASSERT_EQ(::WaitForSingleObject(child.process.Handle(), INFINITE),
            WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.Handle(), &code));
  EXPECT_EQ(code, 0u);
}

// A few small frames from another process with sequence numbers and final
// lengths as far ahead as the queues accept: this side must not reserve
// storage for the gaps, and the link keeps serving.
TEST_F(NodeLinkChildTest, FarSequenceNumbersFromAPeerReserveNoStorage) {
  // Taken before the child is started, so that the link's own memory counts towards the growth as
  // well.
  const size_t before = CommittedMemory();
  test::NodeLinkChild child =
      test::StartNodeLinkChild(driver_, broker_, L"far");
  ASSERT_EQ(
      child.router->Put({reinterpret_cast<const uint8_t*>("ping"), 4}, {}),
      ipcz::IPCZ_RESULT_OK);
  // The echo comes after the far frames on the same pipe, so they have all
  // been handled once it is here.
  std::string echo(8, '\0');
  for (;;) {
    size_t num_bytes = echo.size();
    const ipcz::IpczResult result = child.router->Get(
        0, echo.data(), &num_bytes, nullptr, nullptr, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      echo.resize(num_bytes);
      break;
    }
    ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    test::WaitForParcelOrClosure(*child.router);
  }
  EXPECT_EQ(echo, "ping");
  // The subtraction in the message below is done only when the check fails. Then after is larger
  // than before, so the unsigned result cannot wrap.
  const size_t after = CommittedMemory();
  // Each far frame used to cost about 48 MiB.
  EXPECT_LT(after, before + (32 << 20))
      << "grew by " << ((after - before) >> 20) << " MiB";
  EXPECT_TRUE(broker_->FindLink(child.name));
  child.router->Close();
  ASSERT_EQ(::WaitForSingleObject(child.process.Handle(), INFINITE),
            WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.Handle(), &code));
  EXPECT_EQ(code, 0u);
}

TEST_F(NodeLinkChildTest, AChildKilledFailsTheLinkAndItsRoute) {
  test::NodeLinkChild child = test::StartNodeLinkChild(driver_, broker_);
  // One round trip before the kill shows that the child is up and the route works. Without it the
  // test could pass for a child that had never connected.
  ASSERT_EQ(
      child.router->Put({reinterpret_cast<const uint8_t*>("ping"), 4}, {}),
      ipcz::IPCZ_RESULT_OK);
  for (;;) {
    char data[8];
    size_t num_bytes = sizeof(data);
    const ipcz::IpczResult result =
        child.router->Get(0, data, &num_bytes, nullptr, nullptr, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK)
      break;
    ASSERT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    base::PlatformThread::Sleep(base::Milliseconds(1));
  }
  ASSERT_TRUE(::TerminateProcess(child.process.Handle(), 7));
  WaitUntil([&] {
    // The route, the broker's table and the link's state change one after the other, so the test
    // waits until all three hold together instead of checking them in a fixed order.
    return PeerClosed(*child.router) && !broker_->FindLink(child.name) &&
           child.link->activation_state() ==
               NodeLink::ActivationState::kDeactivated;
  });
  child.router->Close();
}

}  // namespace
}  // namespace mojo::core
