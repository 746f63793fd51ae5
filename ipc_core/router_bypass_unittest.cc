// Bypass of joined routes whose routers all live in this node: the two
// outer portals end up joined directly, the bridge routers go away, and
// parcels queued on either side before or during the bypass keep their
// order.
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/router.h"
#include "ipc_core/test/api_test_base.h"
#include "ipc_core/test/numbered_text.h"

namespace ipcz {
namespace {

class RouterBypassTest : public test::ApiTestBase {
 protected:
  static Router& RouterOf(IpczHandle portal) {
    return *static_cast<Router*>(HandleObject::FromHandle(portal));
  }
};

TEST_F(RouterBypassTest, JoinedLocalRoutesBecomeOneLinkKeepingOrder) {
  const int64_t routers_before = Router::live_count_for_testing();
  auto [a, b] = OpenPortals();
  auto [c, d] = OpenPortals();
  // Queued in the routers to be joined before the join.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(PutString(a, test::NumberedText("a", i)), IPCZ_RESULT_OK);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(PutString(d, test::NumberedText("d", i)), IPCZ_RESULT_OK);
  ASSERT_EQ(api_.MergePortals(b, c, 0, nullptr), IPCZ_RESULT_OK);

  EXPECT_EQ(RouterOf(a).GetLocalPeerForTesting().get(), &RouterOf(d));
  EXPECT_EQ(RouterOf(d).GetLocalPeerForTesting().get(), &RouterOf(a));
  for (int i = 5; i < 8; ++i)
    ASSERT_EQ(PutString(a, test::NumberedText("a", i)), IPCZ_RESULT_OK);
  for (int i = 3; i < 6; ++i)
    ASSERT_EQ(PutString(d, test::NumberedText("d", i)), IPCZ_RESULT_OK);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(GetString(d), test::NumberedText("a", i));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(GetString(a), test::NumberedText("d", i));
  IpczResult result;
  GetString(d, &result);
  EXPECT_EQ(result, IPCZ_RESULT_UNAVAILABLE);
  // Only the two outer routers are left.
  EXPECT_EQ(Router::live_count_for_testing(), routers_before + 2);
  Close(a);
  EXPECT_EQ(StatusFlags(d),
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);
  Close(d);
  EXPECT_EQ(Router::live_count_for_testing(), routers_before);
}

TEST_F(RouterBypassTest, AChainOfJoinedRoutesShrinksToItsEnds) {
  const int64_t routers_before = Router::live_count_for_testing();
  constexpr int kRoutes = 5;
  std::vector<std::pair<IpczHandle, IpczHandle>> routes;
  for (int i = 0; i < kRoutes; ++i)
    routes.push_back(OpenPortals());
  const IpczHandle first = routes.front().first;
  const IpczHandle last = routes.back().second;
  // Joins and traffic interleaved, so that bypasses meet parcels in flight.
  int sent_forward = 0;
  int sent_back = 0;
  for (int i = 0; i + 1 < kRoutes; ++i) {
    ASSERT_EQ(PutString(first, test::NumberedText("f", sent_forward++)),
              IPCZ_RESULT_OK);
    ASSERT_EQ(
        api_.MergePortals(routes[i].second, routes[i + 1].first, 0, nullptr),
        IPCZ_RESULT_OK);
    ASSERT_EQ(PutString(last, test::NumberedText("b", sent_back++)),
              IPCZ_RESULT_OK);
  }
  EXPECT_EQ(RouterOf(first).GetLocalPeerForTesting().get(), &RouterOf(last));
  for (int i = 0; i < sent_forward; ++i)
    EXPECT_EQ(GetString(last), test::NumberedText("f", i));
  for (int i = 0; i < sent_back; ++i)
    EXPECT_EQ(GetString(first), test::NumberedText("b", i));
  EXPECT_EQ(Router::live_count_for_testing(), routers_before + 2);
  Close(first);
  Close(last);
  EXPECT_EQ(Router::live_count_for_testing(), routers_before);
}

}  // namespace
}  // namespace ipcz
