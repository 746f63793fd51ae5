// Holders of a shared-memory region of one mode: read-only, writable and
// unsafe. A holder only ever holds a region of its own mode (or an invalid
// one) and maps it into the matching kind of mapping.
#ifndef BASE_MEMORY_TYPED_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_TYPED_SHARED_MEMORY_REGION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_region.h"

namespace base {

template <SharedMemoryRegion::Mode kMode, typename MappingType>
class TypedSharedMemoryRegion {
 public:
  using Mapping = MappingType;

  TypedSharedMemoryRegion() = default;
  // A valid region of another mode crashes.
  explicit TypedSharedMemoryRegion(SharedMemoryRegion region)
      : region_(std::move(region)) {
    CHECK(!region_.IsValid() || region_.GetMode() == kMode);
  }
  // A permission mismatch crashes.
  explicit TypedSharedMemoryRegion(SharedMemoryRegion::TakeResult result)
      : TypedSharedMemoryRegion(CheckedRegion(std::move(result))) {}
  TypedSharedMemoryRegion(TypedSharedMemoryRegion&&) noexcept = default;
  TypedSharedMemoryRegion& operator=(TypedSharedMemoryRegion&&) noexcept =
      default;

  bool IsValid() const { return region_.IsValid(); }
  const SharedMemoryRegion& region() const { return region_; }
  SharedMemoryRegion TakeRegion() { return std::move(region_); }

  // An empty mapping when the region is invalid or cannot be mapped so.
  Mapping MapAt(uint64_t offset,
                size_t size,
                SharedMemoryMapper* mapper = nullptr) const {
    if (!region_.IsValid())
      return Mapping();
    std::optional<std::span<uint8_t>> span =
        region_.MapAt(offset, size, mapper);
    if (!span)
      return Mapping();
    return Mapping(*span, size, *region_.GetGuid(), mapper);
  }

 private:
  static SharedMemoryRegion CheckedRegion(
      SharedMemoryRegion::TakeResult result) {
    CHECK(!result.error);
    return std::move(result.region);
  }

  SharedMemoryRegion region_;
};

using ReadOnlySharedMemoryRegion =
    TypedSharedMemoryRegion<SharedMemoryRegion::Mode::kReadOnly,
                            ReadOnlySharedMemoryMapping>;
using WritableSharedMemoryRegion =
    TypedSharedMemoryRegion<SharedMemoryRegion::Mode::kWritable,
                            WritableSharedMemoryMapping>;
using UnsafeSharedMemoryRegion =
    TypedSharedMemoryRegion<SharedMemoryRegion::Mode::kUnsafe,
                            WritableSharedMemoryMapping>;

}  // namespace base

#endif  // BASE_MEMORY_TYPED_SHARED_MEMORY_REGION_H_
