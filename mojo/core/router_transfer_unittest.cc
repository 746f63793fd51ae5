// Portals that travel inside parcels to another node over real node links:
// the other end of a local pair is relinked straight to the moved portal, a
// portal whose peer lives elsewhere leaves a proxy behind, closure state
// travels along, and descriptors from a peer are checked before any router
// is made from them.
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel_queue.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "ipc_core/router_link_state.h"
#include "ipc_core/router_transfer_descriptor.h"
#include "ipc_core/test/numbered_text.h"
#include "mojo/core/test/node_link_test.h"

namespace mojo::core {
namespace {

using ipcz::IpczHandle;
using ipcz::LinkType;
using ipcz::RouterTransferDescriptor;
using test::TransferOf;
constexpr uint8_t kDirect = RouterTransferDescriptor::kPeerLinkedDirectly;
constexpr uint8_t kClosed = RouterTransferDescriptor::kPeerClosed;

// Puts `text` with `portals` attached; the handles are consumed.
void PutWith(Router& router,
             std::string_view text,
             std::vector<Ref<Router>> portals = {}) {
  std::vector<IpczHandle> handles;
  for (Ref<Router>& portal : portals)
    handles.push_back(ipcz::HandleObject::ToHandle(std::move(portal)));
  ASSERT_EQ(
      router.Put({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                 handles),
      ipcz::IPCZ_RESULT_OK);
}

// The next parcel's text, with the objects that came with it.
std::string WaitForParcel(Router& router,
                          std::vector<Ref<ipcz::HandleObject>>* objects) {
  for (;;) {
    char data[256];
    IpczHandle handles[4];
    size_t num_bytes = sizeof(data);
    size_t num_handles = std::size(handles);
    const ipcz::IpczResult result =
        router.Get(0, data, &num_bytes, handles, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      for (size_t i = 0; i < num_handles; ++i) {
        Ref<ipcz::HandleObject> object =
            ipcz::HandleObject::TakeFromHandle(handles[i]);
        if (objects)
          objects->push_back(std::move(object));
      }
      return std::string(data, num_bytes);
    }
    EXPECT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
    if (result != ipcz::IPCZ_RESULT_UNAVAILABLE)
      return {};
    base::PlatformThread::Sleep(base::Milliseconds(1));
  }
}

// The portal that arrives on `router` with a parcel saying `text`.
Ref<Router> WaitForPortal(Router& router, std::string_view text) {
  std::vector<Ref<ipcz::HandleObject>> objects;
  EXPECT_EQ(WaitForParcel(router, &objects), text);
  if (objects.size() != 1 ||
      objects[0]->type() != ipcz::HandleObjectType::kPortal) {
    ADD_FAILURE() << "no portal arrived";
    return nullptr;
  }
  return Ref<Router>::Adopt(static_cast<Router*>(objects[0].release()));
}

uint32_t StatusOf(Router& router) {
  ipcz::PortalStatus status = {sizeof(status)};
  router.QueryStatus(status);
  return status.flags;
}

// Sends `count` texts each way between `a` and `b` and checks their order.
void ExpectTrafficBothWays(Router& a, Router& b, int count) {
  for (int i = 0; i < count; ++i)
    PutWith(a, "to b " + std::to_string(i));
  for (int i = 0; i < count; ++i)
    PutWith(b, "to a " + std::to_string(i));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(WaitForParcel(b, nullptr), "to b " + std::to_string(i));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(WaitForParcel(a, nullptr), "to a " + std::to_string(i));
}

using RouterTransferTest = NodeLinkTest;

// Counts, in the int at the event's context, the events that report a
// trap's removal.
void CountRemovals(const ipcz::TrapEvent* event) {
  if (event->condition_flags & ipcz::IPCZ_TRAP_REMOVED)
    reinterpret_cast<std::atomic<int>*>(event->context)->fetch_add(1);
}

TEST_F(RouterTransferTest, SendingOneEndOfALocalPairRelinksTheOtherDirectly) {
  Connect();
  auto [a, b] = BindRoute(0);
  auto [p, q] = Router::CreatePair();
  // Handed to q before it moves: these must still come through it.
  for (int i = 0; i < 3; ++i)
    PutWith(*p, "early " + std::to_string(i));
  // A trap stays behind with the handle and is removed.
  std::atomic<int> removals{0};
  const ipcz::TrapConditions conditions = {sizeof(conditions),
                                           ipcz::IPCZ_TRAP_PEER_CLOSED, 0, 0};
  uint32_t satisfied = 0;
  ASSERT_EQ(q->InstallTrap(conditions, CountRemovals,
                           reinterpret_cast<uint64_t>(&removals), &satisfied,
                           nullptr),
            ipcz::IPCZ_RESULT_OK);
  PutWith(*a, "take q", {q});
  WaitUntil([&] { return removals.load() == 1; });
  for (int i = 0; i < 3; ++i)
    PutWith(*p, "late " + std::to_string(i));

  Ref<Router> moved = WaitForPortal(*b, "take q");
  ASSERT_TRUE(moved);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForParcel(*moved, nullptr), "early " + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForParcel(*moved, nullptr), "late " + std::to_string(i));
  ExpectTrafficBothWays(*p, *moved, 5);

  // One central link across the node link joins the two ends, and the old
  // router's link to the moved one goes once its parcels went through.
  Ref<ipcz::RouterLink> link = p->GetOutwardLinkForTesting();
  ASSERT_TRUE(link && link->AsRemote());
  EXPECT_EQ(link->GetLinkType(), LinkType::kCentral);
  const uint64_t sublink = link->AsRemote()->sublink();
  EXPECT_EQ(broker_link_->LookUpRouter(sublink).get(), p.get());
  WaitUntil([&] { return !broker_link_->LookUpRouter(sublink + 1); });
  Ref<ipcz::RouterLink> moved_link = moved->GetOutwardLinkForTesting();
  ASSERT_TRUE(moved_link && moved_link->AsRemote());
  EXPECT_EQ(moved_link->AsRemote()->sublink(), sublink);

  // The central link closes the route like any other.
  p->Close();
  WaitUntil([&] { return StatusOf(*moved) & ipcz::IPCZ_PORTAL_STATUS_DEAD; });
  moved->Close();
  a->Close();
  b->Close();
}

TEST_F(RouterTransferTest, APortalWhosePeerIsOnAThirdNodeLeavesAProxy) {
  Connect();
  const NodeName other_name = broker_->MakeRandomName();
  Ref<ipcz::Node> other =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  LinkPair other_pair = ConnectPair(other, other_name, /*raw=*/false);
  auto [a, b] = BindRoute(0);
  auto [c, d] = BindRouteOn(*other_pair.broker_link, *other_pair.worker_link, 0);
  PutWith(*d, "before the move");

  PutWith(*a, "take c", {c});
  Ref<Router> moved = WaitForPortal(*b, "take c");
  ASSERT_TRUE(moved);
  EXPECT_EQ(WaitForParcel(*moved, nullptr), "before the move");
  // Through the router left behind, or the link that bypasses it: no
  // parcel may be lost or overtaken either way.
  ExpectTrafficBothWays(*moved, *d, 20);

  moved->Close();
  d->Close();
  a->Close();
  b->Close();
  other->Close();
}

// A portal `c_` on the broker whose peer `d_` lives on a second worker,
// and the route `a_`-`b_` to the first worker to move it over.
class ThreeNodeTransferTest : public NodeLinkTest {
 protected:
  void SetUp() override {
    Connect();
    other_ = MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
    other_pair_ = ConnectPair(other_, other_name_, /*raw=*/false);
    std::tie(a_, b_) = BindRoute(0);
    std::tie(c_, d_) =
        BindRouteOn(*other_pair_.broker_link, *other_pair_.worker_link, 0);
  }
  void TearDown() override {
    a_->Close();
    b_->Close();
    other_->Close();
  }
  // Sends `c_` to the first worker; the portal that arrives there.
  Ref<Router> MoveC() {
    PutWith(*a_, "take c", {std::move(c_)});
    return WaitForPortal(*b_, "take c");
  }

