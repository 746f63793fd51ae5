// Bypasses that must wait for a link state: the node link's memory has no
// free state block and its capacity request is held, so the bypass waits
// for the allocation and resumes when it is answered. A granted request
// completes the bypass; after a failed one the route keeps working through
// the routers it would have cut out.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router_link_state.h"
#include "ipc_core/test/numbered_text.h"
#include "mojo/core/test/node_link_test.h"

namespace mojo::core {
namespace {

using ipcz::Fragment;
using ipcz::IpczHandle;
using ipcz::test::NumberedText;

uint32_t StatusOf(Router& router) {
  ipcz::PortalStatus status = {sizeof(status)};
  router.QueryStatus(status);
  return status.flags;
}

class LinkStateWaitTest : public NodeLinkTest,
                          public testing::WithParamInterface<bool> {
 protected:
  ~LinkStateWaitTest() override {
    for (auto& [memory, fragment] : taken_)
      memory->FreeFragment(fragment);
  }

  bool granted() const { return GetParam(); }

  // Takes every free state block of `memory` and holds its capacity
  // requests, so that no link state can be had until `Release`.
  void Exhaust(const Ref<NodeLinkMemory>& memory) {
    memory->HoldCapacityRequestsForTesting();
    for (;;) {
      Fragment fragment =
          memory->AllocateFragment(sizeof(ipcz::RouterLinkState));
      if (fragment.is_null())
        break;
      taken_.emplace_back(memory, fragment);
    }
    ASSERT_TRUE(memory->TryAllocateRouterLinkState().is_null());
  }
  void Release(const Ref<NodeLinkMemory>& memory) {
    memory->ReleaseCapacityRequestsForTesting(granted());
  }

  static void PutPortal(Router& router, Ref<Router> portal) {
    IpczHandle handle = ipcz::HandleObject::ToHandle(std::move(portal));
    ASSERT_EQ(
        router.Put({reinterpret_cast<const uint8_t*>("take"), 4}, {&handle, 1}),
        ipcz::IPCZ_RESULT_OK);
  }
  static Ref<Router> WaitForPortal(Router& router) {
    for (;;) {
      char data[16];
      IpczHandle handle = 0;
      size_t num_bytes = sizeof(data);
      size_t num_handles = 1;
      const ipcz::IpczResult result =
          router.Get(0, data, &num_bytes, &handle, &num_handles, nullptr);
      if (result == ipcz::IPCZ_RESULT_OK) {
        EXPECT_EQ(num_handles, 1u);
        Ref<ipcz::HandleObject> object =
            ipcz::HandleObject::TakeFromHandle(handle);
        if (!object || object->type() != ipcz::HandleObjectType::kPortal)
          return nullptr;
        return Ref<Router>::Adopt(static_cast<Router*>(object.release()));
      }
      EXPECT_EQ(result, ipcz::IPCZ_RESULT_UNAVAILABLE);
      if (result != ipcz::IPCZ_RESULT_UNAVAILABLE)
        return nullptr;
      base::PlatformThread::Sleep(base::Milliseconds(1));
    }
  }

  // Sends numbered parcels both ways and checks that each arrives once and
  // in order; `sent_[0]` counts what went from `x` to `y` so far.
  void Traffic(Router& x, Router& y, int count) {
    for (int i = 0; i < count; ++i) {
      PutText(x, NumberedText("x", sent_[0] + i));
      PutText(y, NumberedText("y", sent_[1] + i));
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(WaitForText(y), NumberedText("x", sent_[0] + i));
      EXPECT_EQ(WaitForText(x), NumberedText("y", sent_[1] + i));
    }
    sent_[0] += count;
    sent_[1] += count;
  }
  // Parcels put before the bypass could start and read after it ended.
  void PutEarly(Router& x, Router& y, int count) {
    for (int i = 0; i < count; ++i) {
      PutText(x, NumberedText("x", sent_[0] + i));
      PutText(y, NumberedText("y", sent_[1] + i));
    }
    early_ = count;
  }
  void ReadEarly(Router& x, Router& y) {
    for (int i = 0; i < early_; ++i) {
      EXPECT_EQ(WaitForText(y), NumberedText("x", sent_[0] + i));
      EXPECT_EQ(WaitForText(x), NumberedText("y", sent_[1] + i));
    }
    sent_[0] += early_;
    sent_[1] += early_;
  }
  static void ExpectNothingMore(Router& router) {
    char data[64];
    size_t num_bytes = sizeof(data);
    EXPECT_EQ(router.Get(0, data, &num_bytes, nullptr, nullptr, nullptr),
              ipcz::IPCZ_RESULT_UNAVAILABLE);
  }
  // Closing `closing` makes `staying` dead once it read the rest.
  static void ExpectClosureReaches(Ref<Router> closing, Ref<Router> staying) {
    closing->Close();
    WaitUntil(
        [&] { return StatusOf(*staying) & ipcz::IPCZ_PORTAL_STATUS_DEAD; });
    staying->Close();
  }

  std::vector<std::pair<Ref<NodeLinkMemory>, Fragment>> taken_;
  int sent_[2] = {0, 0};
  int early_ = 0;
};

// One end of a local pair moves to the worker while no link state can be
// had: the direct relink is not possible, so the old router stays as a
// proxy whose outward peer is on its own node, and bypasses itself once a
// state arrives.
TEST_P(LinkStateWaitTest, AProxyToALocalPeerWaitsForItsLinkState) {
  Connect();
  auto [a, b] = BindRoute(0);
  auto [p, q] = Router::CreatePair();
  const int64_t routers_before = Router::live_count_for_testing();
  Exhaust(broker_memory_);
  for (int i = 0; i < 3; ++i)
    PutText(*p, NumberedText("x", i));
  sent_[0] = 3;
  PutPortal(*a, std::move(q));
  Ref<Router> moved = WaitForPortal(*b);
  ASSERT_TRUE(moved);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForText(*moved), NumberedText("x", i));
  // Still through the proxy: the pair's link is local, the moved end's a
  // peripheral one.
  ASSERT_TRUE(p->GetOutwardLinkForTesting());
  EXPECT_FALSE(p->GetOutwardLinkForTesting()->AsRemote());
  EXPECT_EQ(moved->GetOutwardLinkForTesting()->GetLinkType(),
            ipcz::LinkType::kPeripheralOutward);
  Traffic(*p, *moved, 4);
  PutEarly(*p, *moved, 5);
  Release(broker_memory_);
  ReadEarly(*p, *moved);
  Traffic(*p, *moved, 3);

