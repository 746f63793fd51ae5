/*
 * Checks the entry points from outside: which arguments are refused, with which result, and that a
 * refusal leaves handles, transactions and output values as they were. Most tests spoil one
 * argument at a time, then make a correct call to show that the objects still work. Others follow
 * ownership by counting how often a driver object is closed or an application destroyer runs while
 * a box is closed, sent or emptied. The last test looks at the mark that tells a trap handler
 * whether it runs inside a call.
 */
#include "ipc_core/ipcz_entry_points.h"

#include <atomic>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "ipc_core/api_call_scope.h"
#include "ipc_core/test/api_test_base.h"
#include "ipc_core/test/test_driver.h"

namespace ipcz {
namespace {

using test::ApiTestBase;
using test::TestDriver;

// The base supplies `api_`, `driver_`, a ready `node_` and the short helpers for opening portals,
// passing strings and closing.
class IpczEntryPointsTest : public ApiTestBase {};

// `InstallTrap` refuses a null handler, so tests in which no event matters pass this one.
void IgnoreEvent(const TrapEvent*) {}

TEST_F(IpczEntryPointsTest, OneInstance) {
  EXPECT_EQ(GetIpczEntryPoints(), GetIpczEntryPoints());
}

TEST_F(IpczEntryPointsTest, CloseChecksAndResultsByType) {
  EXPECT_EQ(api_.Close(0, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);

  IpczHandle node = 0;
  ASSERT_EQ(api_.CreateNode(&driver_, 0, nullptr, &node), IPCZ_RESULT_OK);
  EXPECT_EQ(api_.Close(node, 0, nullptr), IPCZ_RESULT_OK);

  // The driver object adds one to this counter when the driver closes it, which makes the
  // ownership visible.
  std::atomic<int> closes{0};
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                          TestDriver::NewObject(closes)};
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  EXPECT_EQ(api_.Close(box, 0, nullptr), IPCZ_RESULT_OK);
  // Closing the box is what closed the object inside, and it did so once.
  EXPECT_EQ(closes, 1);

  auto [a, b] = OpenPortals();
  ASSERT_EQ(PutString(a, "x"), IPCZ_RESULT_OK);
  IpczHandle parcel = 0;
  char byte;
  size_t num_bytes = 1;
  // Asking for `parcel` as well gives a third kind of handle to close, next to the node and the
  // box.
  ASSERT_EQ(
      api_.Get(b, 0, nullptr, &byte, &num_bytes, nullptr, nullptr, &parcel),
      IPCZ_RESULT_OK);
  EXPECT_EQ(api_.Close(parcel, 0, nullptr), IPCZ_RESULT_OK);
  Close(a);
  Close(b);
}

// Every entry refuses, with 3 and without touching any object, a handle
// that was closed (also once its slot holds a new handle), one whose
// object was sent away, and values never handed out.
TEST_F(IpczEntryPointsTest, StaleAndMadeUpHandlesAreRefused) {
  // The peer is kept open, to show at the end that it saw this close and nothing else disturbed
  // it.
  auto [closed, peer] = OpenPortals();
  Close(closed);
  // The freed slot is taken again at once; the old value stays refused.
  auto [reused, reused_peer] = OpenPortals();
  // The low 32 bits name the slot. Unless they match, the slot was not taken again and the test
  // would not cover a stale value whose slot is in use; the upper half then tells the two apart.
  ASSERT_EQ(static_cast<uint32_t>(reused), static_cast<uint32_t>(closed));
  auto [a, b] = OpenPortals();
  auto [sent, sent_peer] = OpenPortals();
  // Sending takes `sent` away from this side. The parcel stays unread at `b` on purpose, as it is
  // counted at the end.
  ASSERT_EQ(api_.Put(a, "s", 1, &sent, 1, 0, nullptr), IPCZ_RESULT_OK);
  int local = 0;
  // Seven values that name nothing, each for a different reason, from a closed handle to a plain
  // stack address.
  const IpczHandle bad_handles[] = {
      closed,
      sent,
      closed + (uint64_t{2} << 32),  // a generation the slot has not reached
      reused + 0x10000,              // a slot never used
      0x12345,
      reinterpret_cast<IpczHandle>(&local),
      ~uint64_t{0},
  };
  // Each entry wraps one call so that the handle is its only bad argument. With seven handles and
  // sixteen entries, the loops below make 112 calls.
  const std::function<IpczResult(IpczHandle)> entries[] = {
      [&](IpczHandle h) { return api_.Close(h, 0, nullptr); },
      [&](IpczHandle h) {
        // The size is set correctly, so that the handle alone can be the cause of the refusal.
        PortalStatus status = {sizeof(status)};
        return api_.QueryStatus(h, 0, nullptr, &status);
      },
      [&](IpczHandle h) { return api_.Put(h, "x", 1, nullptr, 0, 0, nullptr); },
      // As an attachment of a put on a good portal.
      [&](IpczHandle h) { return api_.Put(a, "x", 1, &h, 1, 0, nullptr); },
      [&](IpczHandle h) {
        // A valid place for the transaction, since a null one would be refused for its own sake.
        uint64_t transaction = 0;
        return api_.BeginPut(h, 0, nullptr, nullptr, nullptr, &transaction);
      },
      [&](IpczHandle h) {
        // Transaction 1 gets past the check for 0, which leaves the handle as the reason for the
        // refusal.
        return api_.EndPut(h, 1, 0, nullptr, 0, 0, nullptr);
      },
      [&](IpczHandle h) {
        return api_.Get(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
      },
      [&](IpczHandle h) {
        uint64_t transaction = 0;
        return api_.BeginGet(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &transaction);
      },
      [&](IpczHandle h) { return api_.EndGet(h, 1, 0, nullptr, nullptr); },
      [&](IpczHandle h) {
        const TrapConditions conditions = {sizeof(conditions),
                                           IPCZ_TRAP_PEER_CLOSED};
        // Conditions and handler are valid, so the refusal comes from the portal lookup.
        return api_.InstallTrap(h, &conditions, IgnoreEvent, 0, 0, nullptr,
                                nullptr, nullptr);
      },
      [&](IpczHandle h) { return api_.MergePortals(h, b, 0, nullptr); },
      [&](IpczHandle h) { return api_.RejectParcel(h, 1, 0, nullptr); },
      [&](IpczHandle h) {
        BoxContents contents = {sizeof(contents)};
        return api_.Unbox(h, IPCZ_UNBOX_PEEK, nullptr, &contents);
      },
      [&](IpczHandle h) {
        BoxContents contents = {sizeof(contents)};
        return api_.Unbox(h, 0, nullptr, &contents);
      },
      [&](IpczHandle h) {
        // An application object with value 1 is acceptable content; only the node handle is wrong.
        BoxContents contents = {sizeof(contents),
                                IPCZ_BOX_TYPE_APPLICATION_OBJECT, 1};
        IpczHandle box = 0;
        return api_.Box(h, &contents, 0, nullptr, &box);
      },
      [&](IpczHandle h) {
        IpczHandle x = 0, y = 0;
        return api_.OpenPortals(h, 0, nullptr, &x, &y);
      },
  };
  for (size_t i = 0; i < std::size(bad_handles); ++i) {
    for (size_t j = 0; j < std::size(entries); ++j) {
      // Names the failing pair by its indexes, as the expectation below is one line shared by all
      // the calls.
      SCOPED_TRACE(testing::Message() << "handle " << i << ", entry " << j);
      EXPECT_EQ(entries[j](bad_handles[i]), IPCZ_RESULT_INVALID_ARGUMENT);
    }
  }
  // The handles around them still work, and nothing was put or merged.
  EXPECT_TRUE(StatusFlags(peer) & IPCZ_PORTAL_STATUS_PEER_CLOSED);
  // `reused` shares its slot with the closed handle, so this shows that refusing the old value did
  // no harm to the new one.
  ASSERT_EQ(PutString(reused, "live"), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(reused_peer), "live");
  PortalStatus status = {sizeof(status)};
  ASSERT_EQ(api_.QueryStatus(b, 0, nullptr, &status), IPCZ_RESULT_OK);
  // The one parcel is the "s" sent above. A refused put that had still queued its "x" would make
  // this 2, and a merge that went through would have used up `b`.
  EXPECT_EQ(status.num_local_parcels, 1u);
  for (IpczHandle h : {peer, reused, reused_peer, a, b, sent_peer})
    Close(h);
}

TEST_F(IpczEntryPointsTest, CreateNodeChecks) {
  IpczHandle node = 0;
  EXPECT_EQ(api_.CreateNode(nullptr, 0, nullptr, &node),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.CreateNode(&driver_, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // One byte short of the 48 the record takes.
  CreateNodeOptions options = {47};
  EXPECT_EQ(api_.CreateNode(&driver_, 0, &options, &node),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // None of the refused calls wrote to the output.
  EXPECT_EQ(node, 0u);
  options.size = 48;
  EXPECT_EQ(api_.CreateNode(&driver_, 0, &options, &node), IPCZ_RESULT_OK);
  EXPECT_NE(node, 0u);
  Close(node);
}

TEST_F(IpczEntryPointsTest, ConnectNodeChecksInOrder) {
  std::atomic<int> closes{0};
  // Thirteen elements, so that even the count above the limit has real room behind it and is
  // refused for its value alone.
  IpczHandle portals[13] = {};
  auto [a, b] = OpenPortals();
  // A made-up number will do, because the cases in the table are refused before the driver is
  // given the transport.
  const IpczDriverHandle transport = 0x1000;
  // One row for each spoiled argument. Two rows share the count of 13 and differ in the node,
  // which shows which check comes first.
  struct Case {
    IpczHandle node;
    IpczDriverHandle transport;
    size_t count;
    IpczHandle* out;
    IpczResult expected;
  } cases[] = {
      {0, transport, 1, portals, IPCZ_RESULT_INVALID_ARGUMENT},
      {node_, 0, 1, portals, IPCZ_RESULT_INVALID_ARGUMENT},
      {a, transport, 1, portals, IPCZ_RESULT_INVALID_ARGUMENT},
      {node_, transport, 0, portals, IPCZ_RESULT_INVALID_ARGUMENT},
      {node_, transport, 1, nullptr, IPCZ_RESULT_INVALID_ARGUMENT},
      // The count is checked after the other arguments.
      {0, transport, 13, portals, IPCZ_RESULT_INVALID_ARGUMENT},
      {node_, transport, 13, portals, IPCZ_RESULT_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_.ConnectNode(c.node, c.transport, c.count, 0, nullptr, c.out),
              c.expected);
  }
  // The array is shared by the rows, so a single write by one of the refused calls would show up
  // here.
  for (IpczHandle portal : portals)
    EXPECT_EQ(portal, 0u);
  // Twelve passes the checks; the broker then finds no shared memory for
  // a primary buffer in the test driver, and the transport is closed.
  EXPECT_EQ(api_.ConnectNode(node_, TestDriver::NewObject(closes), 12, 0,
                             nullptr, portals),
            IPCZ_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(closes, 1);
  Close(a);
  Close(b);
}

TEST_F(IpczEntryPointsTest, OpenPortalsChecks) {
  IpczHandle a = 0, b = 0;
  EXPECT_EQ(api_.OpenPortals(0, 0, nullptr, &a, &b),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.OpenPortals(node_, 0, nullptr, nullptr, &b),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.OpenPortals(node_, 0, nullptr, &a, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &a, &b), IPCZ_RESULT_OK);
  IpczHandle c = 0, d = 0;
  // A live handle of the wrong type: `a` is a portal, not a node.
  EXPECT_EQ(api_.OpenPortals(a, 0, nullptr, &c, &d),
            IPCZ_RESULT_INVALID_ARGUMENT);
  Close(a);
  Close(b);
}

TEST_F(IpczEntryPointsTest, MergePortalsRefusalsKeepHandles) {
  auto [a, b] = OpenPortals();
  EXPECT_EQ(api_.MergePortals(a, 0, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.MergePortals(a, node_, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // From here the handles themselves are good, and it is the join that is refused: a portal with
  // itself, then the two ends of one pair in both orders.
  EXPECT_EQ(api_.MergePortals(a, a, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.MergePortals(a, b, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.MergePortals(b, a, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  // Both still work.
  EXPECT_EQ(PutString(a, "still"), IPCZ_RESULT_OK);
  // The text arrives, so the refused merges neither used up the handles nor cut the route.
  EXPECT_EQ(GetString(b), "still");
  Close(a);
  Close(b);
}

TEST_F(IpczEntryPointsTest, QueryStatusChecks) {
  auto [a, b] = OpenPortals();
  // One byte less than the 32 the record takes.
  PortalStatus status = {31};
  EXPECT_EQ(api_.QueryStatus(0, 0, nullptr, &status),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.QueryStatus(a, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.QueryStatus(node_, 0, nullptr, &status),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.QueryStatus(a, 0, nullptr, &status),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // Larger than the record, to show that extra room is accepted and that the size is set back to
  // 32.
  status.size = 40;
  ASSERT_EQ(PutString(b, "abc"), IPCZ_RESULT_OK);
  EXPECT_EQ(api_.QueryStatus(a, 0, nullptr, &status), IPCZ_RESULT_OK);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.flags, 0u);
  // The parcel put on `b` waits at `a`, and its three bytes are counted there. Asking for the
  // status does not consume it.
  EXPECT_EQ(status.num_local_parcels, 1u);
  EXPECT_EQ(status.num_local_bytes, 3u);
  Close(a);
  Close(b);
}

TEST_F(IpczEntryPointsTest, PutChecks) {
  auto [a, b] = OpenPortals();
  // Attachments are passed by address, so the invalid value needs a variable to live in.
  const IpczHandle zero = 0;
  EXPECT_EQ(api_.Put(0, "x", 1, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Put(node_, "x", 1, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // One byte is promised, but there is nothing to read it from.
  EXPECT_EQ(api_.Put(a, nullptr, 1, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Put(a, "x", 1, &zero, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // A portal on itself or on its own peer.
  EXPECT_EQ(api_.Put(a, "x", 1, &a, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Put(a, "x", 1, &b, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // A node, a parcel handle: they never travel.
  EXPECT_EQ(api_.Put(a, "x", 1, &node_, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // One handle named twice.
  auto [c, d] = OpenPortals();
  // One handle stands for one reference, so it cannot be sent away twice in the same parcel.
  const IpczHandle twice[] = {c, c};
  EXPECT_EQ(api_.Put(a, "x", 1, twice, 2, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  IpczResult result;
  GetString(b, &result);
  // Unavailable means that `b` is open but has nothing to read, so none of the refused puts got
  // through.
  EXPECT_EQ(result, IPCZ_RESULT_UNAVAILABLE);
  // `c` and `d` are still there to close, because a refused put leaves its attachments with the
  // sender.
  for (IpczHandle h : {a, b, c, d})
    Close(h);
}

TEST_F(IpczEntryPointsTest, BeginAndEndPutChecks) {
  auto [a, b] = OpenPortals();
  uint64_t transaction = 0;
  EXPECT_EQ(api_.BeginPut(0, 0, nullptr, nullptr, nullptr, &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.BeginPut(a, 0, nullptr, nullptr, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.BeginPut(node_, 0, nullptr, nullptr, nullptr, &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // No data or size pointer is needed for a put without bytes.
  ASSERT_EQ(api_.BeginPut(a, 0, nullptr, nullptr, nullptr, &transaction),
            IPCZ_RESULT_OK);
  EXPECT_EQ(api_.EndPut(0, transaction, 0, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.EndPut(a, 0, 0, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.EndPut(node_, transaction, 0, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // A count of one handle with no array behind it.
  EXPECT_EQ(api_.EndPut(a, transaction, 0, nullptr, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // Differs from the open transaction, so the router does not recognise it, although it is not 0.
  EXPECT_EQ(api_.EndPut(a, transaction + 8, 0, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // The transaction survived every refusal.
  EXPECT_EQ(api_.EndPut(a, transaction, 0, nullptr, 0, 0, nullptr),
            IPCZ_RESULT_OK);
  IpczResult result;
  // An empty string alone could also mean that nothing came. Result 0 on the next line shows that
  // an empty parcel really arrived, where an empty queue would give 14.
  EXPECT_EQ(GetString(b, &result), "");
  EXPECT_EQ(result, IPCZ_RESULT_OK);
  Close(a);
  Close(b);
}

TEST_F(IpczEntryPointsTest, GetChecksOnSourceType) {
  char buffer[4];
  size_t num_bytes = sizeof(buffer);
  EXPECT_EQ(
      api_.Get(0, 0, nullptr, buffer, &num_bytes, nullptr, nullptr, nullptr),
      IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Get(node_, 0, nullptr, buffer, &num_bytes, nullptr, nullptr,
                     nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  uint64_t transaction = 0;
  // Both the missing transaction pointer and the node handle are wrong here; the calls after it
  // supply the pointer, which leaves the source as the cause.
  EXPECT_EQ(api_.BeginGet(node_, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.BeginGet(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.BeginGet(node_, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // A nonzero transaction, so that the source is the only thing to refuse.
  EXPECT_EQ(api_.EndGet(0, 1, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.EndGet(node_, 1, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
}

TEST_F(IpczEntryPointsTest, InstallTrapChecksBeforeState) {
  auto [a, b] = OpenPortals();
  Close(b);  // the trap below would be refused with 9 if checks passed
  TrapConditions conditions = {sizeof(conditions), IPCZ_TRAP_PEER_CLOSED};
  // Too short by one byte. It stays that way until the other refusals are done, and is passed only
  // where the status size is the point.
  PortalStatus status = {31};
  uint32_t satisfied = 0;
  EXPECT_EQ(api_.InstallTrap(0, &conditions, IgnoreEvent, 0, 0, nullptr,
                             &satisfied, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.InstallTrap(node_, &conditions, IgnoreEvent, 0, 0, nullptr,
                             &satisfied, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.InstallTrap(a, nullptr, IgnoreEvent, 0, 0, nullptr, &satisfied,
                             nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.InstallTrap(a, &conditions, nullptr, 0, 0, nullptr, &satisfied,
                             nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // Everything else is in order here, so the short status record alone causes the refusal.
  EXPECT_EQ(api_.InstallTrap(a, &conditions, IgnoreEvent, 0, 0, nullptr,
                             &satisfied, &status),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // Now the conditions record is the short one, with no status given.
  conditions.size = 31;
  EXPECT_EQ(api_.InstallTrap(a, &conditions, IgnoreEvent, 0, 0, nullptr,
                             &satisfied, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // A refusal for bad arguments says nothing about conditions, so the variable keeps its first
  // value.
  EXPECT_EQ(satisfied, 0u);
  conditions.size = 32;
  status.size = 32;
  // With both sizes at 32 the checks pass, and for the first time the state of the portal decides.
  EXPECT_EQ(api_.InstallTrap(a, &conditions, IgnoreEvent, 0, 0, nullptr,
                             &satisfied, &status),
            IPCZ_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(satisfied, IPCZ_TRAP_PEER_CLOSED);
  // The peer is closed and no parcel is left to read, which is why the portal counts as dead too.
  EXPECT_EQ(status.flags,
            IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD);
  Close(a);
}

TEST_F(IpczEntryPointsTest, RejectParcelChecks) {
  auto [a, b] = OpenPortals();
  EXPECT_EQ(api_.RejectParcel(0, 1, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  // A portal, live but of the wrong type for this call.
  EXPECT_EQ(api_.RejectParcel(a, 1, 0, nullptr), IPCZ_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(PutString(a, "x"), IPCZ_RESULT_OK);
  IpczHandle parcel = 0;
  char byte;
  size_t num_bytes = 1;
  // The parcel handle is real, which moves the refusal below from the argument checks to the
  // origin of the parcel.
  ASSERT_EQ(
      api_.Get(b, 0, nullptr, &byte, &num_bytes, nullptr, nullptr, &parcel),
      IPCZ_RESULT_OK);
  // It came from a portal of this node, not over a transport.
  EXPECT_EQ(api_.RejectParcel(parcel, 1, 0, nullptr),
            IPCZ_RESULT_FAILED_PRECONDITION);
  for (IpczHandle h : {a, b, parcel})
    Close(h);
}

// The destroyer is a plain function pointer and cannot carry test state, so what it saw is kept in
// globals. A test that counts calls has to reset the counter first.
uint64_t g_destroyed_object = 0;
int g_destroy_calls = 0;
void DestroyAppObject(uint64_t object, uint32_t, const void*) {
  g_destroyed_object = object;
  ++g_destroy_calls;
}

TEST_F(IpczEntryPointsTest, BoxChecks) {
  IpczHandle box = 0;
  // The size is right and the object is 0, which only matters in the fourth call; the first three
  // fail on another argument before it is looked at.
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT, 0};
  EXPECT_EQ(api_.Box(0, &contents, 0, nullptr, &box),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Box(node_, nullptr, 0, nullptr, &box),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Box(node_, &contents, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Box(node_, &contents, 0, nullptr, &box),
            IPCZ_RESULT_INVALID_ARGUMENT);  // object 0
  // One byte under the record's 40. The object is made nonzero at the same time, so that only the
  // size is wrong.
  contents.size = 39;
  contents.object = 1;
  EXPECT_EQ(api_.Box(node_, &contents, 0, nullptr, &box),
            IPCZ_RESULT_INVALID_ARGUMENT);
  contents.size = 40;
  // A named type that `Box` has no case for, so the arguments pass and the answer is 12, not 3.
  contents.type = IPCZ_BOX_TYPE_SUBPARCEL;
  EXPECT_EQ(api_.Box(node_, &contents, 0, nullptr, &box),
            IPCZ_RESULT_UNIMPLEMENTED);
  EXPECT_EQ(box, 0u);
}

TEST_F(IpczEntryPointsTest, UnboxPeekTakeAndOwnership) {
  g_destroy_calls = 0;
  // Object 77 without a serializer, but with a destroyer whose runs can be counted.
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_APPLICATION_OBJECT,
                          77, nullptr, DestroyAppObject};
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);

  // One byte under the 40 needed. The same record is used for the wrong-type check after its size
  // has been corrected.
  BoxContents out = {39};
  EXPECT_EQ(api_.Unbox(box, IPCZ_UNBOX_PEEK, nullptr, &out),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(api_.Unbox(box, IPCZ_UNBOX_PEEK, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  out.size = 40;
  EXPECT_EQ(api_.Unbox(node_, IPCZ_UNBOX_PEEK, nullptr, &out),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // Twice, because a peek that emptied the box would fail the second time.
  for (int i = 0; i < 2; ++i) {
    // Cleared before each call, so that the values compared below come from this peek and not the
    // one before.
    out = {sizeof(out)};
    ASSERT_EQ(api_.Unbox(box, IPCZ_UNBOX_PEEK, nullptr, &out), IPCZ_RESULT_OK);
    EXPECT_EQ(out.type, IPCZ_BOX_TYPE_APPLICATION_OBJECT);
    EXPECT_EQ(out.object, 77u);
    EXPECT_EQ(out.destroyer, &DestroyAppObject);
  }
  out = {sizeof(out)};
  // Without the peek flag the box handle is used up here, which is why `box` can be filled again
  // further down.
  ASSERT_EQ(api_.Unbox(box, 0, nullptr, &out), IPCZ_RESULT_OK);
  EXPECT_EQ(out.object, 77u);
  // Taken out: the destroyer is the caller's business now.
  EXPECT_EQ(g_destroy_calls, 0);

  // A box closed with its object runs the destroyer once.
  contents.object = 78;
  // Type and destroyer are still those set at the top; only the object differs, so that the
  // recorded value tells which box ran it.
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  Close(box);
  EXPECT_EQ(g_destroy_calls, 1);
  EXPECT_EQ(g_destroyed_object, 78u);
}

TEST_F(IpczEntryPointsTest, DriverObjectBoxTravelsAndClosesOnce) {
  std::atomic<int> closes{0};
  auto [a, b] = OpenPortals();
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                          TestDriver::NewObject(closes)};
  // Kept aside to compare with what comes out at the other end.
  const IpczDriverHandle object = contents.object;
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  // The box travels alone: no bytes, and therefore no data pointer.
  ASSERT_EQ(api_.Put(a, nullptr, 0, &box, 1, 0, nullptr), IPCZ_RESULT_OK);
  IpczHandle received = 0;
  // Room for one handle, which is what the parcel carries.
  size_t num_handles = 1;
  ASSERT_EQ(api_.Get(b, 0, nullptr, nullptr, nullptr, &received, &num_handles,
                     nullptr),
            IPCZ_RESULT_OK);
  BoxContents out = {sizeof(out)};
  ASSERT_EQ(api_.Unbox(received, 0, nullptr, &out), IPCZ_RESULT_OK);
  // Between portals of one node the very same driver handle arrives, so the object was passed on
  // and not rebuilt.
  EXPECT_EQ(out.object, object);
  // Neither the sending nor the unboxing closed it. The test owns the object now and has to close
  // it through the driver.
  EXPECT_EQ(closes, 0);
  driver_.Close(out.object, 0, nullptr);
  EXPECT_EQ(closes, 1);

  // A driver object the driver cannot serialize may not be attached.
  contents.object = TestDriver::NewObject(closes, IPCZ_RESULT_UNIMPLEMENTED);
  // Boxing works, as serializing is not tried at this point; the put is where it matters.
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  EXPECT_EQ(api_.Put(a, nullptr, 0, &box, 1, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  Close(box);
  // The refused put left the box with the sender, and closing that box closes the second object:
  // one from before plus one makes 2.
  EXPECT_EQ(closes, 2);
  Close(a);
  Close(b);
}

// Carries the test's inputs to the handler and its findings back. A pointer to it passes through
// the trap's 64-bit context, so it has to live until the event has run.
struct ScopeRecord {
  IpczEntryPoints* api;
  IpczHandle portal;
  uint32_t outer_flags = 0;
  bool inside_after_nested = false;
};

// Makes a call of its own from within the event, then looks at the mark again. If the end of the
// nested scope cleared the mark instead of restoring it, the last line would record false.
void RecordScope(const TrapEvent* event) {
  auto* record = reinterpret_cast<ScopeRecord*>(event->context);
  record->outer_flags = event->condition_flags;
  PortalStatus status = {sizeof(status)};
  record->api->QueryStatus(record->portal, 0, nullptr, &status);
  record->inside_after_nested = ApiCallScope::IsInsideCall();
}

TEST_F(IpczEntryPointsTest, TrapEventsKnowWhetherInsideACall) {
  auto [a, b] = OpenPortals();
  ScopeRecord record{&api_, a};
  const TrapConditions conditions = {sizeof(conditions), IPCZ_TRAP_DEAD};
  // The peer is still open, so the portal is not dead yet and the trap can be installed.
  ASSERT_EQ(api_.InstallTrap(a, &conditions, RecordScope,
                             reinterpret_cast<uint64_t>(&record), 0, nullptr,
                             nullptr, nullptr),
            IPCZ_RESULT_OK);
  // This unread parcel keeps `a` from being dead when `b` closes, which moves the event into the
  // get below.
  ASSERT_EQ(PutString(b, "last"), IPCZ_RESULT_OK);
  Close(b);
  // The get of the last parcel of a closed route raises the event inside the
  // call; a nested call from the handler leaves the flag set.
  EXPECT_FALSE(ApiCallScope::IsInsideCall());
  EXPECT_EQ(GetString(a), "last");
  // The condition that came true, together with the bit saying that the event was raised inside a
  // call.
  EXPECT_EQ(record.outer_flags, IPCZ_TRAP_DEAD | IPCZ_TRAP_WITHIN_API_CALL);
  EXPECT_TRUE(record.inside_after_nested);
  // The mark ends with the outermost call, so it is clear again once the get has returned.
  EXPECT_FALSE(ApiCallScope::IsInsideCall());
  Close(a);
}

}  // namespace
}  // namespace ipcz