  const NodeName other_name_ = broker_->MakeRandomName();
  Ref<ipcz::Node> other_;
  LinkPair other_pair_;
  Ref<Router> a_, b_, c_, d_;
};

// The proxy left behind is bypassed: the moved portal gets a central link
// straight to its peer's node, the proxy is released, and parcels sent
// before, during and after the bypass arrive once and in order.
TEST_F(ThreeNodeTransferTest, TheProxyOfAMovedPortalIsBypassed) {
  const int64_t routers_before = Router::live_count_for_testing();
  for (int i = 0; i < 5; ++i)
    PutWith(*d_, ipcz::test::NumberedText("d", i));
  Ref<Router> moved = MoveC();
  ASSERT_TRUE(moved);
  // Under way while the proxy is bypassed.
  for (int i = 0; i < 5; ++i)
    PutWith(*moved, ipcz::test::NumberedText("m", i));
  for (int i = 5; i < 7; ++i)
    PutWith(*d_, ipcz::test::NumberedText("d", i));
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(WaitForParcel(*moved, nullptr), ipcz::test::NumberedText("d", i));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(WaitForParcel(*d_, nullptr), ipcz::test::NumberedText("m", i));

  // The proxy goes once its links have drained; the moved router took its
  // place in the count.
  WaitUntil([&] { return Router::live_count_for_testing() == routers_before; });
  Ref<ipcz::RouterLink> link = moved->GetOutwardLinkForTesting();
  ASSERT_TRUE(link && link->AsRemote());
  EXPECT_EQ(link->GetLinkType(), LinkType::kCentral);
  EXPECT_EQ(link->AsRemote()->node_link()->remote_node_name(), other_name_);
  for (int i = 5; i < 7; ++i)
    PutWith(*moved, ipcz::test::NumberedText("m", i));
  for (int i = 7; i < 9; ++i)
    PutWith(*d_, ipcz::test::NumberedText("d", i));
  for (int i = 5; i < 7; ++i)
    EXPECT_EQ(WaitForParcel(*d_, nullptr), ipcz::test::NumberedText("m", i));
  for (int i = 7; i < 9; ++i)
    EXPECT_EQ(WaitForParcel(*moved, nullptr), ipcz::test::NumberedText("d", i));
  EXPECT_EQ(StatusOf(*d_) & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED, 0u);

  moved->Close();
  WaitUntil([&] { return StatusOf(*d_) & ipcz::IPCZ_PORTAL_STATUS_DEAD; });
  d_->Close();
}

// Closing either end while its proxy is being bypassed still reaches the
// other end once every parcel sent before the close has arrived, and the
// proxy goes too.
class TransferClosureTest : public ThreeNodeTransferTest,
                            public testing::WithParamInterface<bool> {};

TEST_P(TransferClosureTest, ReachesTheOtherEnd) {
  const int64_t routers_before = Router::live_count_for_testing();
  Ref<Router> moved = MoveC();
  ASSERT_TRUE(moved);
  const bool close_moved = GetParam();
  Ref<Router> closing = close_moved ? moved : d_;
  Ref<Router> staying = close_moved ? d_ : moved;
  moved = nullptr;
  d_ = nullptr;
  for (int i = 0; i < 3; ++i)
    PutWith(*closing, ipcz::test::NumberedText("last ", i));
  closing->Close();
  closing = nullptr;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WaitForParcel(*staying, nullptr),
              ipcz::test::NumberedText("last ", i));
  }
  WaitUntil([&] { return StatusOf(*staying) & ipcz::IPCZ_PORTAL_STATUS_DEAD; });
  staying->Close();
  staying = nullptr;
  WaitUntil(
      [&] { return Router::live_count_for_testing() == routers_before - 2; });
}

