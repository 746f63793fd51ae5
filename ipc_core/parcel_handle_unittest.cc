/*
 * Tests reading a parcel through its handle: copying gets, two-phase gets, their argument and
 * capacity checks, and a handle with no parcel. The fixture attaches two counted objects, so a
 * test can tell an object closed by the parcel from one merely released by the caller. A table of
 * flags and capacities runs one common check of Get, while the other tests follow single sequences
 * of calls. Handles that were taken are given back through ReleaseHandles, since the parcel no
 * longer owns them.
 */
#include "ipc_core/parcel_handle.h"

#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/test/test_object.h"

namespace ipcz {
namespace {

using test::MakeTestObject;
using test::TestObjectCounters;

class ParcelHandleTest : public testing::Test {
 protected:
  // A parcel handle holding "hello" and two objects.
  void SetUp() override {
    auto parcel = std::make_unique<Parcel>();
    parcel->AllocateData(5);
    memcpy(parcel->data_view().data(), "hello", 5);
    std::vector<Ref<HandleObject>> objects;
    // Attachment order matches the counters: counters_[0] follows the first object and
    // counters_[1] the second.
    objects.push_back(MakeTestObject(counters_[0]));
    objects.push_back(MakeTestObject(counters_[1]));
    parcel->SetObjects(std::move(objects));
    handle_ = Ref<ParcelHandle>::Adopt(new ParcelHandle(std::move(parcel)));
  }

  // Takes back the reference in each handle and drops it without calling Close, so the closes
  // counters do not move. Zero entries, left where a get handed out fewer objects, are skipped.
  void ReleaseHandles(std::span<const IpczHandle> handles) {
    for (IpczHandle h : handles) {
      if (h)
        HandleObject::TakeFromHandle(h).reset();
    }
  }

