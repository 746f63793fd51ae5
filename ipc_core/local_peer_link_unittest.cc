/*
 * Tests a local link pair built by CreatePair over two bare routers. The cases read the shared
 * status word as a number, so that a lock, wait or stability change made through one side can be
 * checked from the other. They also cover what is dropped once the peer is detached. A pair holds
 * references to its routers, so the tests detach both links before they end.
 */
#include "ipc_core/local_peer_link.h"

#include <memory>
#include <string>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "ipc_core/parcel.h"
#include "ipc_core/router.h"
#include "ipc_core/test/test_object.h"

namespace ipcz {
namespace {

TEST(LocalPeerLinkTest, PairSidesTypesAndInitialState) {
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  auto [stable_a, stable_b] =
      LocalPeerLink::CreatePair(LinkType::kCentral, a, b, true);
  EXPECT_EQ(stable_a->GetLinkType(), LinkType::kCentral);
  EXPECT_EQ(stable_a->SharedState(), stable_b->SharedState());
  EXPECT_EQ(stable_a->SharedState()->status.load(), RouterLinkState::kStable);
  EXPECT_EQ(stable_a->LocalPeerRouter().get(), b.get());
  EXPECT_EQ(stable_b->LocalPeerRouter().get(), a.get());
  EXPECT_EQ(stable_a->AsRemote(), nullptr);

  // A second pair over the same two routers gets a state of its own, which starts at 0 when the
  // pair is not initially stable.
  auto [bridge_a, bridge_b] =
      LocalPeerLink::CreatePair(LinkType::kBridge, a, b, false);
  EXPECT_EQ(bridge_b->GetLinkType(), LinkType::kBridge);
  EXPECT_EQ(bridge_a->SharedState()->status.load(), 0u);
  for (RouterLink* link :
       {stable_a.get(), stable_b.get(), bridge_a.get(), bridge_b.get()}) {
    link->Detach();
  }
  EXPECT_FALSE(stable_a->LocalPeerRouter());
}

TEST(LocalPeerLinkTest, StateKnownAtOnce) {
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  auto [link_a, link_b] =
      LocalPeerLink::CreatePair(LinkType::kCentral, a, b, false);
  bool ran = false;
  // The callback writes through a pointer to a local, so it has to run before the call returns,
  // and the next line checks that it did.
  link_a->RunWhenStateKnown(base::BindOnce([](bool* r) { *r = true; }, &ran));
  EXPECT_TRUE(ran);
  link_a->Detach();
  link_b->Detach();
}

TEST(LocalPeerLinkTest, LockingBypassSourceAndWaking) {
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  auto [link_a, link_b] =
      LocalPeerLink::CreatePair(LinkType::kCentral, a, b, false);
  RouterLinkState& state = *link_a->SharedState();
  const NodeName name{1, 2};

  link_a->MarkStable();
  EXPECT_FALSE(link_a->LockForBypass(name));  // B not stable: A waits
  // 5 is 1 for A being stable plus 4 for A waiting; B's stable bit, worth 2, is still missing.
  EXPECT_EQ(state.status.load(), 5u);
  link_b->MarkStable();
  EXPECT_EQ(state.status.load(), 7u);
  EXPECT_TRUE(link_b->WakePeerIfWaiting());  // clears A's waiting bit
  EXPECT_EQ(state.status.load(), 3u);
  EXPECT_FALSE(link_b->WakePeerIfWaiting());

  EXPECT_TRUE(link_a->LockForBypass(name));
  // 19 is 3, both sides stable, plus 16 for the lock held by A.
  EXPECT_EQ(state.status.load(), 19u);
  EXPECT_TRUE(link_b->IsBypassAllowedFrom(name));
  EXPECT_FALSE(link_b->IsBypassAllowedFrom(NodeName{1, 3}));
  EXPECT_FALSE(link_a->IsBypassAllowedFrom(name));  // A holds the lock
  EXPECT_FALSE(link_b->LockForClosure());
  link_a->Unlock();
  EXPECT_EQ(state.status.load(), 3u);
  EXPECT_TRUE(link_b->LockForClosure());
  // 35 is 3 plus 32: a lock taken by B uses another bit than A's 16.
  EXPECT_EQ(state.status.load(), 35u);
  link_a->Detach();
  link_b->Detach();
}

TEST(LocalPeerLinkTest, DetachedPeerDropsParcelsAndAnnouncements) {
  test::TestObjectCounters counters;
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  auto [link_a, link_b] =
      LocalPeerLink::CreatePair(LinkType::kCentral, a, b, true);
  // B's side is detached first so that A's link finds no router to deliver to. The parcel owns the
  // object, so dropping it must close and destroy the object once.
  link_b->Detach();
  auto parcel = std::make_unique<Parcel>(0);
  std::vector<Ref<HandleObject>> objects;
  objects.push_back(test::MakeTestObject(counters));
  parcel->SetObjects(std::move(objects));
  link_a->CarryParcel(std::move(parcel));
  EXPECT_EQ(counters.closes, 1);
  EXPECT_EQ(counters.destructions, 1);
  link_a->CarryRouteClosure(0);
  PortalStatus status = {sizeof(status)};
  b->QueryStatus(status);
  EXPECT_EQ(status.flags, 0u);
  link_a->Detach();
}

TEST(LocalPeerLinkTest, DebugText) {
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  auto [link_a, link_b] =
      LocalPeerLink::CreatePair(LinkType::kCentral, a, b, true);
  const std::string text = link_a->DebugText();
  // rfind with position 0 matches at the start of the text or not at all, so it tests a prefix.
  EXPECT_EQ(text.rfind("A-side link to local peer ", 0), 0u);
  EXPECT_NE(text.find(" on B side"), std::string::npos);
  EXPECT_EQ(link_b->DebugText().rfind("B-side", 0), 0u);
  link_a->Detach();
  link_b->Detach();
}

}  // namespace
}  // namespace ipcz