INSTANTIATE_TEST_SUITE_P(MovedOrFarEnd, TransferClosureTest, testing::Bool());

TEST_F(RouterTransferTest, APeerClosedPortalCarriesItsFinalLength) {
  Connect();
  auto [a, b] = BindRoute(0);
  auto [p, q] = Router::CreatePair();
  PutWith(*p, "last words");
  p->Close();
  ASSERT_TRUE(StatusOf(*q) & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED);
  PutWith(*a, "take q", {q});

  Ref<Router> moved = WaitForPortal(*b, "take q");
  ASSERT_TRUE(moved);
  // Peer closed once the rest has arrived, dead once it is read.
  WaitUntil([&] {
    return StatusOf(*moved) & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED;
  });
  EXPECT_FALSE(StatusOf(*moved) & ipcz::IPCZ_PORTAL_STATUS_DEAD);
  EXPECT_EQ(WaitForParcel(*moved, nullptr), "last words");
  EXPECT_EQ(StatusOf(*moved), ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED |
                                  ipcz::IPCZ_PORTAL_STATUS_DEAD);
  char data[16];
  size_t num_bytes = sizeof(data);
  EXPECT_EQ(moved->Get(0, data, &num_bytes, nullptr, nullptr, nullptr),
            ipcz::IPCZ_RESULT_NOT_FOUND);
  const uint8_t byte = 0;
  EXPECT_EQ(moved->Put({&byte, 1}, {}), ipcz::IPCZ_RESULT_NOT_FOUND);
  moved->Close();
  a->Close();
  b->Close();
}

