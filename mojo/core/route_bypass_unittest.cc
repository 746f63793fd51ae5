// Bypass of bridge routers over real node links between nodes of this
// process: two routes joined on the broker whose far ends live on workers
// end up joined directly, the broker's routers go away, and every parcel
// arrives once and in order, both ways.
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router_link_state.h"
#include "ipc_core/test/numbered_text.h"
#include "mojo/core/test/node_link_test.h"

namespace mojo::core {
namespace {

class RouteBypassTest : public NodeLinkTest {
 protected:
  // Puts `count` parcels "<prefix><n>" on `router`, numbered from `from`.
  static void PutNumbered(Router& router,
                          const std::string& prefix,
                          int from,
                          int count) {
    for (int i = from; i < from + count; ++i)
      PutText(router, ipcz::test::NumberedText(prefix, i));
  }
  static void ExpectNumbered(Router& router,
                             const std::string& prefix,
                             int count) {
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(WaitForText(router), ipcz::test::NumberedText(prefix, i));
    char data[64];
    size_t num_bytes = sizeof(data);
    EXPECT_EQ(router.Get(0, data, &num_bytes, nullptr, nullptr, nullptr),
              ipcz::IPCZ_RESULT_UNAVAILABLE);
  }

  // Sends traffic both ways between `a` and `d` across a join of `b` and
  // `c` made while parcels are under way, then checks that only `a` and `d`
  // are left once everything has arrived.
  void JoinAndCheck(Ref<Router> a,
                    Ref<Router> b,
                    Ref<Router> c,
                    Ref<Router> d,
                    bool ends_share_a_node = false) {
    const int64_t routers_before = Router::live_count_for_testing();
    PutNumbered(*a, "a", 0, 5);
    PutNumbered(*d, "d", 0, 7);
    ASSERT_EQ(b->JoinRoutes(*c), ipcz::IPCZ_RESULT_OK);
    b = nullptr;
    c = nullptr;
    PutNumbered(*a, "a", 5, 2);
    PutNumbered(*d, "d", 7, 2);
    ExpectNumbered(*d, "a", 7);
    ExpectNumbered(*a, "d", 9);
    if (ends_share_a_node) {
      EXPECT_EQ(a->GetLocalPeerForTesting().get(), d.get());
    }
    // The joined routers are released once their links have drained.
    WaitUntil(
        [&] { return Router::live_count_for_testing() == routers_before - 2; });
    PutText(*a, "after");
    EXPECT_EQ(WaitForText(*d), "after");
    PutText(*d, "back");
    EXPECT_EQ(WaitForText(*a), "back");
    a->Close();
    WaitUntil([&] {
      ipcz::PortalStatus status = {sizeof(status)};
      d->QueryStatus(status);
      return (status.flags & ipcz::IPCZ_PORTAL_STATUS_DEAD) != 0;
    });
    d->Close();
  }
};

TEST_F(RouteBypassTest, RoutesJoinedOnTheBrokerBecomeALocalPairOnTheWorker) {
  Connect();
  auto [b, a] = BindRoute(0);
  auto [c, d] = BindRoute(1);
  JoinAndCheck(std::move(a), std::move(b), std::move(c), std::move(d),
               /*ends_share_a_node=*/true);
}

TEST_F(RouteBypassTest, RoutesJoinedOnTheBrokerBecomeALinkBetweenWorkers) {
  Connect();
  auto other =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  const NodeName other_name = broker_->MakeRandomName();
  LinkPair second = ConnectPair(other, other_name, /*raw=*/false);
  auto [b, a] = BindRoute(0);
  auto [c, d] = BindRouteOn(*second.broker_link, *second.worker_link, 0);
  JoinAndCheck(std::move(a), std::move(b), std::move(c), std::move(d));
  // The workers were introduced to each other for the new link.
  EXPECT_TRUE(worker_->FindLink(other_name));
  other->Close();
}

// One joined router's outward peer lives on the broker too: the bypass
// gives that peer a link to the worker, whichever side the join starts on.
TEST_F(RouteBypassTest, ALocalRouteJoinedToARemoteOneGoesDirect) {
  Connect();
  auto [a, b] = Router::CreatePair();
  auto [c, d] = BindRoute(5);
  JoinAndCheck(std::move(a), std::move(b), std::move(c), std::move(d));
}

TEST_F(RouteBypassTest, ARemoteRouteJoinedToALocalOneGoesDirect) {
  Connect();
  auto [a, b] = Router::CreatePair();
  auto [c, d] = BindRoute(6);
  JoinAndCheck(std::move(d), std::move(c), std::move(b), std::move(a));
}

// A link state a peer could name: an initial state of the primary buffer
// that no route of these tests uses.
ipcz::FragmentDescriptor SpareState(int index) {
  return {0, static_cast<uint32_t>(256 + 64 * (8 + index)), 64};
}

// Bypass messages from a peer that do not fit the routers' state. On the
// broker, `outward` (sublink 0) and `other` (sublink 1) lead to the raw
// peer and have each sent it a parcel; `inner` has a local outward link and is
// bound to sublink 3 as if it were a proxy's inward link; `bare` (sublink 4)
// has no outward link; `cut` (sublink 7) is disconnected.
class BypassVerdictTest : public RouteBypassTest {
 protected:
  struct Routers {
    Ref<Router> outward, other, inner, inner_peer, bare, cut, marker;
  };

