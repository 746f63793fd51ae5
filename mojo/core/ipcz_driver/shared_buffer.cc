/*
 * Wraps a shared memory region so that it can be mapped, duplicated, or sent as a 32-byte record
 * with one section handle. Serialize() empties the buffer as it writes the record, and
 * DeserializeSharedBuffer() rebuilds a buffer from it. Records and API wraps both go through
 * TakeRegion(), which checks size, mode and identifier before a region exists. Failures come back
 * as an invalid region, a null reference or a result code.
 */
#include "mojo/core/ipcz_driver/shared_buffer.h"

#include <string.h>

#include <memory>
#include <optional>

#include "base/check.h"
#include "base/memory/typed_shared_memory_region.h"
#include "base/random_token.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"

namespace mojo::core {

namespace {

using Mode = base::SharedMemoryRegion::Mode;

// Copies the bytes out, so `offset` needs no alignment. The length is not checked here; the caller
// must have done it.
uint32_t ReadU32(std::span<const uint8_t> data, size_t offset) {
  uint32_t value;
  memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

uint64_t ReadU64(std::span<const uint8_t> data, size_t offset) {
  uint64_t value;
  memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

// The region of a section handle from elsewhere; invalid when refused.
base::SharedMemoryRegion TakeRegion(base::win::ScopedHandle handle,
                                    uint32_t mode,
                                    uint64_t size,
                                    uint64_t guid_high,
                                    uint64_t guid_low) {
  std::optional<base::RandomToken> guid =
      base::RandomToken::FromHalves(guid_high, guid_low);
  // Sizes from 1 to 2^31 - 1 and modes 0 to 2 pass. `handle` is held by value, so a refusal here
  // closes it.
  if (!guid || mode > 2 || size == 0 || size >= (uint64_t{1} << 31))
    return base::SharedMemoryRegion();
  base::SharedMemoryRegion::TakeResult result = base::SharedMemoryRegion::Take(
      std::move(handle), static_cast<Mode>(mode), static_cast<size_t>(size),
      *guid);
  if (result.error)
    return base::SharedMemoryRegion();
  return std::move(result.region);
}

}  // namespace

ipcz::Ref<SharedBuffer> SharedBuffer::Create(base::SharedMemoryRegion region) {
  return ipcz::Ref<SharedBuffer>::Adopt(new SharedBuffer(std::move(region)));
}

SharedBuffer::SharedBuffer(base::SharedMemoryRegion region)
    : DriverObject(DriverObjectType::kSharedBuffer),
      region_(std::move(region)) {}

SharedBuffer::~SharedBuffer() = default;

// Drops the section handle only. Mappings are separate objects and are not touched.
void SharedBuffer::Close() {
  region_ = base::SharedMemoryRegion();
}

bool SharedBuffer::GetSerializedDimensions(const Transport*,
                                           size_t* num_bytes,
                                           size_t* num_handles) {
  *num_bytes = kSerializedSize;
  *num_handles = 1;
  return true;
}

bool SharedBuffer::Serialize(const Transport*,
                             std::span<uint8_t> data,
                             std::span<base::win::ScopedHandle> handles) {
  if (data.size() != kSerializedSize || handles.size() != 1 ||
      !region_.IsValid()) {
    return false;
  }
  // Size, mode and identifier must be read before the handle is passed out below, which ends the
  // region's use.
  const uint32_t record_size = kSerializedSize;
  const uint32_t size_low = static_cast<uint32_t>(region_.GetSize());
  const uint32_t mode = static_cast<uint32_t>(region_.GetMode());
  const uint64_t guid_low = region_.GetGuid()->low();
  const uint64_t guid_high = region_.GetGuid()->high();
  // Bytes 12 to 15 are written by none of the copies below; clearing the record first sends them
  // as zero.
  memset(data.data(), 0, data.size());
  // Record size at 0, region size at 4, mode at 8, identifier halves at 16 and 24. An unsafe
  // region of 4096 bytes starts with 32, 4096, 2.
  memcpy(data.data() + 0, &record_size, 4);
  memcpy(data.data() + 4, &size_low, 4);
  memcpy(data.data() + 8, &mode, 4);
  memcpy(data.data() + 16, &guid_low, 8);
  memcpy(data.data() + 24, &guid_high, 8);
  handles[0] = region_.PassPlatformHandle();
  region_ = base::SharedMemoryRegion();
  return true;
}

ipcz::Ref<SharedBufferMapping> SharedBuffer::MapWhole() {
  return MapRange(0, region_.GetSize());
}

ipcz::Ref<SharedBufferMapping> SharedBuffer::MapRange(uint64_t offset,
                                                      size_t size) {
  if (!region_.IsValid())
    return nullptr;
  std::optional<std::span<uint8_t>> span =
      region_.MapAt(offset, size, nullptr);
  if (!span)
    return nullptr;
  std::unique_ptr<base::SharedMemoryMapping> mapping;
  // The view's type follows the region's mode, so a read-only region never gets a writable mapping
  // object.
  switch (region_.GetMode()) {
    case Mode::kWritable:
    case Mode::kUnsafe:
      mapping = std::make_unique<base::WritableSharedMemoryMapping>(
          *span, size, *region_.GetGuid(), nullptr);
      break;
    case Mode::kReadOnly:
      mapping = std::make_unique<base::ReadOnlySharedMemoryMapping>(
          *span, size, *region_.GetGuid(), nullptr);
      break;
  }
  void* address = span->data();
  return SharedBufferMapping::Create(std::move(mapping), address);
}

base::SharedMemoryRegion SharedBuffer::DuplicateRegion() const {
  // An invalid region passes the check and yields an invalid duplicate.
  CHECK(!region_.IsValid() || region_.GetMode() == Mode::kUnsafe);
  return region_.Duplicate();
}

std::pair<ipcz::Ref<SharedBuffer>, uint32_t> SharedBuffer::DuplicateForApi(
    bool read_only) {
  // The conversion changes this buffer too and stays even if the duplicate then fails. After a
  // read-only request on a writable buffer, a later request for an unsafe copy gets 9.
  if (region_.IsValid() && region_.GetMode() == Mode::kWritable) {
    const bool converted =
        read_only ? region_.ConvertToReadOnly() : region_.ConvertToUnsafe();
    if (!converted)
      return {nullptr, 8};
  }
  const Mode mode = region_.GetMode();
  if ((mode == Mode::kReadOnly && read_only) ||
      (mode == Mode::kUnsafe && !read_only)) {
    base::SharedMemoryRegion copy = region_.Duplicate();
    if (!copy.IsValid())
      return {nullptr, 8};
    return {Create(std::move(copy)), 0};
  }
  return {nullptr, 9};
}

ipcz::Ref<SharedBuffer> DeserializeSharedBuffer(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles) {
  if (data.size() < SharedBuffer::kSerializedSize || handles.empty())
    return nullptr;
  const uint32_t record_size = ReadU32(data, 0);
  const uint32_t mode = ReadU32(data, 8);
  // A record may claim more than 32 bytes in steps of 8: 40 passes, 36 and 24 do not. Only the
  // first 32 bytes are read in any case.
  if (record_size < SharedBuffer::kSerializedSize || record_size % 8 != 0 ||
      mode > 2) {
    return nullptr;
  }
  // The handle leaves its slot only here, so a record refused above leaves it in `handles`.
  base::SharedMemoryRegion region =
      TakeRegion(std::move(handles[0]), mode, ReadU32(data, 4),
                 ReadU64(data, 24), ReadU64(data, 16));
  if (!region.IsValid())
    return nullptr;
  return SharedBuffer::Create(std::move(region));
}

ipcz::Ref<SharedBuffer> WrapRegionAsSharedBuffer(
    std::span<base::win::ScopedHandle> handles,
    uint64_t size,
    uint64_t guid_high,
    uint64_t guid_low,
    uint32_t access_mode) {
  // One or two handles are accepted. With any other count each one is closed here, since the
  // caller has given them up.
  if (handles.empty() || handles.size() > 2) {
    for (base::win::ScopedHandle& handle : handles)
      handle.Close();
    return nullptr;
  }
  // A second handle (a read-only twin on other systems) has no use here.
  if (handles.size() == 2)
    handles[1].Close();
  base::SharedMemoryRegion region = TakeRegion(
      std::move(handles[0]), access_mode, size, guid_high, guid_low);
  if (!region.IsValid())
    return nullptr;
  return SharedBuffer::Create(std::move(region));
}

}  // namespace mojo::core