TEST_F(RouterTransferTest, PortalsInsideAMovedPortalMoveToo) {
  Connect();
  auto [a, b] = BindRoute(0);
  auto [p, q] = Router::CreatePair();
  auto [r, s] = Router::CreatePair();
  auto [t, u] = Router::CreatePair();
  // r waits in q's queue and goes along when q moves; t goes inside a
  // parcel of its own next to q.
  PutWith(*p, "holds r", {r});
  PutWith(*a, "take q and t", {q, t});

  std::vector<Ref<ipcz::HandleObject>> objects;
  EXPECT_EQ(WaitForParcel(*b, &objects), "take q and t");
  ASSERT_EQ(objects.size(), 2u);
  ASSERT_EQ(objects[0]->type(), ipcz::HandleObjectType::kPortal);
  ASSERT_EQ(objects[1]->type(), ipcz::HandleObjectType::kPortal);
  auto* moved_q = static_cast<Router*>(objects[0].get());
  auto* moved_t = static_cast<Router*>(objects[1].get());
  Ref<Router> moved_r = WaitForPortal(*moved_q, "holds r");
  ASSERT_TRUE(moved_r);
  ExpectTrafficBothWays(*s, *moved_r, 3);
  ExpectTrafficBothWays(*u, *moved_t, 3);
  ExpectTrafficBothWays(*p, *moved_q, 3);
  for (Router* router : {p.get(), s.get(), u.get(), moved_q, moved_t,
                         moved_r.get(), a.get(), b.get()}) {
    router->Close();
  }
}

RouterTransferDescriptor ReadDescriptor(NodeMessage& message, size_t index) {
  const NodeMessage::ArrayView array =
      message.GetArray(message.Read<uint32_t>(56));
  RouterTransferDescriptor descriptor;
  EXPECT_LT(index, array.count);
  if (index < array.count) {
    memcpy(&descriptor, array.data + index * sizeof(descriptor),
           sizeof(descriptor));
  }
  return descriptor;
}

// What the broker sends to a bare worker can be read as it is, and what a
// peer might send can be handed to the broker's link.
class RouterTransferRawTest : public RawRouteTest {
 protected:
  // A link state in the link's memory whose count is the receiver's.
  ipcz::FragmentDescriptor NewLinkState() {
    ipcz::FragmentRef<ipcz::RouterLinkState> state =
        broker_memory_->TryAllocateRouterLinkState();
    EXPECT_FALSE(state.is_null());
    const ipcz::FragmentDescriptor descriptor = state.fragment().descriptor();
    (void)state.release();
    return descriptor;
  }

  // Sends `portal` to the bare worker and reads its description.
  RouterTransferDescriptor SendAway(Ref<Router> portal) {
    PutWith(*router_, "take", {std::move(portal)});
    std::unique_ptr<NodeMessage> carrier =
        raw_peer_->WaitForMessage(id::kParcelTransfer);
    EXPECT_EQ(carrier->Read<uint64_t>(8), 0u);
    return ReadDescriptor(*carrier, 0);
  }

  // A link to a third node, closed with the test.
  LinkPair ConnectOther() { return ConnectPair(other_, other_name_, false); }
  void TearDown() override {
    RawRouteTest::TearDown();
    other_->Close();
  }

  const NodeName other_name_ = broker_->MakeRandomName();
  Ref<ipcz::Node> other_ =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
};