  void SetUpRouters() {
    Connect(/*raw_worker=*/true);
    r_.outward = BindBrokerRouter(0);
    r_.other = BindBrokerRouter(1);
    r_.marker = BindBrokerRouter(11);
    // Sent and never answered, so that links retired by a bypass wait for
    // the peer's parcels and stay.
    PutText(*r_.outward, "out");
    PutText(*r_.other, "other");
    auto [inner, inner_peer] = Router::CreatePair();
    r_.inner = inner;
    r_.inner_peer = inner_peer;
    ASSERT_TRUE(broker_link_->BindSublink(
        3, {}, ipcz::LinkType::kPeripheralInward, LinkSide::kA, r_.inner));
    r_.bare = MakeRef<Router>();
    ASSERT_TRUE(broker_link_->BindSublink(4, {}, ipcz::LinkType::kCentral,
                                          LinkSide::kA, r_.bare));
    r_.cut = MakeRef<Router>();
    r_.cut->OnRouteDisconnected(ipcz::LinkType::kCentral);
    ASSERT_TRUE(broker_link_->BindSublink(7, {}, ipcz::LinkType::kCentral,
                                          LinkSide::kA, r_.cut));
  }
  void TearDownRouters() {
    for (Ref<Router>* router :
         {&r_.outward, &r_.other, &r_.inner, &r_.inner_peer, &r_.bare, &r_.cut,
          &r_.marker}) {
      (*router)->Close();
      *router = nullptr;
    }
  }

  Ref<Router> BindBrokerRouter(uint64_t sublink) {
    auto router = MakeRef<Router>();
    router->AttachOutwardLink(broker_link_->BindSublink(
        sublink, broker_memory_->GetInitialRouterLinkState(sublink),
        ipcz::LinkType::kCentral, LinkSide::kA, router));
    return router;
  }

  // Whether the broker's link accepted every message: a parcel for
  // `marker` sent after them arrives only if none failed the link.
  bool SendAll(std::vector<NodeMessage>& messages) {
    for (NodeMessage& message : messages)
      SendRaw(message);
    NodeMessage parcel = Build(id::kParcelTransfer);
    parcel.Write<uint64_t>(8, 11);
    parcel.Write<uint32_t>(28, 1);
    SendRaw(parcel);
    WaitUntil([&] {
      ipcz::PortalStatus status = {sizeof(status)};
      r_.marker->QueryStatus(status);
      return status.num_local_parcels > 0 || BrokerLinkFailed();
    });
    return !BrokerLinkFailed();
  }