  if (!granted()) {
    // The route still works, and the local end's closure gets through: the
    // failed bypass gave up its lock on the pair's link. (A later flush
    // may try the bypass again.)
    ExpectNothingMore(*p);
    ExpectNothingMore(*moved);
    ExpectClosureReaches(std::move(p), std::move(moved));
  } else {
    // The moved router took the proxy's place.
    WaitUntil(
        [&] { return Router::live_count_for_testing() == routers_before; });
    Ref<ipcz::RouterLink> link = p->GetOutwardLinkForTesting();
    ASSERT_TRUE(link && link->AsRemote());
    EXPECT_EQ(link->GetLinkType(), ipcz::LinkType::kCentral);
    EXPECT_EQ(link->AsRemote()->node_link().get(), broker_link_.get());
    Traffic(*p, *moved, 2);
    ExpectNothingMore(*p);
    ExpectNothingMore(*moved);
    ExpectClosureReaches(std::move(moved), std::move(p));
  }
  // Proxy included, nothing of the pair is left.
  WaitUntil(
      [&] { return Router::live_count_for_testing() == routers_before - 2; });
  a->Close();
  b->Close();
}

// The local end closes while the proxy waits for its state: the closure
// waits too, and reaches the moved end once the state came or failed.
TEST_P(LinkStateWaitTest, ClosingTheLocalEndWhileTheProxyWaits) {
  Connect();
  auto [a, b] = BindRoute(0);
  auto [p, q] = Router::CreatePair();
  const int64_t routers_before = Router::live_count_for_testing();
  Exhaust(broker_memory_);
  PutPortal(*a, std::move(q));
  Ref<Router> moved = WaitForPortal(*b);
  ASSERT_TRUE(moved);
  Traffic(*p, *moved, 2);
  PutEarly(*p, *moved, 3);
  p->Close();
  p = nullptr;
  Release(broker_memory_);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForText(*moved), NumberedText("x", sent_[0] + i));
  WaitUntil([&] { return StatusOf(*moved) & ipcz::IPCZ_PORTAL_STATUS_DEAD; });
  moved->Close();
  moved = nullptr;
  WaitUntil(
      [&] { return Router::live_count_for_testing() == routers_before - 2; });
  a->Close();
  b->Close();
}