TEST_F(RouterTransferRawTest, TheOldRouterForwardsOnlyWhatItWasHanded) {
  auto [p, q] = Router::CreatePair();
  PutWith(*p, "0");
  PutWith(*p, "1");
  const RouterTransferDescriptor descriptor = SendAway(q);
  EXPECT_EQ(descriptor.flags, kDirect);
  EXPECT_EQ(descriptor.retiring_sublink, descriptor.link_sublink + 1);
  EXPECT_EQ(descriptor.next_outbound, 0u);
  EXPECT_EQ(descriptor.next_inbound, 0u);
  EXPECT_EQ(descriptor.retiring_inbound_length, 2u);
  EXPECT_FALSE(descriptor.link_state.is_null());
  EXPECT_GE(descriptor.link_state.size, 64u);
  EXPECT_FALSE(descriptor.bypass_node.is_valid());

  // Parcels 0 and 1 come from the old router on the retiring sublink; the
  // next goes straight over the new central link.
  for (uint64_t n = 0; n < 2; ++n) {
    std::unique_ptr<NodeMessage> forwarded =
        raw_peer_->WaitForMessage(id::kParcelTransfer);
    EXPECT_EQ(forwarded->Read<uint64_t>(8), descriptor.retiring_sublink);
    EXPECT_EQ(forwarded->Read<uint64_t>(16), n);
  }
  PutWith(*p, "2");
  std::unique_ptr<NodeMessage> direct =
      raw_peer_->WaitForMessage(id::kParcelTransfer);
  EXPECT_EQ(direct->Read<uint64_t>(8), descriptor.link_sublink);
  EXPECT_EQ(direct->Read<uint64_t>(16), 2u);
  std::optional<NodeLink::Sublink> central =
      broker_link_->LookUpSublink(descriptor.link_sublink);
  ASSERT_TRUE(central);
  EXPECT_EQ(central->router.get(), p.get());
  EXPECT_EQ(central->link->GetLinkType(), LinkType::kCentral);
  p->Close();
}

TEST_F(RouterTransferRawTest, AProxyOffersABypassToItsOutwardPeer) {
  LinkPair other_pair = ConnectOther();
  auto [c, d] = BindRouteOn(*other_pair.broker_link, *other_pair.worker_link, 3);
  PutWith(*c, "sent before");
  EXPECT_EQ(WaitForParcel(*d, nullptr), "sent before");
  const RouterTransferDescriptor descriptor = SendAway(c);
  EXPECT_EQ(descriptor.flags, 0u);
  EXPECT_TRUE(descriptor.link_state.is_null());
  EXPECT_EQ(descriptor.next_outbound, 1u);
  EXPECT_EQ(descriptor.next_inbound, 0u);
  EXPECT_EQ(descriptor.bypass_node, other_name_);
  EXPECT_EQ(descriptor.bypass_sublink, 3u);
  std::optional<NodeLink::Sublink> inward =
      broker_link_->LookUpSublink(descriptor.link_sublink);
  ASSERT_TRUE(inward);
  EXPECT_EQ(inward->link->GetLinkType(), LinkType::kPeripheralInward);

  // What the far peer sends now goes through the proxy to the new router.
  PutWith(*d, "through the proxy");
  std::unique_ptr<NodeMessage> forwarded =
      raw_peer_->WaitForMessage(id::kParcelTransfer);
  EXPECT_EQ(forwarded->Read<uint64_t>(8), descriptor.link_sublink);
  EXPECT_EQ(forwarded->Read<uint64_t>(16), 0u);
  d->Close();
}

TEST_F(RouterTransferRawTest, AProxyWhoseLinkCannotBeLockedOffersNoBypass) {
  LinkPair other_pair = ConnectOther();
  // The far side of c's link never marks it stable, so it cannot be locked.
  auto c = MakeRef<Router>();
  c->AttachOutwardLink(other_pair.broker_link->BindSublink(
      4, other_pair.broker_memory->GetInitialRouterLinkState(4),
      LinkType::kCentral, LinkSide::kA, c));
  const RouterTransferDescriptor descriptor = SendAway(c);
  EXPECT_EQ(descriptor.flags, 0u);
  EXPECT_FALSE(descriptor.bypass_node.is_valid());
  EXPECT_EQ(descriptor.bypass_sublink, 0u);
  EXPECT_TRUE(broker_link_->LookUpSublink(descriptor.link_sublink));
}

TEST_F(RouterTransferRawTest, ALinkFailingBeforeCompletionDisconnectsTheRoute) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct relink" : "proxy");
    if (!direct) {
      router_->Close();
      raw_transport_->Deactivate();
      SetUp();
    }
    auto [p, q] = Router::CreatePair();
    // Once p has closed, q has no local peer to relink and becomes a proxy.
    if (!direct)
      p->Close();
    RouterTransferDescriptor descriptor;
    q->DescribeForTransfer(*broker_link_, descriptor);
    EXPECT_EQ(descriptor.has(kDirect), direct);
    broker_link_->Deactivate();
    q->CompleteTransfer(*broker_link_, descriptor);
    if (direct) {
      EXPECT_EQ(StatusOf(*p), ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED |
                                  ipcz::IPCZ_PORTAL_STATUS_DEAD);
      p->Close();
    }
    EXPECT_FALSE(q->GetOutwardLinkForTesting());
    EXPECT_FALSE(broker_link_->LookUpRouter(descriptor.link_sublink));
    q->Close();
  }
}