  Routers r_;
};

NodeMessage Request(uint64_t sublink, const NodeName& node, uint64_t target) {
  NodeMessage m = Build(id::kBypassRequest);
  m.Write<uint64_t>(8, sublink);
  m.Write<NodeName>(24, node);
  m.Write<uint64_t>(40, target);
  return m;
}
NodeMessage Offer(const NodeName& node,
                  uint64_t sublink,
                  uint64_t length,
                  uint64_t new_sublink,
                  ipcz::FragmentDescriptor state) {
  NodeMessage m = Build(id::kBypassLinkOffer);
  m.Write<NodeName>(8, node);
  m.Write<uint64_t>(24, sublink);
  m.Write<uint64_t>(32, length);
  m.Write<uint64_t>(40, new_sublink);
  m.Write<ipcz::FragmentDescriptor>(48, state);
  return m;
}
NodeMessage StopOrder(uint64_t sublink, uint64_t in, uint64_t out) {
  NodeMessage m = Build(id::kProxyStopOrder);
  m.Write<uint64_t>(8, sublink);
  m.Write<uint64_t>(16, in);
  m.Write<uint64_t>(24, out);
  return m;
}
NodeMessage Notice(uint64_t sublink, uint64_t in) {
  NodeMessage m = Build(id::kProxyStopNotice);
  m.Write<uint64_t>(8, sublink);
  m.Write<uint64_t>(16, in);
  return m;
}
NodeMessage WithLinkOrder(uint64_t sublink,
                          uint64_t new_sublink,
                          ipcz::FragmentDescriptor state,
                          uint64_t in) {
  NodeMessage m = Build(id::kBypassWithLinkOrder);
  m.Write<uint64_t>(8, sublink);
  m.Write<uint64_t>(16, new_sublink);
  m.Write<ipcz::FragmentDescriptor>(24, state);
  m.Write<uint64_t>(40, in);
  return m;
}
NodeMessage LocalStopOrder(uint64_t sublink, uint64_t out) {
  NodeMessage m = Build(id::kLocalPeerProxyStopOrder);
  m.Write<uint64_t>(8, sublink);
  m.Write<uint64_t>(16, out);
  return m;
}

struct VerdictCase {
  const char* name;
  // Built from the broker's and the peer's names.
  std::function<std::vector<NodeMessage>(const NodeName& broker,
                                         const NodeName& peer)>
      messages;
  bool accepted;
};

const VerdictCase kVerdictCases[] = {
    {"request over a link that is not the outward one",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(3, broker, 1));
       return m;
     },
     false},
    {"request to a router without an outward link",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(4, broker, 1));
       return m;
     },
     true},
    {"request for an unbound sublink",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(9, broker, 1));
       return m;
     },
     true},
    {"local request naming the requester itself",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(0, broker, 0));
       return m;
     },
     false},
    {"local request naming a sublink without router",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(0, broker, 9));
       return m;
     },
     true},
    {"local request whose target's link is not on this sublink",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(0, broker, 3));
       return m;
     },
     false},
    {"local bypass, then a notice setting a known length",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(0, broker, 1));
       m.push_back(Notice(0, 0));
       return m;
     },
     false},
    {"local bypass, then a stop order for the target",
     [](auto& broker, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Request(0, broker, 1));
       m.push_back(StopOrder(1, 0, 0));
       return m;
     },
     false},
    {"offer naming an unknown node",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Offer({5, 6}, 0, 0, 100, SpareState(0)));
       return m;
     },
     true},
    {"offer naming a sublink without router",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 9, 0, 100, SpareState(0)));
       return m;
     },
     true},
    {"offer without a usable link state",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 0, 0, 100, {0, 260, 64}));
       return m;
     },
     false},
    {"offer to a router whose outward link is local",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 3, 0, 100, SpareState(0)));
       return m;
     },
     false},
    {"offer over the old link's own node link",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 0, 0, 100, SpareState(0)));
       return m;
     },
     true},
    {"second offer while the first link is still retiring",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 0, 1, 100, SpareState(0)));
       m.push_back(Offer(peer, 0, 0, 101, SpareState(1)));
       return m;
     },
     false},
    {"offer with a length far beyond the queue",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 0, 2'000'000, 100, SpareState(0)));
       return m;
     },
     false},
    {"offer on a sublink already bound",
     [](auto&, auto& peer) {
       std::vector<NodeMessage> m;
       m.push_back(Offer(peer, 0, 0, 1, SpareState(0)));
       return m;
     },
     true},
    {"stop order to a router that retires nothing",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(StopOrder(0, 0, 0));
       return m;
     },
     false},
    {"notice to a router that retires nothing",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Notice(0, 0));
       return m;
     },
     false},
    {"notice to a disconnected router",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(Notice(7, 0));
       return m;
     },
     true},
    {"order with a null link state",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(WithLinkOrder(0, 100, {~uint64_t{0}, 0, 0}, 0));
       return m;
     },
     false},
    {"order to a router whose outward link is local",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(WithLinkOrder(3, 100, SpareState(0), 0));
       return m;
     },
     false},
    {"order to a disconnected router",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(WithLinkOrder(7, 100, SpareState(0), 0));
       return m;
     },
     true},
    {"local stop order to a router that retires nothing",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(LocalStopOrder(0, 0));
       return m;
     },
     false},
    {"local stop order to a disconnected router",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(LocalStopOrder(7, 0));
       return m;
     },
     true},
    {"adopted order, then a local stop order over the new link",
     [](auto&, auto&) {
       std::vector<NodeMessage> m;
       m.push_back(WithLinkOrder(0, 100, SpareState(0), 0));
       m.push_back(LocalStopOrder(100, 0));
       return m;
     },
     false},
};

