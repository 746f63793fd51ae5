/*
 * Tests shared buffers and wrapped platform handles against real sections and events. Most record
 * tests serialize a good object, damage one field and expect a null result, so that each refusal
 * has one cause. Handle ownership is checked too, by looking at the raw handle after its owner
 * should have closed or passed it on.
 */
#include "mojo/core/ipcz_driver/shared_buffer.h"

#include <windows.h>

#include <string.h>

#include <vector>

#include "base/memory/shared_memory_region.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"
#include "gtest/gtest.h"

namespace mojo::core {
namespace {

using Mode = base::SharedMemoryRegion::Mode;

ipcz::Ref<SharedBuffer> MakeBuffer(Mode mode, size_t size = 65536) {
  return SharedBuffer::Create(base::SharedMemoryRegion::Create(mode, size));
}

// A well-formed record and its section handle, made by serializing.
struct Serialized {
  std::vector<uint8_t> data;
  std::vector<base::win::ScopedHandle> handles;
};

// Empties `buffer`: its section handle moves into the result, so a second call on the same buffer
// would fail.
Serialized SerializeBuffer(SharedBuffer& buffer) {
  Serialized out;
  out.data.resize(SharedBuffer::kSerializedSize);
  out.handles.resize(1);
  // The transport is not used by buffers.
  EXPECT_TRUE(buffer.Serialize(nullptr,
                               out.data, out.handles));
  return out;
}

// Takes a raw value because the ScopedHandle that owned it is already empty when this is asked.
// GetHandleInformation() fails for a value that names no open handle.
bool HandleIsOpen(HANDLE handle) {
  DWORD flags;
  return GetHandleInformation(handle, &flags) != 0;
}

TEST(SharedBufferTest, MapWholeUnsafeRegionGivesWritableViewAtItsAddress) {
  ipcz::Ref<SharedBuffer> buffer = MakeBuffer(Mode::kUnsafe);
  ipcz::Ref<SharedBufferMapping> mapping = buffer->MapWhole();
  ASSERT_TRUE(mapping);
  ASSERT_NE(mapping->address(), nullptr);
  memset(mapping->address(), 0x5A, 65536);
  // A second view of the same section sees the bytes.
  ipcz::Ref<SharedBufferMapping> other = buffer->MapRange(0, 65536);
  ASSERT_TRUE(other);
  // Index 65535 is the last byte, so the whole range must have been filled and mapped.
  EXPECT_EQ(static_cast<uint8_t*>(other->address())[65535], 0x5A);
  mapping->Close();
  EXPECT_EQ(mapping->address(), nullptr);
}

TEST(SharedBufferTest, MapRefusesRangesOutsideAndInvalidRegions) {
  ipcz::Ref<SharedBuffer> buffer = MakeBuffer(Mode::kUnsafe);
  // One byte more than the region's 65536.
  EXPECT_FALSE(buffer->MapRange(0, 65537));
  EXPECT_FALSE(buffer->MapRange(0, 0));
  ipcz::Ref<SharedBuffer> invalid =
      SharedBuffer::Create(base::SharedMemoryRegion());
  EXPECT_FALSE(invalid->MapWhole());
  // An invalid region must come back as an invalid copy and not trip the mode check in
  // DuplicateRegion().
  EXPECT_FALSE(invalid->DuplicateRegion().IsValid());
}

TEST(SharedBufferTest, DuplicateForApiModes) {
  // Read-only duplicate of a writable buffer turns it read-only for good.
  ipcz::Ref<SharedBuffer> writable = MakeBuffer(Mode::kWritable);
  auto [read_only, result] = writable->DuplicateForApi(true);
  EXPECT_EQ(result, 0u);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->region().GetMode(), Mode::kReadOnly);
  EXPECT_EQ(writable->region().GetMode(), Mode::kReadOnly);
  // The first call left the source read-only, so an unsafe copy can no longer be given.
  EXPECT_EQ(writable->DuplicateForApi(false).second, 9u);

  ipcz::Ref<SharedBuffer> unsafe = MakeBuffer(Mode::kUnsafe);
  EXPECT_EQ(unsafe->DuplicateForApi(true).second, 9u);
  auto [copy, copy_result] = unsafe->DuplicateForApi(false);
  EXPECT_EQ(copy_result, 0u);
  ASSERT_TRUE(copy);
  // A duplicate names the same section, so both carry the same identifier.
  EXPECT_EQ(copy->region().GetGuid(), unsafe->region().GetGuid());

