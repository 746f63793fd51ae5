/*
 * Checks a router's behaviour through the portal calls and, where a certain internal state is
 * needed, by feeding a bare router directly. Parcels with chosen sequence numbers, closures and
 * disconnections are handed to it in orders that a local pair would not produce. The tests follow
 * which parcels become readable, when the status turns from peer closed to dead, and who owns
 * attached handles after success, failure or closure. Bare routers are closed by hand at the end
 * of each test, as no handle does it for them.
 */
#include "ipc_core/router.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/local_peer_link.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/test/api_test_base.h"

namespace ipcz {
namespace {

using test::ApiTestBase;

class RouterTest : public ApiTestBase {};

// Builds a parcel with sequence number `n`, so that a test can deliver parcels with gaps, repeats
// or out of order.
std::unique_ptr<Parcel> MakeRouterParcel(uint64_t n, const std::string& text) {
  auto parcel = std::make_unique<Parcel>(n);
  parcel->AllocateData(text.size());
  if (!text.empty())
    memcpy(parcel->data_view().data(), text.data(), text.size());
  return parcel;
}

TEST_F(RouterTest, GetOnEmptyThenClosedPortal) {
  auto [a, b] = OpenPortals();
  IpczResult result;
  GetString(b, &result);
  EXPECT_EQ(result, IPCZ_RESULT_UNAVAILABLE);
  ASSERT_EQ(PutString(a, "one"), IPCZ_RESULT_OK);
  ASSERT_EQ(PutString(a, "two"), IPCZ_RESULT_OK);
  Close(a);
  // Everything sent before the close arrived: peer closed, not yet dead.
  EXPECT_EQ(StatusFlags(b), IPCZ_PORTAL_STATUS_PEER_CLOSED);
  EXPECT_EQ(GetString(b), "one");
  EXPECT_EQ(GetString(b), "two");
  // Reading the last parcel is what adds the dead flag: the peer is gone and nothing is left to
  // read.
  EXPECT_EQ(StatusFlags(b),
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);
  GetString(b, &result);
  // An empty portal now answers "not found" instead of "unavailable", telling a reader to stop
  // waiting.
  EXPECT_EQ(result, IPCZ_RESULT_NOT_FOUND);
  EXPECT_EQ(PutString(b, "late"), IPCZ_RESULT_NOT_FOUND);
  Close(b);
}

TEST_F(RouterTest, GetWithSmallBuffersReportsNeedsOrTakesPartially) {
  auto [a, b] = OpenPortals();
  auto [c, d] = OpenPortals();
  // The handle goes with the put; the portal comes back under a new one.
  const HandleObject* const sent = HandleObject::FromHandle(c);
  const IpczHandle attached[] = {c};
  ASSERT_EQ(api_.Put(a, "hello", 5, attached, 1, 0, nullptr), IPCZ_RESULT_OK);
  EXPECT_EQ(HandleObject::FromHandle(c), nullptr);

  char buffer[8];
  size_t num_bytes = 2;
  size_t num_handles = 0;
  IpczHandle handles[2] = {};
  // Room for 2 of 5 bytes and 0 of 1 handles. The call takes nothing and overwrites both counts
  // with what the parcel needs, so the same parcel is still there for the next calls.
  EXPECT_EQ(api_.Get(b, 0, nullptr, buffer, &num_bytes, handles, &num_handles,
                     nullptr),
            IPCZ_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(num_bytes, 5u);
  EXPECT_EQ(num_handles, 1u);
  // A capacity without a buffer.
  num_bytes = 8;
  EXPECT_EQ(api_.Get(b, 0, nullptr, nullptr, &num_bytes, handles, &num_handles,
                     nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);

  // The failed calls changed the counts, so the small capacities have to be set again.
  num_bytes = 2;
  num_handles = 0;
  IpczHandle parcel = 0;
  // With partial allowed the same capacities succeed: two bytes are copied, no handle moves, and
  // the parcel itself comes back under a handle of its own.
  EXPECT_EQ(api_.Get(b, IPCZ_GET_PARTIAL, nullptr, buffer, &num_bytes, handles,
                     &num_handles, &parcel),
            IPCZ_RESULT_OK);
  EXPECT_EQ(std::string(buffer, num_bytes), "he");
  EXPECT_EQ(num_handles, 0u);
  // The portal not taken stays in the returned parcel.
  num_handles = 2;
  num_bytes = sizeof(buffer);
  ASSERT_EQ(api_.Get(parcel, 0, nullptr, buffer, &num_bytes, handles,
                     &num_handles, nullptr),
            IPCZ_RESULT_OK);
  ASSERT_EQ(num_handles, 1u);
  // A new handle value, but the same portal object that was sent.
  EXPECT_EQ(HandleObject::FromHandle(handles[0]), sent);
  // The portal's link to `d` survived the trip inside the parcel.
  EXPECT_EQ(PutString(d, "through"), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(handles[0]), "through");
  for (IpczHandle h : {a, b, handles[0], d, parcel})
    Close(h);
}

TEST_F(RouterTest, OutOfOrderParcelsWaitForTheGapAndFireNewParcelOnce) {
  // A bare router without any link: parcels arrive only through the direct calls below.
  Ref<Router> router = MakeRef<Router>();
  struct Record {
    int calls = 0;
    uint32_t flags = 0;
    uint64_t parcels = 0;
  } record;
  // Captures nothing, so that it converts to a plain function pointer; its state travels in the
  // event's context, which points to `record`.
  auto handler = [](const TrapEvent* event) {
    auto* r = reinterpret_cast<Record*>(event->context);
    ++r->calls;
    r->flags = event->condition_flags;
    r->parcels = event->status->num_local_parcels;
  };
  const TrapConditions conditions = {sizeof(conditions),
                                     IPCZ_TRAP_NEW_LOCAL_PARCEL};
  ASSERT_EQ(router->InstallTrap(conditions, handler,
                                reinterpret_cast<uint64_t>(&record), nullptr,
                                nullptr),
            IPCZ_RESULT_OK);
  router->TakeInboundParcel(MakeRouterParcel(2, "c"));
  router->TakeInboundParcel(MakeRouterParcel(1, "b"));
  EXPECT_EQ(record.calls, 0);  // behind a gap: not readable
  PortalStatus status = {sizeof(status)};
  router->QueryStatus(status);
  EXPECT_EQ(status.num_local_parcels, 0u);
  // Parcel 0 closes the gap, so 0, 1 and 2 become readable in one step. The trap fires once for
  // all three, not once for each.
  router->TakeInboundParcel(MakeRouterParcel(0, "a"));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.flags, IPCZ_TRAP_NEW_LOCAL_PARCEL);
  EXPECT_EQ(record.parcels, 3u);
  // A duplicate is dropped.
  router->TakeInboundParcel(MakeRouterParcel(1, "again"));
  // Had "again" taken the place of "b", the one-byte buffer would be too small and this `Get`
  // would fail.
  for (const char* expected : {"a", "b", "c"}) {
    char byte = 0;
    size_t num_bytes = 1;
    ASSERT_EQ(router->Get(0, &byte, &num_bytes, nullptr, nullptr, nullptr),
              IPCZ_RESULT_OK);
    EXPECT_EQ(std::string(1, byte), expected);
  }
  router->Close();
}

TEST_F(RouterTest, ClosureAnnouncedTwice) {
  Ref<Router> router = MakeRef<Router>();
  // The first announcement fixes the final length at 2. Repeating it or naming a longer one is
  // accepted without effect, while the shorter length 1 is refused.
  EXPECT_TRUE(router->OnRouteClosed(LinkType::kCentral, 2));
  EXPECT_TRUE(router->OnRouteClosed(LinkType::kCentral, 3));
  EXPECT_TRUE(router->OnRouteClosed(LinkType::kCentral, 2));
  EXPECT_FALSE(router->OnRouteClosed(LinkType::kCentral, 1));
  // Unchanged: two parcels are still expected.
  router->TakeInboundParcel(MakeRouterParcel(0, "a"));
  router->TakeInboundParcel(MakeRouterParcel(1, "b"));
  // With a final length of 2 only the numbers 0 and 1 are valid, so parcel 2 lies past the end.
  router->TakeInboundParcel(MakeRouterParcel(2, "dropped"));
  PortalStatus status = {sizeof(status)};
  router->QueryStatus(status);
  EXPECT_EQ(status.num_local_parcels, 2u);
  // Not dead yet, because two parcels are still unread.
  EXPECT_EQ(status.flags, IPCZ_PORTAL_STATUS_PEER_CLOSED);
  // A length too far beyond the base is refused.
  Ref<Router> other = MakeRef<Router>();
  // The new router's base is 0, so this length is exactly one past the largest gap allowed.
  EXPECT_FALSE(other->OnRouteClosed(LinkType::kCentral,
                                    ParcelQueue::kMaxSequenceGap + 1));
  router->Close();
  other->Close();
}

TEST_F(RouterTest, LinkOfferedAfterDisconnectionIsToldAndNeverUsed) {
  Ref<Router> disconnected = MakeRef<Router>();
  // With nothing waiting to be read, the disconnection makes the router dead at once.
  disconnected->OnRouteDisconnected(LinkType::kCentral);
  PortalStatus status = {sizeof(status)};
  disconnected->QueryStatus(status);
  EXPECT_EQ(status.flags,
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);

  Ref<Router> other = MakeRef<Router>();
  auto [link_a, link_b] = LocalPeerLink::CreatePair(
      LinkType::kCentral, disconnected, other, /*initially_stable=*/true);
  // The healthy side attaches first. When the disconnected router then turns its own link down,
  // the other end is already in place to hear of it.
  other->AttachOutwardLink(std::move(link_b));
  disconnected->AttachOutwardLink(std::move(link_a));
  // The other side learned of the disconnection.
  other->QueryStatus(status);
  EXPECT_EQ(status.flags,
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);
  EXPECT_EQ(other->Put({}, {}), IPCZ_RESULT_NOT_FOUND);
  disconnected->Close();
  other->Close();
}

TEST_F(RouterTest, DisconnectionKeepsTheReadableRun) {
  Ref<Router> router = MakeRef<Router>();
  router->TakeInboundParcel(MakeRouterParcel(0, "a"));
  router->TakeInboundParcel(MakeRouterParcel(2, "c"));
  // Parcel 1 can no longer arrive, so the sequence is cut at the gap: "a" stays readable and "c"
  // is given up.
  router->OnRouteDisconnected(LinkType::kCentral);
  char byte = 0;
  size_t num_bytes = 1;
  EXPECT_EQ(router->Get(0, &byte, &num_bytes, nullptr, nullptr, nullptr),
            IPCZ_RESULT_OK);
  // "Not found" rather than "unavailable", since the missing parcel will never come.
  EXPECT_EQ(router->Get(0, &byte, &num_bytes, nullptr, nullptr, nullptr),
            IPCZ_RESULT_NOT_FOUND);
  router->Close();
}

TEST_F(RouterTest, JoinRoutesForwardsBothWaysAndRefusesUsedPortals) {
  auto [a, b] = OpenPortals();
  auto [c, d] = OpenPortals();
  // After the merge `a` and `d` are each other's peers; `b` and `c` are consumed and must not be
  // used or closed again.
  ASSERT_EQ(api_.MergePortals(b, c, 0, nullptr), IPCZ_RESULT_OK);
  ASSERT_EQ(PutString(a, "to d"), IPCZ_RESULT_OK);
  ASSERT_EQ(PutString(d, "to a"), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(d), "to d");
  EXPECT_EQ(GetString(a), "to a");

  auto [e, f] = OpenPortals();
  auto [g, h] = OpenPortals();
  ASSERT_EQ(PutString(e, "used"), IPCZ_RESULT_OK);
  // `e` has sent a parcel, which rules it out for merging.
  EXPECT_EQ(api_.MergePortals(e, g, 0, nullptr),
            IPCZ_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(GetString(f), "used");
  // `f` has received one, and having read it does not help: it is the past use that counts, not a
  // filled queue. The used portal comes second here and first above, so both positions are
  // checked.
  EXPECT_EQ(api_.MergePortals(h, f, 0, nullptr),
            IPCZ_RESULT_FAILED_PRECONDITION);
  // The refusals left the portals usable.
  ASSERT_EQ(PutString(g, "after"), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(h), "after");
  for (IpczHandle handle : {a, d, e, f, g, h})
    Close(handle);
}

TEST_F(RouterTest, ClosurePropagatesThroughAChainOfJoinedRoutes) {
  const int64_t routers_before = Router::live_count_for_testing();
  constexpr int kRoutes = 6;
  std::vector<std::pair<IpczHandle, IpczHandle>> routes;
  for (int i = 0; i < kRoutes; ++i)
    routes.push_back(OpenPortals());
  // Five merges turn six pairs into one route. Only the first portal of the first pair and the
  // second portal of the last pair remain.
  for (int i = 0; i + 1 < kRoutes; ++i) {
    ASSERT_EQ(
        api_.MergePortals(routes[i].second, routes[i + 1].first, 0, nullptr),
        IPCZ_RESULT_OK);
  }
  const IpczHandle first = routes.front().first;
  const IpczHandle last = routes.back().second;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(PutString(first, std::to_string(i)), IPCZ_RESULT_OK);
  // Closing right after the puts must not overtake them: all ten parcels are still read below
  // before the far end turns dead.
  Close(first);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(GetString(last), std::to_string(i));
  EXPECT_EQ(StatusFlags(last),
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);
  Close(last);
  // Every router of the chain went with the closure.
  EXPECT_EQ(Router::live_count_for_testing(), routers_before);
}

TEST_F(RouterTest, FailedPutLeavesAttachedObjectsWithTheCaller) {
  // The far end's closure is known (its final length fixed) while a parcel
  // is still missing, so the status does not say peer closed yet: the put
  // builds its parcel and only the send finds the route closed.
  Ref<Router> router = MakeRef<Router>();
  // A final length of 1 means that parcel 0 is still due, and it never arrives in this test.
  ASSERT_TRUE(router->OnRouteClosed(LinkType::kCentral, 1));
  PortalStatus status = {sizeof(status)};
  router->QueryStatus(status);
  ASSERT_EQ(status.flags, 0u);

  std::atomic<int> closes{0};
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                          test::TestDriver::NewObject(closes)};
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  // The box is already attached when the send fails, so the put has to hand it back instead of
  // destroying it with the parcel.
  EXPECT_EQ(router->Put({}, {&box, 1}), IPCZ_RESULT_NOT_FOUND);
  EXPECT_EQ(closes, 0);
  // The same through a two-phase put.
  uint64_t transaction = 0;
  // Succeeds because the status does not show the closure yet; the commit is the step that fails.
  ASSERT_EQ(router->BeginPut(0, nullptr, nullptr, &transaction),
            IPCZ_RESULT_OK);
  EXPECT_EQ(router->EndPut(transaction, 0, {&box, 1}, 0),
            IPCZ_RESULT_NOT_FOUND);
  EXPECT_EQ(closes, 0);
  // The handle is still the caller's, and closes its object exactly once.
  BoxContents peek = {sizeof(peek)};
  // Peeking reads the contents without emptying the box, so the box still owns the object when it
  // is closed below.
  ASSERT_EQ(api_.Unbox(box, IPCZ_UNBOX_PEEK, nullptr, &peek), IPCZ_RESULT_OK);
  EXPECT_EQ(peek.object, contents.object);
  Close(box);
  EXPECT_EQ(closes, 1);
  router->Close();
}

TEST_F(RouterTest, UnreadParcelsCloseTheirObjectsWithThePortal) {
  std::atomic<int> closes{0};
  auto [a, b] = OpenPortals();
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                          test::TestDriver::NewObject(closes)};
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  ASSERT_EQ(api_.Put(a, nullptr, 0, &box, 1, 0, nullptr), IPCZ_RESULT_OK);
  Close(a);
  // The sender's closure leaves the delivered parcel alone; it now belongs to the receiving
  // portal.
  EXPECT_EQ(closes, 0);
  // Closing the receiver discards its unread parcel and, with it, the box and the object.
  Close(b);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace ipcz