  // Declared before handle_, so the handle and any objects left in its parcel are destroyed first,
  // while the counters still exist.
  TestObjectCounters counters_[2];
  Ref<ParcelHandle> handle_;
};

TEST_F(ParcelHandleTest,
       IsAParcelObjectThatCannotTravelAndClosesWithoutEffect) {
  EXPECT_EQ(handle_->type(), HandleObjectType::kParcel);
  // Close touches neither the parcel nor its objects, so no close is counted and the parcel is
  // still there afterwards.
  EXPECT_EQ(handle_->Close(), IPCZ_RESULT_OK);
  EXPECT_EQ(counters_[0].closes, 0);
  EXPECT_NE(handle_->parcel(), nullptr);
}

TEST_F(ParcelHandleTest, SecondGetReadsTheSameBytesButNoHandles) {
  char data[8] = {};
  size_t num_bytes = sizeof(data);
  IpczHandle handles[2] = {};
  size_t num_handles = 2;
  ASSERT_EQ(handle_->Get(0, data, &num_bytes, handles, &num_handles, nullptr),
            IPCZ_RESULT_OK);
  EXPECT_EQ(num_bytes, 5u);
  EXPECT_EQ(num_handles, 2u);
  EXPECT_EQ(memcmp(data, "hello", 5), 0);
  EXPECT_NE(handles[0], 0u);
  EXPECT_NE(handles[1], 0u);

  char again[8] = {};
  num_bytes = sizeof(again);
  num_handles = 2;
  IpczHandle more[2] = {};
  ASSERT_EQ(handle_->Get(0, again, &num_bytes, more, &num_handles, nullptr),
            IPCZ_RESULT_OK);
  EXPECT_EQ(num_bytes, 5u);
  // Both objects left with the first get, so the second succeeds with a count of zero and leaves
  // the array untouched.
  EXPECT_EQ(num_handles, 0u);
  EXPECT_EQ(memcmp(again, "hello", 5), 0);
  EXPECT_EQ(more[0], 0u);

  ReleaseHandles(handles);
  handle_.reset();
  // Taken objects are the caller's: dropping the parcel closes none.
  EXPECT_EQ(counters_[0].closes, 0);
  EXPECT_EQ(counters_[1].closes, 0);
  // The only reference to each object had moved into its handle, so releasing the handle destroyed
  // the object, once.
  EXPECT_EQ(counters_[0].destructions, 1);
  EXPECT_EQ(counters_[1].destructions, 1);
}

// One row of the table: the arguments for Get, then the expected result and counts. The two bool
// fields choose between a real buffer and null, independently of the capacity passed with it. In
// rows expecting an invalid argument, bytes_out and handles_out are not compared.
struct GetCase {
  const char* name;
  uint32_t flags;
  bool data_buffer;
  size_t byte_capacity;
  bool handle_buffer;
  size_t handle_capacity;
  IpczResult result;
  size_t bytes_out;
  size_t handles_out;
};

// Each row runs on a fixture of its own, so it starts with all 5 bytes and both objects.
class ParcelHandleGetTest : public ParcelHandleTest,
                            public testing::WithParamInterface<GetCase> {};

TEST_P(ParcelHandleGetTest, ChecksArgumentsAndCapacities) {
  const GetCase& c = GetParam();
  char data[8];
  // The filler shows where copying stopped: after a partial get of 3 bytes, data[3] must still be
  // 'x'.
  memset(data, 'x', sizeof(data));
  IpczHandle handles[2] = {};
  size_t num_bytes = c.byte_capacity;
  size_t num_handles = c.handle_capacity;
  EXPECT_EQ(
      handle_->Get(c.flags, c.data_buffer ? data : nullptr, &num_bytes,
                   c.handle_buffer ? handles : nullptr, &num_handles, nullptr),
      c.result);
  // Refused arguments return before the counts are written, so there is no output to compare.
  if (c.result != IPCZ_RESULT_INVALID_ARGUMENT) {
    EXPECT_EQ(num_bytes, c.bytes_out);
    EXPECT_EQ(num_handles, c.handles_out);
  }
  if (c.result == IPCZ_RESULT_OK) {
    EXPECT_EQ(memcmp(data, "hello", c.bytes_out), 0);
    EXPECT_EQ(data[c.bytes_out], 'x');
    // Handles fill from the front: with one handed out, slot 0 is set and slot 1 is still zero.
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(handles[i] != 0, i < c.handles_out);
    EXPECT_EQ(handle_->parcel()->num_objects(), 2 - c.handles_out);
  } else {
    // A failed get copies nothing and takes nothing, even when it has reported the sizes needed.
    EXPECT_EQ(data[0], 'x');
    EXPECT_EQ(handle_->parcel()->num_objects(), 2u);
  }
  ReleaseHandles(handles);
}

// The two TooFew rows fall one short in one capacity only, yet both full sizes, 5 and 2, are
// reported. NoRoomAtAll passes null buffers with zero capacities, which is a valid way to ask for
// the sizes. The partial rows succeed with whatever fits: 3 of 5 bytes and 1 of 2 objects, or
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParcelHandleGetTest,
    testing::Values(GetCase{"Exact", 0, true, 5, true, 2, IPCZ_RESULT_OK, 5, 2},
                    GetCase{"Roomy", 0, true, 8, true, 2, IPCZ_RESULT_OK, 5, 2},
                    GetCase{"NullDataWithCapacity", 0, false, 5, true, 2,
                            IPCZ_RESULT_INVALID_ARGUMENT, 0, 0},
                    GetCase{"NullHandlesWithCapacity", 0, true, 5, false, 2,
                            IPCZ_RESULT_INVALID_ARGUMENT, 0, 0},
                    GetCase{"TooFewBytes", 0, true, 4, true, 2,
                            IPCZ_RESULT_RESOURCE_EXHAUSTED, 5, 2},
                    GetCase{"TooFewHandles", 0, true, 5, true, 1,
                            IPCZ_RESULT_RESOURCE_EXHAUSTED, 5, 2},
                    GetCase{"NoRoomAtAll", 0, false, 0, false, 0,
                            IPCZ_RESULT_RESOURCE_EXHAUSTED, 5, 2},
                    GetCase{"PartialClampsBoth", IPCZ_GET_PARTIAL, true, 3,
                            true, 1, IPCZ_RESULT_OK, 3, 1},
                    GetCase{"PartialWithNothing", IPCZ_GET_PARTIAL, false, 0,
                            false, 0, IPCZ_RESULT_OK, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParcelHandleTest, GetWithOutParcelReturnsThisSameHandle) {
  char data[5];
  size_t num_bytes = 5;
  IpczHandle handles[2] = {};
  size_t num_handles = 2;
  IpczHandle out = 0;
  // Counted before the get, so the check below sees just the reference added for the returned
  // handle.
  const uint32_t before = handle_->ref_count_for_testing();
  ASSERT_EQ(handle_->Get(0, data, &num_bytes, handles, &num_handles, &out),
            IPCZ_RESULT_OK);
  EXPECT_EQ(HandleObject::FromHandle(out), handle_.get());
  EXPECT_EQ(handle_->ref_count_for_testing(), before + 1);
  HandleObject::TakeFromHandle(out).reset();
  ReleaseHandles(handles);
}

TEST_F(ParcelHandleTest, TwoPhaseGetExposesDataInPlace) {
  const void* data = nullptr;
  size_t num_bytes = 0;
  IpczHandle handles[2] = {};
  size_t num_handles = 2;
  uint64_t transaction = 0;
  ASSERT_EQ(handle_->BeginGet(0, &data, &num_bytes, handles, &num_handles,
                              &transaction),
            IPCZ_RESULT_OK);
  // The pointer leads into the parcel's own storage; nothing was copied.
  EXPECT_EQ(data, handle_->parcel()->data_view().data());
  EXPECT_EQ(num_bytes, 5u);
  EXPECT_EQ(num_handles, 2u);
  EXPECT_EQ(transaction, reinterpret_cast<uint64_t>(handle_->parcel()));

  // Only one two-phase get at a time, and a plain get waits for it too.
  uint64_t second = 0;
  // These arguments would be valid by themselves, so the open get is what causes the refusal.
  EXPECT_EQ(handle_->BeginGet(0, &data, &num_bytes, nullptr, nullptr, &second),
            IPCZ_RESULT_ALREADY_EXISTS);
  size_t none = 0;
  EXPECT_EQ(handle_->Get(0, nullptr, &none, nullptr, nullptr, nullptr),
            IPCZ_RESULT_ALREADY_EXISTS);

  // A wrong number is refused and leaves the get open, which is why the right number still works
  // next.
  EXPECT_EQ(handle_->EndGet(transaction + 8, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(handle_->EndGet(transaction, 0, nullptr), IPCZ_RESULT_OK);
  // The get is already closed, so even the right number is refused now.
  EXPECT_EQ(handle_->EndGet(transaction, 0, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
  // The data is still there for the next get.
  EXPECT_EQ(handle_->parcel()->data_size(), 5u);
  ReleaseHandles(handles);
}

TEST_F(ParcelHandleTest, BeginGetRefusesConcurrentFlagAndMissingBuffers) {
  const void* data = nullptr;
  size_t num_bytes = 0;
  uint64_t transaction = 0;
  // Each of the three calls has one thing wrong: the overlapped flag, room for a handle without an
  // array, and no place for the transaction number. None of them opens a get, so no EndGet
  // follows.
  EXPECT_EQ(handle_->BeginGet(IPCZ_BEGIN_GET_OVERLAPPED, &data, &num_bytes,
                              nullptr, nullptr, &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  size_t num_handles = 1;
  EXPECT_EQ(handle_->BeginGet(0, &data, &num_bytes, nullptr, &num_handles,
                              &transaction),
            IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(handle_->BeginGet(0, &data, &num_bytes, nullptr, nullptr, nullptr),
            IPCZ_RESULT_INVALID_ARGUMENT);
}

TEST_F(ParcelHandleTest, BeginGetReportsNeededHandleRoom) {
  const void* data = nullptr;
  uint64_t transaction = 0;
  IpczHandle handles[2] = {};
  // Room for one handle against two objects: the get is refused and the count comes back as 2.
  size_t num_handles = 1;
  EXPECT_EQ(
      handle_->BeginGet(0, &data, nullptr, handles, &num_handles, &transaction),
      IPCZ_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(num_handles, 2u);
  // Leaving out the handle count is refused too while objects are attached, since they would
  // otherwise be passed over silently.
  EXPECT_EQ(
      handle_->BeginGet(0, &data, nullptr, nullptr, nullptr, &transaction),
      IPCZ_RESULT_RESOURCE_EXHAUSTED);
  // Neither refusal took an object.
  EXPECT_EQ(handle_->parcel()->num_objects(), 2u);

  // Partial takes what fits; the rest stays with the parcel and is closed
  // with it.
  num_handles = 1;
  // Success here also shows that the two refused calls left no get open.
  ASSERT_EQ(handle_->BeginGet(IPCZ_GET_PARTIAL, &data, nullptr, handles,
                              &num_handles, &transaction),
            IPCZ_RESULT_OK);
  EXPECT_EQ(num_handles, 1u);
  EXPECT_EQ(handle_->EndGet(transaction, 0, nullptr), IPCZ_RESULT_OK);
  handle_.reset();
  // Objects leave from the front, so the first went to the caller, and the second was closed by
  // the parcel's destructor.
  EXPECT_EQ(counters_[0].closes, 0);
  EXPECT_EQ(counters_[1].closes, 1);
  ReleaseHandles(handles);
}

TEST(ParcelHandleWithoutParcelTest, ReadsAsAnEmptyParcel) {
  auto handle = Ref<ParcelHandle>::Adopt(new ParcelHandle(nullptr));
  size_t num_bytes = 4, num_handles = 4;
  char data[4];
  IpczHandle handles[4];
  // There is room for 4 of each, but without a parcel both counts come back as zero and neither
  // buffer is written.
  EXPECT_EQ(handle->Get(0, data, &num_bytes, handles, &num_handles, nullptr),
            IPCZ_RESULT_OK);
  EXPECT_EQ(num_bytes, 0u);
  EXPECT_EQ(num_handles, 0u);
  uint64_t transaction = 0;
  // Starts non-null, so the null check below proves that BeginGet wrote to it.
  const void* view = data;
  ASSERT_EQ(handle->BeginGet(0, &view, nullptr, nullptr, nullptr, &transaction),
            IPCZ_RESULT_OK);
  // With no parcel the number comes from the handle's own address, and EndGet accepts it in the
  // same way.
  EXPECT_NE(transaction, 0u);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(handle->EndGet(transaction, 0, nullptr), IPCZ_RESULT_OK);
}

}  // namespace
}  // namespace ipcz