struct DescriptorCase {
  const char* name;
  bool accepted;
  std::function<void(RouterTransferRawTest&, RouterTransferDescriptor&)> make;
};

class RouterTransferRefusalTest : public RouterTransferRawTest {
 public:
  using RouterTransferRawTest::NewLinkState;
};

RouterTransferDescriptor Direct(RouterTransferRawTest& test,
                                uint64_t link_sublink) {
  RouterTransferDescriptor descriptor;
  descriptor.flags = kDirect;
  descriptor.link_sublink = link_sublink;
  descriptor.retiring_sublink = link_sublink + 1;
  descriptor.link_state =
      static_cast<RouterTransferRefusalTest&>(test).NewLinkState();
  return descriptor;
}

const DescriptorCase kDescriptorCases[] = {
    {"a proxy's new router", true,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 20;
     }},
    {"a directly linked new router", true,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 22);
     }},
    {"a proxy's sublink already taken: disconnected, not refused", true,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 9;
     }},
    {"link sublink equal to the carrying sublink", false,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 0;
     }},
    {"retiring sublink equal to the link sublink", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.retiring_sublink = 24;
     }},
    {"retiring sublink equal to the carrying sublink", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.retiring_sublink = 0;
     }},
    {"retiring sublink already bound", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.retiring_sublink = 9;
     }},
    {"link sublink already bound", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 9);
       d.retiring_sublink = 26;
     }},
    {"a 32-byte link state", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.link_state.size = 32;
     }},
    {"a link state at an offset not a multiple of 8", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.link_state.offset += 4;
     }},
    {"no link state for a direct link", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.link_state = ipcz::FragmentDescriptor();
     }},
    {"a link state outside every buffer", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d = Direct(t, 24);
       d.link_state.offset = 0xfffffff8;
     }},
    {"a link state where none is allowed", false,
     [](RouterTransferRawTest& t, RouterTransferDescriptor& d) {
       d.link_sublink = 24;
       d.link_state = static_cast<RouterTransferRefusalTest&>(t).NewLinkState();
     }},
    {"a final length below the next inbound number", false,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 24;
       d.flags = kClosed;
       d.next_inbound = 5;
       d.peer_final_length = 4;
     }},
    {"a final length far beyond the next inbound number", false,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 24;
       d.flags = kClosed;
       d.peer_final_length = 2'000'000;
     }},
    {"sequence numbers near the end of their range", false,
     [](RouterTransferRawTest&, RouterTransferDescriptor& d) {
       d.link_sublink = 24;
       d.next_outbound = ~uint64_t{0};
     }},
};

TEST_F(RouterTransferRefusalTest, Table) {
  // Sublink 9 is taken by another route.
  auto bound = MakeRef<Router>();
  bound->AttachOutwardLink(broker_link_->BindSublink(
      9, {}, LinkType::kPeripheralOutward, LinkSide::kA, bound));
  uint64_t sequence_number = 0;
  for (const DescriptorCase& test_case : kDescriptorCases) {
    SCOPED_TRACE(test_case.name);
    RouterTransferDescriptor descriptor;
    test_case.make(*this, descriptor);
    const int64_t routers_before = Router::live_count_for_testing();
    NodeMessage message = TransferOf(sequence_number++, {&descriptor, 1}, 1);
    EXPECT_EQ(Receive(BytesOf(message)), test_case.accepted);
    if (!test_case.accepted) {
      // Nothing of a refused descriptor stays bound.
      EXPECT_EQ(Router::live_count_for_testing(), routers_before);
      for (uint64_t sublink :
           {descriptor.link_sublink, descriptor.retiring_sublink}) {
        if (sublink != 9 && sublink != 0) {
          EXPECT_FALSE(broker_link_->LookUpRouter(sublink));
        }
      }
    }
  }
  // Accepted ones reached the route's router, each with its portal.
  for (int i = 0; i < 3; ++i) {
    std::vector<Ref<ipcz::HandleObject>> objects;
    WaitForParcel(*router_, &objects);
    ASSERT_EQ(objects.size(), 1u);
    ASSERT_EQ(objects[0]->type(), ipcz::HandleObjectType::kPortal);
    static_cast<Router*>(objects[0].get())->Close();
  }
  EXPECT_FALSE(BrokerLinkFailed());
  bound->Close();
}

