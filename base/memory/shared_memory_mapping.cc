/*
 * Owns a mapped view and keeps two process-wide records in step with it: the tracker's entry and
 * the count of mapped address space. The entry is added on construction, while the address space
 * must already have been reserved before the view was made. A move hands the view over without
 * touching either record. Unmapping, on destruction or before a move assignment, undoes both.
 */
#include "base/memory/shared_memory_mapping.h"

#include <utility>

#include "allocator/mapped_address_space.h"
#include "base/check.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/win/windows_version.h"

namespace base {

SharedMemoryMapping::SharedMemoryMapping() = default;

SharedMemoryMapping::SharedMemoryMapping(std::span<uint8_t> mapped_span,
                                         size_t size,
                                         const RandomToken& guid,
                                         SharedMemoryMapper* mapper)
    : mapped_span_(mapped_span), size_(size), guid_(guid), mapper_(mapper) {
  // The subclasses hand out size_ bytes from the start of the span, so a shorter view would let
  // callers run past its end.
  CHECK(mapped_span_.size() >= size_);
  SharedMemoryTracker::GetInstance()->IncrementMemoryUsage(*this);
}

// The emptied span marks the source as owning nothing, so its destructor does not unmap the view a
// second time.
SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : mapped_span_(std::exchange(other.mapped_span_, {})),
      size_(other.size_),
      guid_(other.guid_),
      mapper_(other.mapper_) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(
    SharedMemoryMapping&& other) noexcept {
  if (this != &other) {
    Unmap();
    mapped_span_ = std::exchange(other.mapped_span_, {});
    size_ = other.size_;
    guid_ = other.guid_;
    mapper_ = other.mapper_;
  }
  return *this;
}

SharedMemoryMapping::~SharedMemoryMapping() {
  Unmap();
}

void SharedMemoryMapping::Unmap() {
  if (mapped_span_.empty())
    return;
  // Gives back the size asked for, which is what MapAt reserved, and not the longer mapped size.
  partition_alloc::ReleaseMappedAddressSpace(size_);
  // Must come before mapped_span_ is cleared, since tracker entries are looked up by the view's
  // address.
  SharedMemoryTracker::GetInstance()->DecrementMemoryUsage(*this);
  // The view begins at the allocation-granularity boundary below the data.
  const uintptr_t granularity =
      win::WindowsVersionInfo::Get().allocation_granularity();
  const uintptr_t data = reinterpret_cast<uintptr_t>(mapped_span_.data());
  // Undoes the adjustment MapAt made for an unaligned offset: with 64 KiB granularity, data at
  // 0x20064 belongs to a view at 0x20000. The mask needs the granularity to be a power of two.
  uint8_t* const view = reinterpret_cast<uint8_t*>(data & ~(granularity - 1));
  SharedMemoryMapper* const mapper =
      mapper_ ? mapper_ : SharedMemoryMapper::GetDefaultMapper();
  mapper->Unmap(std::span<uint8_t>(
      view, mapped_span_.data() + mapped_span_.size() - view));
  mapped_span_ = {};
}

}  // namespace base