TEST_F(BypassVerdictTest, Table) {
  const int64_t routers_before = Router::live_count_for_testing();
  for (const VerdictCase& c : kVerdictCases) {
    SCOPED_TRACE(c.name);
    SetUpRouters();
    std::vector<NodeMessage> messages = c.messages(broker_name_, worker_name_);
    EXPECT_EQ(SendAll(messages), c.accepted);
    TearDownRouters();
    broker_link_->Deactivate();
    raw_transport_->Deactivate();
    raw_transport_ = nullptr;
  }
  // Whatever the messages did, failing the link released every router.
  WaitUntil([&] { return Router::live_count_for_testing() == routers_before; });
}

// A bypass request whose target cannot be had, as a node nobody knows or
// as a sublink with no router on this node, is accepted and disconnects
// the requester's route.
TEST_F(BypassVerdictTest, ARequestForATargetThatCannotBeHadDisconnects) {
  const struct {
    const char* name;
    bool local;
  } kCases[] = {{"unknown node", false}, {"local sublink without router", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUpRouters();
    std::vector<NodeMessage> messages;
    messages.push_back(
        c.local ? Request(0, broker_name_, 9) : Request(0, {5, 6}, 1));
    EXPECT_TRUE(SendAll(messages));
    WaitUntil([&] {
      ipcz::PortalStatus status = {sizeof(status)};
      r_.outward->QueryStatus(status);
      return (status.flags & ipcz::IPCZ_PORTAL_STATUS_DEAD) != 0;
    });
    EXPECT_FALSE(r_.outward->GetOutwardLinkForTesting());
    // The other routes on the link are untouched.
    EXPECT_TRUE(r_.other->GetOutwardLinkForTesting());
    TearDownRouters();
    broker_link_->Deactivate();
    raw_transport_->Deactivate();
    raw_transport_ = nullptr;
  }
}

// An offer for a router whose old link leads elsewhere is taken only from
// the node the far side locked that link for: from a second worker it is
// refused unless the lock names that worker.
TEST_F(BypassVerdictTest, AnOfferFromAnotherNodeNeedsTheLockForThatNode) {
  const NodeName other_name = broker_->MakeRandomName();
  const struct {
    const char* name;
    bool lock;
    bool for_other;
  } kCases[] = {{"not locked", false, false},
                {"locked for the first worker", true, false},
                {"locked for the second worker", true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUpRouters();
    auto other =
        MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
    LinkPair second = ConnectPair(other, other_name, /*raw=*/true);
    auto second_peer = MakeRef<RawPeer>();
    second.worker_transport->set_listener(
        Ref<ipcz::NodeMessageListener>::Share(second_peer.get()));
    ASSERT_EQ(second.worker_transport->Activate(), ipcz::IPCZ_RESULT_OK);
    if (c.lock) {
      // As the raw peer's proxy would have locked it for a bypass.
      ipcz::FragmentRef<ipcz::RouterLinkState> state =
          broker_memory_->GetInitialRouterLinkState(0);
      state->MarkStable(LinkSide::kA);
      state->MarkStable(LinkSide::kB);
      ASSERT_TRUE(state->TryLock(LinkSide::kB));
      state->allowed_bypass_source = c.for_other ? other_name : worker_name_;
    }
    NodeMessage offer = Offer(worker_name_, 0, 0, 100, SpareState(0));
    ASSERT_EQ(second.worker_transport->Transmit(offer), ipcz::IPCZ_RESULT_OK);
    const bool accepted = c.lock && c.for_other;
    WaitUntil([&] {
      return accepted ? second.broker_link->LookUpRouter(100).get() ==
                            r_.outward.get()
                      : !broker_->FindLink(other_name);
    });
    // Either way the first link is unharmed.
    EXPECT_FALSE(BrokerLinkFailed());
    if (accepted) {
      Ref<ipcz::RouterLink> link = r_.outward->GetOutwardLinkForTesting();
      ASSERT_TRUE(link && link->AsRemote());
      EXPECT_EQ(link->AsRemote()->node_link().get(), second.broker_link.get());
    }
    TearDownRouters();
    second.broker_link->Deactivate();
    second.worker_transport->Deactivate();
    other->Close();
    broker_link_->Deactivate();
    raw_transport_->Deactivate();
    raw_transport_ = nullptr;
  }
}

// Random bypass messages straight into the broker's handlers: bogus
// sublinks, lengths, names and link states, each answered without harm.
TEST_F(BypassVerdictTest, RandomMessagesGetAVerdict) {
  const int64_t routers_before = Router::live_count_for_testing();
  std::mt19937_64 random(27);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    SetUpRouters();
    const NodeName names[] = {broker_name_, worker_name_, {}, {1, 2}};
    const uint64_t lengths[] = {0, 1, 3, 1'000'000, 1'000'001, ~uint64_t{0}};
    auto pick_sublink = [&] {
      const uint64_t sublinks[] = {0, 1, 3, 4, 7, 9, 100, 101};
      return sublinks[random() % 8];
    };
    auto pick_state = [&]() -> ipcz::FragmentDescriptor {
      switch (random() % 4) {
        case 0:
          return SpareState(random() % 3);
        case 1:
          return {~uint64_t{0}, 0, 0};
        case 2:
          return {random() % 3, static_cast<uint32_t>(random()), 64};
        default:
          return {0, static_cast<uint32_t>(8 * (random() % 8192)),
                  static_cast<uint32_t>(random() % 128)};
      }
    };
    for (int i = 0; i < 100; ++i) {
      const uint64_t length = lengths[random() % 6];
      const uint64_t other_length = lengths[random() % 6];
      NodeMessage message;
      bool verdict = false;
      switch (random() % 6) {
        case 0:
          message =
              Request(pick_sublink(), names[random() % 4], pick_sublink());
          verdict = broker_link_->OnBypassRequest(message);
          break;
        case 1:
          message = Offer(names[random() % 4], pick_sublink(), length,
                          pick_sublink(), pick_state());
          verdict = broker_link_->OnBypassLinkOffer(message);
          break;
        case 2:
          message = StopOrder(pick_sublink(), length, other_length);
          verdict = broker_link_->OnProxyStopOrder(message);
          break;
        case 3:
          message = Notice(pick_sublink(), length);
          verdict = broker_link_->OnProxyStopNotice(message);
          break;
        case 4:
          message = WithLinkOrder(pick_sublink(), pick_sublink(), pick_state(),
                                  length);
          verdict = broker_link_->OnBypassWithLinkOrder(message);
          break;
        default:
          message = LocalStopOrder(pick_sublink(), length);
          verdict = broker_link_->OnLocalPeerProxyStopOrder(message);
          break;
      }
      ++(verdict ? accepted : refused);
    }
    TearDownRouters();
    broker_link_->Deactivate();
    raw_transport_->Deactivate();
    raw_transport_ = nullptr;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  WaitUntil([&] { return Router::live_count_for_testing() == routers_before; });
}

}  // namespace
}  // namespace mojo::core