TEST_F(RouterTransferRefusalTest, DescriptorsMustMatchThePortalsOneToOne) {
  RouterTransferDescriptor descriptor;
  descriptor.link_sublink = 30;
  NodeMessage none_left = TransferOf(0, {}, 1);
  EXPECT_FALSE(Receive(BytesOf(none_left)));
  RouterTransferDescriptor two[2] = {descriptor, descriptor};
  two[1].link_sublink = 31;
  NodeMessage one_left_over = TransferOf(0, two, 1);
  EXPECT_FALSE(Receive(BytesOf(one_left_over)));
  // The router made for the first descriptor is let go again.
  EXPECT_FALSE(broker_link_->LookUpRouter(30));
}

// Whether the broker's link must take a portal so described over sublink
// 0, by the rules a descriptor must meet; sublink 9 is bound elsewhere, a
// link state in buffer 0 at 0xfffffff8 lies outside it and one in a buffer
// above 1000 is pending.
bool DescriptorUsable(const RouterTransferDescriptor& d) {
  constexpr uint64_t kMaxNumber = uint64_t{1} << 62;
  const bool direct = d.has(kDirect);
  if (d.link_sublink == 0 || (direct && (d.retiring_sublink == d.link_sublink ||
                                         d.retiring_sublink == 0))) {
    return false;
  }
  if (d.next_outbound > kMaxNumber || d.next_inbound > kMaxNumber ||
      d.retiring_inbound_length > kMaxNumber) {
    return false;
  }
  if (d.has(kClosed) && (d.peer_final_length > kMaxNumber ||
                         d.peer_final_length < d.next_inbound ||
                         d.peer_final_length - d.next_inbound >
                             ipcz::ParcelQueue::kMaxSequenceGap)) {
    return false;
  }
  if (!direct)
    return d.link_state.is_null();
  const bool state_usable =
      !d.link_state.is_null() && d.link_state.size >= 64 &&
      d.link_state.offset % 8 == 0 &&
      !(d.link_state.buffer_id == 0 && d.link_state.offset == 0xfffffff8);
  return state_usable && d.retiring_sublink != 9 && d.link_sublink != 9;
}