  // A writable buffer duplicated unsafe becomes unsafe.
  ipcz::Ref<SharedBuffer> converted = MakeBuffer(Mode::kWritable);
  EXPECT_EQ(converted->DuplicateForApi(false).second, 0u);
  EXPECT_EQ(converted->region().GetMode(), Mode::kUnsafe);
}

TEST(SharedBufferTest, SerializedBufferRoundTripsAndMalformedRecordsAreRefused) {
  ipcz::Ref<SharedBuffer> buffer = MakeBuffer(Mode::kUnsafe, 4096);
  // Copied now because serializing leaves the region empty.
  const auto guid = *buffer->region().GetGuid();
  Serialized good = SerializeBuffer(*buffer);
  EXPECT_FALSE(buffer->region().IsValid());

  // Each case overwrites one 32-bit field: 36 is not a multiple of 8, 24 is below the 32-byte
  // minimum, mode 3 is above 2, and an empty region is refused.
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"record size 36", 0, 36},
      {"record size 24", 0, 24},
      {"mode 3", 8, 3},
      {"size 0", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each case, since serializing uses it up and the attempt may take the
    // handle.
    Serialized bad = SerializeBuffer(*MakeBuffer(Mode::kUnsafe, 4096));
    memcpy(bad.data.data() + c.offset, &c.value, 4);
    EXPECT_FALSE(DeserializeSharedBuffer(bad.data, bad.handles));
  }
  {
    SCOPED_TRACE("zero identifier");
    Serialized bad = SerializeBuffer(*MakeBuffer(Mode::kUnsafe, 4096));
    // Bytes 16 to 31 hold both halves of the identifier.
    memset(bad.data.data() + 16, 0, 16);
    EXPECT_FALSE(DeserializeSharedBuffer(bad.data, bad.handles));
  }
  {
    SCOPED_TRACE("read-only mode for a writable section");
    Serialized bad = SerializeBuffer(*MakeBuffer(Mode::kUnsafe, 4096));
    // Mode 0 is within range, so the field checks let it through. The refusal has to come from
    // SharedMemoryRegion::Take(), which is given the section with the claimed mode.
    const uint32_t read_only = 0;
    memcpy(bad.data.data() + 8, &read_only, 4);
    EXPECT_FALSE(DeserializeSharedBuffer(bad.data, bad.handles));
  }
  {
    SCOPED_TRACE("short data");
    Serialized bad = SerializeBuffer(*MakeBuffer(Mode::kUnsafe, 4096));
    // One byte short of a record, which is refused before a field is read.
    EXPECT_FALSE(DeserializeSharedBuffer(
        std::span<const uint8_t>(bad.data).first(31), bad.handles));
  }

  // The record set aside at the start is still whole and must give back the same size, mode and
  // identifier.
  ipcz::Ref<SharedBuffer> rebuilt = DeserializeSharedBuffer(good.data,
                                                            good.handles);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->region().GetSize(), 4096u);
  EXPECT_EQ(rebuilt->region().GetMode(), Mode::kUnsafe);
  EXPECT_EQ(*rebuilt->region().GetGuid(), guid);
}

TEST(SharedBufferTest, WrapWithTwoHandlesUsesTheFirstAndClosesTheSecond) {
  base::SharedMemoryRegion region =
      base::SharedMemoryRegion::Create(Mode::kUnsafe, 4096);
  const auto guid = *region.GetGuid();
  base::win::ScopedHandle handles[2];
  handles[0] = region.PassPlatformHandle();
  // An event serves as the second handle, as only its closing matters. The raw value is kept to
  // ask the system about it later.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handles[1].Set(event);
  ipcz::Ref<SharedBuffer> buffer = WrapRegionAsSharedBuffer(
      handles, 4096, guid.high(), guid.low(), 2);
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(buffer->MapWhole());
  EXPECT_FALSE(handles[1].IsValid());
  // The slot being empty is not enough; the handle itself must be closed.
  EXPECT_FALSE(HandleIsOpen(event));

  // Three handles are over the limit of two. Empty slots will do, because the count is checked
  // first.
  base::win::ScopedHandle none[3];
  EXPECT_FALSE(WrapRegionAsSharedBuffer(none, 4096, 1, 1, 2));
  // The section is real, so only the zero identifier can cause the refusal.
  base::win::ScopedHandle zero_guid[1] = {
      base::SharedMemoryRegion::Create(Mode::kUnsafe, 4096)
          .PassPlatformHandle()};
  EXPECT_FALSE(WrapRegionAsSharedBuffer(zero_guid, 4096, 0, 0, 2));
}

TEST(WrappedPlatformHandleTest, RecordChecks) {
  // The first four bytes hold 8, the record's own length, in little-endian order. The other two
  // arrays each change one field: the second to 1, or the length to 12.
  const uint8_t good[8] = {8, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t kind_one[8] = {8, 0, 0, 0, 1, 0, 0, 0};
  const uint8_t size_twelve[8] = {12, 0, 0, 0, 0, 0, 0, 0};
  {
    base::win::ScopedHandle two[2] = {
        base::win::ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        base::win::ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    // The record is good, but two handles are one too many.
    EXPECT_FALSE(DeserializeWrappedPlatformHandle(good, two));
  }
  for (const uint8_t* record : {kind_one, size_twelve}) {
    base::win::ScopedHandle one[1] = {
        base::win::ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    EXPECT_FALSE(DeserializeWrappedPlatformHandle(
        std::span<const uint8_t>(record, 8), one));
  }
  base::win::ScopedHandle empty[1];
  // A good record with an empty slot is refused as well.
  EXPECT_FALSE(DeserializeWrappedPlatformHandle(good, empty));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(event));
  uint8_t data[8];
  base::win::ScopedHandle slot[1];
  ASSERT_TRUE(wrapped->Serialize(nullptr,
                                 data, slot));
  EXPECT_EQ(memcmp(data, good, 8), 0);
  // The handle is moved and not duplicated, so the same value appears in the slot and again in the
  // rebuilt object.
  EXPECT_EQ(slot[0].Get(), event);
  ipcz::Ref<WrappedPlatformHandle> rebuilt =
      DeserializeWrappedPlatformHandle(data, slot);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->handle().Get(), event);
}

}  // namespace
}  // namespace mojo::core
