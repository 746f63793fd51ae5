// The two-phase puts and gets of a portal.
#include <string.h>

#include <atomic>
#include <string>

#include "gtest/gtest.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/router.h"
#include "ipc_core/test/api_test_base.h"

namespace ipcz {
namespace {

// Exercises puts and gets that are split into a begin, which lends out memory and a transaction
// number, and an end, which commits or aborts by that number. The helpers wrap the common calls: a
// put is filled in at once but stays invisible to the peer until `EndPut`, and a get copies the
// lent bytes out. The tests then check what each outcome leaves behind: the order of parcels, the
// transactions still open and the owner of attached handles.
class RouterTwoPhaseTest : public test::ApiTestBase {
 protected:
  // Reserves room for `text`, copies it into the lent memory and returns the open transaction. An
  // empty text skips the copy, since there may be no memory to copy into.
  uint64_t BeginPut(IpczHandle portal, const std::string& text) {
    void* data = nullptr;
    size_t num_bytes = text.size();
    uint64_t transaction = 0;
    EXPECT_EQ(
        api_.BeginPut(portal, 0, nullptr, &data, &num_bytes, &transaction),
        IPCZ_RESULT_OK);
    EXPECT_EQ(num_bytes, text.size());
    if (!text.empty())
      memcpy(data, text.data(), text.size());
    return transaction;
  }
  // `n` is the size to commit and may be smaller than the size reserved.
  IpczResult EndPut(IpczHandle portal,
                    uint64_t transaction,
                    size_t n,
                    uint32_t flags = 0) {
    return api_.EndPut(portal, transaction, n, nullptr, 0, flags, nullptr);
  }
  // Pass a null `text` where only the result matters. The bytes are copied out because the lent
  // memory belongs to the transaction, which the caller ends later.
  IpczResult BeginGet(IpczHandle portal,
                      uint32_t flags,
                      std::string* text,
                      uint64_t* transaction) {
    const void* data = nullptr;
    size_t num_bytes = 0;
    const IpczResult result =
        api_.BeginGet(portal, flags, nullptr, &data, &num_bytes, nullptr,
                      nullptr, transaction);
    if (result == IPCZ_RESULT_OK && text)
      text->assign(static_cast<const char*>(data), num_bytes);
    return result;
  }
};

TEST_F(RouterTwoPhaseTest, NullCountReservesAnEmptyParcel) {
  auto [a, b] = OpenPortals();
  uint64_t transaction = 0;
  // Starts as a junk non-null value, so the null check below proves that `BeginPut` wrote to it.
  void* data = reinterpret_cast<void*>(1);
  ASSERT_EQ(api_.BeginPut(a, 0, nullptr, &data, nullptr, &transaction),
            IPCZ_RESULT_OK);
  EXPECT_NE(transaction, 0u);
  EXPECT_EQ(data, nullptr);
  ASSERT_EQ(EndPut(a, transaction, 0), IPCZ_RESULT_OK);
  PortalStatus status = {sizeof(status)};
  ASSERT_EQ(api_.QueryStatus(b, 0, nullptr, &status), IPCZ_RESULT_OK);
  EXPECT_EQ(status.num_local_parcels, 1u);
  EXPECT_EQ(status.num_local_bytes, 0u);
  Close(a);
  Close(b);
}

TEST_F(RouterTwoPhaseTest, OversizedCommitLeavesTheTransactionOpen) {
  auto [a, b] = OpenPortals();
  const uint64_t transaction = BeginPut(a, "abcd");
  // Five bytes do not fit the four reserved. The refusal must not use up the transaction, which
  // the shorter commit on the next line relies on.
  EXPECT_EQ(EndPut(a, transaction, 5), IPCZ_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(EndPut(a, transaction, 3), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(b), "abc");
  // The successful commit used the number up, so a second one is refused.
  EXPECT_EQ(EndPut(a, transaction, 3), IPCZ_RESULT_INVALID_ARGUMENT);
  const uint64_t aborted = BeginPut(a, "zz");
  // An abort ignores the size: 9 is accepted although only two bytes were reserved.
  EXPECT_EQ(EndPut(a, aborted, 9, IPCZ_END_PUT_ABORT), IPCZ_RESULT_OK);
  IpczResult result;
  GetString(b, &result);
  EXPECT_EQ(result, IPCZ_RESULT_UNAVAILABLE);
  Close(a);
  Close(b);
}

TEST_F(RouterTwoPhaseTest, PutsCommitInAnyOrder) {
  auto [a, b] = OpenPortals();
  const uint64_t first = BeginPut(a, "first");
  const uint64_t second = BeginPut(a, "second");
  EXPECT_NE(first, second);
  // A parcel takes its place in the sequence when it is committed, not when it is begun. The put
  // begun last is committed first and so is read first.
  ASSERT_EQ(EndPut(a, second, 6), IPCZ_RESULT_OK);
  ASSERT_EQ(EndPut(a, first, 5), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(b), "second");
  EXPECT_EQ(GetString(b), "first");
  // Another portal's transaction number is unknown here.
  const uint64_t foreign = BeginPut(b, "x");
  EXPECT_EQ(EndPut(a, foreign, 1), IPCZ_RESULT_INVALID_ARGUMENT);
  // The refused attempt through `a` left the transaction of `b` untouched.
  EXPECT_EQ(EndPut(b, foreign, 1), IPCZ_RESULT_OK);
  Close(a);
  Close(b);
}

TEST_F(RouterTwoPhaseTest, BeginPutAfterPeerClosed) {
  auto [a, b] = OpenPortals();
  Close(b);
  uint64_t transaction = 0;
  EXPECT_EQ(api_.BeginPut(a, 0, nullptr, nullptr, nullptr, &transaction),
            IPCZ_RESULT_NOT_FOUND);
  Close(a);
}

TEST_F(RouterTwoPhaseTest, ExclusiveGetBlocksOtherGetsUntilEnded) {
  auto [a, b] = OpenPortals();
  ASSERT_EQ(PutString(a, "one"), IPCZ_RESULT_OK);
  ASSERT_EQ(PutString(a, "two"), IPCZ_RESULT_OK);
  std::string text;
  uint64_t transaction = 0;
  ASSERT_EQ(BeginGet(b, 0, &text, &transaction), IPCZ_RESULT_OK);
  EXPECT_EQ(text, "one");
  IpczResult result;
  GetString(b, &result);
  EXPECT_EQ(result, IPCZ_RESULT_ALREADY_EXISTS);
  uint64_t other = 0;
  // While an exclusive get is open, a plain get, a second exclusive one and an overlapped one are
  // all refused.
  EXPECT_EQ(BeginGet(b, 0, nullptr, &other), IPCZ_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(BeginGet(b, IPCZ_BEGIN_GET_OVERLAPPED, nullptr, &other),
            IPCZ_RESULT_ALREADY_EXISTS);
  // The parcel is still counted as readable while it is lent out.
  PortalStatus status = {sizeof(status)};
  api_.QueryStatus(b, 0, nullptr, &status);
  EXPECT_EQ(status.num_local_parcels, 2u);
  // A wrong number is refused and leaves the real transaction open for the next line.
  EXPECT_EQ(api_.EndGet(b, transaction + 1, 0, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(api_.EndGet(b, transaction, 0, nullptr, nullptr), IPCZ_RESULT_OK);
  EXPECT_EQ(GetString(b), "two");
  Close(a);
  Close(b);
}

TEST_F(RouterTwoPhaseTest, AbortedExclusiveGetLeavesParcelWithoutItsHandles) {
  auto [a, b] = OpenPortals();
  auto [c, d] = OpenPortals();
  // Handle values change when a portal travels, so the object's address is kept to recognise it
  // later.
  const HandleObject* const sent = HandleObject::FromHandle(c);
  ASSERT_EQ(api_.Put(a, "p", 1, &c, 1, 0, nullptr), IPCZ_RESULT_OK);
  IpczHandle handle = 0;
  size_t num_handles = 0;
  uint64_t transaction = 0;
  // Too little room for the handle, without partial: nothing moves.
  EXPECT_EQ(api_.BeginGet(b, 0, nullptr, nullptr, nullptr, &handle,
                          &num_handles, &transaction),
            IPCZ_RESULT_RESOURCE_EXHAUSTED);
  // The failed call wrote back the room it needs. The third attempt below depends on this value of
  // 1 as its capacity.
  EXPECT_EQ(num_handles, 1u);
  // Passing no handle count at all is treated like having no room.
  EXPECT_EQ(api_.BeginGet(b, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &transaction),
            IPCZ_RESULT_RESOURCE_EXHAUSTED);
  ASSERT_EQ(api_.BeginGet(b, 0, nullptr, nullptr, nullptr, &handle,
                          &num_handles, &transaction),
            IPCZ_RESULT_OK);
  EXPECT_EQ(HandleObject::FromHandle(handle), sent);
  // The abort puts the parcel back at the head of the queue, but the handle already given out
  // stays with the caller.
  ASSERT_EQ(api_.EndGet(b, transaction, IPCZ_END_GET_ABORT, nullptr, nullptr),
            IPCZ_RESULT_OK);
  char byte;
  size_t num_bytes = 1;
  num_handles = 0;
  // A capacity of zero handles is enough now, which shows that the returned parcel no longer
  // carries one.
  ASSERT_EQ(api_.Get(b, 0, nullptr, &byte, &num_bytes, nullptr, &num_handles,
                     nullptr),
            IPCZ_RESULT_OK);
  EXPECT_EQ(num_handles, 0u);
  // `c` is missing from the list because the put consumed it; `handle` now stands for that portal.
  for (IpczHandle h : {a, b, handle, d})
    Close(h);
}

TEST_F(RouterTwoPhaseTest, ConcurrentGetsTakeParcelsInOrder) {
  auto [a, b] = OpenPortals();
  for (const char* text : {"1", "2", "3"})
    ASSERT_EQ(PutString(a, text), IPCZ_RESULT_OK);
  std::string first, second;
  uint64_t t1 = 0, t2 = 0;
  // Overlapped gets each take the next parcel, so two can be open together, here on "1" and "2".
  ASSERT_EQ(BeginGet(b, IPCZ_BEGIN_GET_OVERLAPPED, &first, &t1),
            IPCZ_RESULT_OK);
  ASSERT_EQ(BeginGet(b, IPCZ_BEGIN_GET_OVERLAPPED, &second, &t2),
            IPCZ_RESULT_OK);
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "2");
  uint64_t exclusive = 0;
  // Exclusion works in both directions: an exclusive get is refused while overlapped ones are
  // open.
  EXPECT_EQ(BeginGet(b, 0, nullptr, &exclusive), IPCZ_RESULT_ALREADY_EXISTS);
  IpczHandle parcel = 0;
  // Ended before `t1` to show that the order of ending is free. Asking for a parcel handle keeps
  // the content readable after the transaction is over.
  ASSERT_EQ(api_.EndGet(b, t2, 0, nullptr, &parcel), IPCZ_RESULT_OK);
  char byte = 0;
  size_t num_bytes = 1;
  ASSERT_EQ(api_.Get(parcel, 0, nullptr, &byte, &num_bytes, nullptr, nullptr,
                     nullptr),
            IPCZ_RESULT_OK);
  EXPECT_EQ(byte, '2');
  // An aborted concurrent get discards its parcel.
  ASSERT_EQ(api_.EndGet(b, t1, IPCZ_END_GET_ABORT, nullptr, nullptr),
            IPCZ_RESULT_OK);
  // "3" follows directly, as the aborted "1" did not return to the queue, unlike after an aborted
  // exclusive get.
  EXPECT_EQ(GetString(b), "3");
  for (IpczHandle h : {a, b, parcel})
    Close(h);
}

TEST_F(RouterTwoPhaseTest, ClosingKeepsTransactionsUntilTheRouterGoes) {
  std::atomic<int> closes{0};
  auto [a, b] = OpenPortals();
  BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                          test::TestDriver::NewObject(closes)};
  IpczHandle box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), IPCZ_RESULT_OK);
  ASSERT_EQ(api_.Put(a, nullptr, 0, &box, 1, 0, nullptr), IPCZ_RESULT_OK);
  uint64_t transaction = 0;
  // Partial is needed because no room is offered for the box; without it the call would fail for
  // lack of space. The box therefore stays inside the lent parcel.
  ASSERT_EQ(api_.BeginGet(b, IPCZ_GET_PARTIAL, nullptr, nullptr, nullptr,
                          nullptr, nullptr, &transaction),
            IPCZ_RESULT_OK);
  // This extra reference keeps the router alive past `Close(b)`, so that closing and destruction
  // can be observed apart.
  Ref<Router> keep =
      Ref<Router>::Share(static_cast<Router*>(HandleObject::FromHandle(b)));
  Close(b);
  EXPECT_EQ(closes, 0);  // the held parcel lives with the router
  keep.reset();
  // Dropping the last reference destroys the router, its open transaction and the parcel with the
  // box, which closes the object.
  EXPECT_EQ(closes, 1);
  Close(a);
}

TEST_F(RouterTwoPhaseTest, BeginGetOnAnEmptyPortal) {
  auto [a, b] = OpenPortals();
  uint64_t transaction = 0;
  EXPECT_EQ(BeginGet(b, 0, nullptr, &transaction), IPCZ_RESULT_UNAVAILABLE);
  size_t one = 1;
  // A capacity without an array is a bad argument and is reported as such, ahead of the portal
  // being empty.
  EXPECT_EQ(api_.BeginGet(b, 0, nullptr, nullptr, nullptr, nullptr, &one,
                          &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  Close(a);
  Close(b);
}

}  // namespace
}  // namespace ipcz