// Thousands of damaged descriptors inside parcels, each handed to the
// broker's link: each gets the verdict the descriptor rules give, none
// crashes the link, and neither memory nor handles pile up for them.
TEST_F(RouterTransferRefusalTest, MutatedDescriptorsGetTheirVerdict) {
  auto bound = MakeRef<Router>();
  bound->AttachOutwardLink(broker_link_->BindSublink(
      9, {}, LinkType::kPeripheralOutward, LinkSide::kA, bound));
  constexpr uint64_t kNumbers[] = {
      0,           1, 7, 1'000'000, uint64_t{1} << 62, (uint64_t{1} << 62) + 1,
      ~uint64_t{0}};
  constexpr uint64_t kFinalOffsets[] = {0, 1, 1'000'000, 1'000'001};
  const size_t memory_before = CommittedMemory();
  const int handles_before = CountOpenHandles();

  std::mt19937 random(172);
  auto pick = [&](auto& values) {
    return values[random() % std::size(values)];
  };
  auto make = [&](uint64_t fresh_sublink) {
    RouterTransferDescriptor d;
    d.flags = static_cast<uint8_t>(random() % 4);
    // Flag bits nobody reads, reserved bytes and offered bypasses do not
    // change the verdict.
    d.flags |= static_cast<uint8_t>(random() % 2 ? (random() % 64) << 2 : 0);
    for (uint8_t& byte : d.reserved)
      byte = static_cast<uint8_t>(random());
    if (random() % 3 == 0) {
      d.bypass_node = {random() | uint64_t{1}, random()};
      d.bypass_sublink = random();
    }
    const uint64_t kSublinks[] = {fresh_sublink, fresh_sublink, 0, 9};
    d.link_sublink = pick(kSublinks);
    const uint64_t kRetiring[] = {fresh_sublink + 1, fresh_sublink + 1, 0, 9,
                                  d.link_sublink};
    d.retiring_sublink = pick(kRetiring);
    const int state = random() % 6;
    if (state == 1) {
      d.link_state = {1000 + random() % 1000, 8 * (random() % 64), 64};
    } else if (state == 2) {
      // Its count goes with the descriptor.
      d.link_state = NewLinkState();
    } else if (state == 3) {
      d.link_state = {1000 + random() % 1000, 0, 32};
    } else if (state == 4) {
      d.link_state = {1000 + random() % 1000, 4, 64};
    } else if (state == 5) {
      d.link_state = {0, 0xfffffff8, 64};
    }
    if (random() % 2) {
      d.next_outbound = pick(kNumbers);
      d.next_inbound = pick(kNumbers);
      d.retiring_inbound_length = pick(kNumbers);
    }
    d.peer_final_length = random() % 4 == 0
                              ? pick(kNumbers)
                              : d.next_inbound + pick(kFinalOffsets);
    if (random() % 8 == 0)
      d.peer_final_length = d.next_inbound - 1;
    return d;
  };

  for (int i = 0; i < 3000; ++i) {
    const size_t portals = 1 + i % 2;
    RouterTransferDescriptor descriptors[2];
    bool expected = true;
    for (size_t p = 0; p < portals; ++p) {
      descriptors[p] = make(1000 + 4 * i + 2 * p);
      expected = expected && DescriptorUsable(descriptors[p]);
    }
    SCOPED_TRACE(testing::Message() << "case " << i);
    // Distinct numbers, so that accepted parcels do not collide.
    NodeMessage message = TransferOf(i, {descriptors, portals}, portals);
    EXPECT_EQ(Receive(BytesOf(message)), expected);
  }
  EXPECT_FALSE(BrokerLinkFailed());
  // Far final lengths and far numbers cost no storage for their gaps, and
  // nothing of a refused descriptor keeps a handle.
  EXPECT_LT(CommittedMemory(), memory_before + (32 << 20));
  EXPECT_LE(CountOpenHandles(), handles_before + 8);
  bound->Close();
}

TEST_F(NodeLinkChildTest, APortalSentToTheChildCarriesMessagesAndHandles) {
  test::NodeLinkChild child =
      test::StartNodeLinkChild(driver_, broker_, L"portal");
  auto [p, q] = Router::CreatePair();
  PutWith(*p, "queued before the move");
  PutWith(*child.router, "take q", {q});
  for (int i = 0; i < 10; ++i)
    PutWith(*p, "message " + std::to_string(i));
  ipcz::DriverSharedMemory memory =
      ipcz::DriverSharedMemory::Allocate(driver_, 4096);
  {
    ipcz::DriverMapping mapping = memory.Map();
    ASSERT_TRUE(mapping.is_valid());
    memcpy(mapping.span().data(), "shared", 6);
  }
  const IpczHandle box = ipcz::HandleObject::ToHandle(
      MakeRef<ipcz::ObjectBox>(memory.TakeMemory()));
  ASSERT_EQ(p->Put({reinterpret_cast<const uint8_t*>("boxed"), 5}, {&box, 1}),
            ipcz::IPCZ_RESULT_OK);

  // The child sends everything back over the moved portal, in order.
  EXPECT_EQ(WaitForParcel(*p, nullptr), "queued before the move");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(WaitForParcel(*p, nullptr), "message " + std::to_string(i));
  std::vector<Ref<ipcz::HandleObject>> objects;
  EXPECT_EQ(WaitForParcel(*p, &objects), "boxed");
  ASSERT_EQ(objects.size(), 1u);
  ASSERT_EQ(objects[0]->type(), ipcz::HandleObjectType::kBox);
  ipcz::DriverSharedMemory back(
      static_cast<ipcz::ObjectBox*>(objects[0].get())->TakeDriverObject());
  ipcz::DriverMapping mapping = back.Map();
  ASSERT_TRUE(mapping.is_valid());
  EXPECT_EQ(memcmp(mapping.span().data(), "shared", 6), 0);

  // Closing p reaches the moved portal, which ends the child.
  p->Close();
  ASSERT_EQ(::WaitForSingleObject(child.process.Handle(), INFINITE),
            WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.Handle(), &code));
  EXPECT_EQ(code, 0u);
  child.router->Close();
}

}  // namespace
}  // namespace mojo::core
