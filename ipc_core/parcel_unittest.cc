/*
 * Checks how a Parcel manages its data and its attached objects. The data tests cover allocating,
 * shrinking and adopting a received buffer without copying it; the object tests follow references
 * from SetObjects through TakeHandles to destruction, using counters that tell closing apart from
 * destroying. Misuse is expected to end the process, and the death tests match the text of the
 * failed check.
 */
#include "ipc_core/parcel.h"

#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/test/test_object.h"

namespace ipcz {
namespace {

using test::MakeTestObject;
using test::TestObjectCounters;

TEST(ParcelTest, NewParcelIsEmptySingleSubparcel) {
  Parcel parcel(7);
  EXPECT_EQ(parcel.sequence_number(), 7u);
  EXPECT_EQ(parcel.data_size(), 0u);
  EXPECT_EQ(parcel.num_objects(), 0u);
  EXPECT_EQ(parcel.num_subparcels(), 1u);
  EXPECT_EQ(parcel.subparcel_index(), 0u);
  EXPECT_FALSE(parcel.has_heap_storage());
}

TEST(ParcelTest, AllocatingZeroBytesReservesNoStorage) {
  Parcel parcel;
  parcel.AllocateData(0);
  EXPECT_EQ(parcel.data_size(), 0u);
  EXPECT_FALSE(parcel.has_heap_storage());
}

TEST(ParcelTest, AllocatedDataIsZeroFilledAndReplacesOldStorage) {
  Parcel parcel;
  parcel.AllocateData(4);
  // Nonzero bytes here would show through below if the old storage were reused without clearing.
  memset(parcel.data_view().data(), 0xab, 4);
  parcel.AllocateData(16);
  ASSERT_EQ(parcel.data_size(), 16u);
  for (uint8_t byte : parcel.data_view())
    EXPECT_EQ(byte, 0);
}

TEST(ParcelTest, SetDataSizeShrinksAndGrowingIsAProgrammingError) {
  Parcel parcel;
  parcel.AllocateData(10);
  parcel.SetDataSize(5);
  EXPECT_EQ(parcel.data_size(), 5u);
  // The limit is the current size of 5, not the 10 bytes first allocated.
  EXPECT_DEATH(parcel.SetDataSize(6), "Check failed: n <= data_size_");
}

TEST(ParcelTest, AdoptedMessageBufferIsReadInPlace) {
  std::vector<uint8_t> buffer = {9, 9, 1, 2, 3, 9};
  // Moving a vector hands over its heap block, so this pointer stays valid and can prove that
  // nothing was copied.
  const uint8_t* inside = buffer.data() + 2;
  Parcel parcel;
  parcel.AllocateData(8);
  parcel.AdoptMessageBuffer(std::move(buffer), 2, 3);
  EXPECT_FALSE(parcel.has_heap_storage());
  ASSERT_EQ(parcel.data_size(), 3u);
  EXPECT_EQ(parcel.data_view().data(), inside);
  EXPECT_EQ(parcel.data_view()[0], 1);
  EXPECT_EQ(parcel.data_view()[2], 3);
}

TEST(ParcelTest, AdoptingASpanOutsideTheBufferIsAProgrammingError) {
  Parcel parcel;
  // Four bytes less offset 2 leave two, one short of the size asked for.
  EXPECT_DEATH(parcel.AdoptMessageBuffer(std::vector<uint8_t>(4), 2, 3),
               "Check failed: size <= buffer.size\\(\\) - offset");
}

TEST(ParcelTest, DestroyingClosesOnlyTheObjectsNobodyTook) {
  TestObjectCounters counters[3];
  // Its size sets how many objects are taken: one, the first attached.
  std::vector<IpczHandle> taken(1);
  {
    Parcel parcel;
    std::vector<Ref<HandleObject>> objects;
    for (auto& c : counters)
      objects.push_back(MakeTestObject(c));
    parcel.SetObjects(std::move(objects));
    ASSERT_EQ(parcel.num_objects(), 3u);
    parcel.TakeHandles(taken);
    EXPECT_EQ(parcel.num_objects(), 2u);
  }
  EXPECT_EQ(counters[0].closes, 0);
  EXPECT_EQ(counters[0].destructions, 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(counters[i].closes, 1);
    EXPECT_EQ(counters[i].destructions, 1);
  }
  // The taken handle carries the parcel's reference.
  HandleObject::TakeFromHandle(taken[0]).reset();
  EXPECT_EQ(counters[0].destructions, 1);
  // Dropping the last reference destroys the object but does not close it.
  EXPECT_EQ(counters[0].closes, 0);
}

// The bytes a parcel keeps include its attachments: the boxes of
// subparcel places and the parcels they hold.
TEST(ParcelTest, HeldBytesCountWhatTheAttachmentsKeep) {
  // Has the same number of object slots as the parcel below, so the difference comes from what the
  // attachments hold.
  Parcel bare;
  std::vector<Ref<HandleObject>> empty_slots(3);
  bare.SetObjects(std::move(empty_slots));

  auto inner = std::make_unique<Parcel>();
  inner->AllocateData(1 << 20);
  Parcel parcel;
  std::vector<Ref<HandleObject>> places;
  places.push_back(MakeRef<ObjectBox>(MakeRef<ParcelHandle>(nullptr)));
  places.push_back(MakeRef<ObjectBox>(MakeRef<ParcelHandle>(std::move(inner))));
  places.emplace_back();
  parcel.SetObjects(std::move(places));
  EXPECT_GE(parcel.held_bytes(),
            bare.held_bytes() + (1 << 20) +
                2 * (sizeof(ObjectBox) + sizeof(ParcelHandle)));
}

TEST(ParcelTest, TakeHandlesMovesInAttachmentOrder) {
  TestObjectCounters a, b;
  Parcel parcel;
  std::vector<Ref<HandleObject>> objects;
  objects.push_back(MakeTestObject(a));
  objects.push_back(MakeTestObject(b));
  // Noted before the vector is moved into the parcel, to identify the objects afterwards.
  HandleObject* first = objects[0].get();
  HandleObject* second = objects[1].get();
  parcel.SetObjects(std::move(objects));
  IpczHandle handle = 0;
  parcel.TakeHandles({&handle, 1});
  EXPECT_EQ(HandleObject::FromHandle(handle), first);
  // The remaining object has moved up to index 0, so the next take would start with it.
  EXPECT_EQ(parcel.objects_view()[0].get(), second);
  HandleObject::TakeFromHandle(handle).reset();
  // One object is left, so asking for two must fail.
  EXPECT_DEATH(
      {
        IpczHandle two[2];
        parcel.TakeHandles(two);
      },
      "Check failed: handles.size\\(\\) <= num_objects\\(\\)");
}

}  // namespace
}  // namespace ipcz