// A local route joined to a remote one while no link state can be had on
// the node link of the remote one: the bridge waits for a state, then
// gives the local route's end a link of its own to the worker.
TEST_P(LinkStateWaitTest, ABridgeToALocalPeerWaitsForItsLinkState) {
  Connect();
  auto [a, b] = Router::CreatePair();
  auto [c, d] = BindRoute(5);
  const int64_t routers_before = Router::live_count_for_testing();
  // No state on either side of the link: the hold of the broker's side
  // leaves the worker's capacity requests (its own sends run short of
  // blocks too) free, and one granted gives the bridge its state before the
  // test let it.
  Exhaust(broker_memory_);
  Exhaust(worker_memory_);
  PutEarly(*a, *d, 3);
  ASSERT_EQ(b->JoinRoutes(*c), ipcz::IPCZ_RESULT_OK);
  b = nullptr;
  c = nullptr;
  ReadEarly(*a, *d);
  EXPECT_FALSE(a->GetOutwardLinkForTesting()->AsRemote());
  Traffic(*a, *d, 4);
  PutEarly(*a, *d, 5);
  Release(worker_memory_);
  Release(broker_memory_);
  ReadEarly(*a, *d);
  Traffic(*a, *d, 3);

  if (!granted()) {
    ExpectNothingMore(*a);
    ExpectNothingMore(*d);
    ExpectClosureReaches(std::move(a), std::move(d));
  } else {
    // Both bridge routers go, and the local end gets its own link to the
    // worker; the two need not come in that order.
    WaitUntil(
        [&] { return Router::live_count_for_testing() == routers_before - 2; });
    Ref<ipcz::RouterLink> link;
    WaitUntil([&] {
      link = a->GetOutwardLinkForTesting();
      return link && link->AsRemote();
    });
    EXPECT_EQ(link->GetLinkType(), ipcz::LinkType::kCentral);
    Traffic(*a, *d, 2);
    ExpectNothingMore(*a);
    ExpectNothingMore(*d);
    ExpectClosureReaches(std::move(d), std::move(a));
  }
  WaitUntil(
      [&] { return Router::live_count_for_testing() == routers_before - 4; });
}

// A portal whose peer lives on a second worker moves to the first worker,
// which already has a link to the second one but no link state on it: the
// moved router's bypass of the proxy waits for a state.
TEST_P(LinkStateWaitTest, ANewLinkToTheProxysPeerWaitsForItsLinkState) {
  Connect();
  const NodeName other_name = broker_->MakeRandomName();
  auto other =
      MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver_, nullptr);
  LinkPair other_pair = ConnectPair(other, other_name, /*raw=*/false);
  auto [a, b] = BindRoute(0);
  auto [c, d] =
      BindRouteOn(*other_pair.broker_link, *other_pair.worker_link, 0);
  // The workers are introduced before the move.
  std::atomic<bool> introduced{false};
  worker_->FindOrRequestLink(other_name, [&](Ref<NodeLink> link) {
    EXPECT_TRUE(link);
    introduced = true;
  });
  WaitUntil([&] { return introduced.load(); });
  Ref<NodeLink> direct = worker_->FindLink(other_name);
  ASSERT_TRUE(direct);
  Ref<NodeLinkMemory> memory = direct->memory();
  const int64_t routers_before = Router::live_count_for_testing();
  Exhaust(memory);
  const size_t waiting = memory->WaitingCapacityCallersForTesting();

  PutEarly(*c, *d, 3);
  PutPortal(*a, std::move(c));
  Ref<Router> moved = WaitForPortal(*b);
  ASSERT_TRUE(moved);
  // The moved router's try and its wait, both for a state.
  WaitUntil([&] {
    return memory->WaitingCapacityCallersForTesting() >= waiting + 2;
  });
  ReadEarly(*moved, *d);
  Traffic(*moved, *d, 4);
  PutEarly(*moved, *d, 5);
  Release(memory);
  ReadEarly(*moved, *d);
  Traffic(*moved, *d, 3);

  if (!granted()) {
    // The proxy stays and keeps forwarding.
    EXPECT_EQ(Router::live_count_for_testing(), routers_before + 1);
    EXPECT_EQ(moved->GetOutwardLinkForTesting()->GetLinkType(),
              ipcz::LinkType::kPeripheralOutward);
    ExpectNothingMore(*moved);
    ExpectNothingMore(*d);
    // Closure cannot cross the proxy here: its outward link keeps the
    // lock of the dropped bypass, and the moved router's link is not
    // central.
    moved->Close();
    d->Close();
  } else {
    WaitUntil(
        [&] { return Router::live_count_for_testing() == routers_before; });
    Ref<ipcz::RouterLink> link = moved->GetOutwardLinkForTesting();
    ASSERT_TRUE(link && link->AsRemote());
    EXPECT_EQ(link->GetLinkType(), ipcz::LinkType::kCentral);
    EXPECT_EQ(link->AsRemote()->node_link().get(), direct.get());
    Traffic(*moved, *d, 2);
    ExpectNothingMore(*moved);
    ExpectNothingMore(*d);
    ExpectClosureReaches(std::move(moved), std::move(d));
  }
  a->Close();
  b->Close();
  direct = nullptr;
  other->Close();
}

INSTANTIATE_TEST_SUITE_P(GrantedOrFailed,
                         LinkStateWaitTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Granted" : "Failed";
                         });

}  // namespace
}  // namespace mojo::core
