// Anonymous shared-memory sections that one process creates and hands to
// another. A region owns one section handle; its mode fixes what may be done
// with it: a read-only region may be duplicated, a writable one only
// converted once, an unsafe one duplicated with write access.
#ifndef BASE_MEMORY_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_REGION_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/random_token.h"
#include "base/win/scoped_handle.h"

namespace base {

class SharedMemoryMapper;
struct SharedMemoryRegionTakeResult;

class SharedMemoryRegion {
 public:
  enum class Mode : int32_t {
    // The handle allows reading only; the region may be duplicated.
    kReadOnly = 0,
    // The handle allows writing; the region cannot be duplicated but may be
    // converted once to kReadOnly or kUnsafe.
    kWritable = 1,
    // The handle allows writing and the region may be duplicated.
    kUnsafe = 2,
  };

  enum class TakeError : int32_t {
    // The handle allows writing although kReadOnly was asked.
    kHandleIsWritable = 0,
    // The handle does not allow writing although kWritable or kUnsafe was
    // asked.
    kHandleIsReadOnly = 1,
  };

  using TakeResult = SharedMemoryRegionTakeResult;

  // A new section for a size rounded up to 64 KiB; an empty region on
  // failure, with the reason in the crash key
  // "SharedMemoryRegionCreationFailure". `mode` kReadOnly crashes.
  static SharedMemoryRegion Create(Mode mode, size_t size);

  // Adopts a section handle that came from elsewhere, after checking that it
  // is a data section whose rights match `mode`. Every outcome but success
  // closes the handle.
  static TakeResult Take(win::ScopedHandle handle,
                         Mode mode,
                         size_t size,
                         const RandomToken& guid);

  // Empty: no handle, kReadOnly, size 0, no guid.
  SharedMemoryRegion();
  SharedMemoryRegion(SharedMemoryRegion&&) noexcept;
  SharedMemoryRegion& operator=(SharedMemoryRegion&&) noexcept;
  SharedMemoryRegion(const SharedMemoryRegion&) = delete;
  SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;
  ~SharedMemoryRegion();

  // A second handle with the same rights, mode, size and guid; empty for an
  // invalid region or when the system refuses. A valid kWritable region
  // crashes.
  SharedMemoryRegion Duplicate() const;
  // kWritable becomes kReadOnly with a handle that cannot write. False for
  // an invalid region, and when the system refuses (the region is then
  // invalid). Any other mode crashes.
  bool ConvertToReadOnly();
  // kWritable becomes kUnsafe; false for an invalid region. Any other mode
  // crashes.
  bool ConvertToUnsafe();

  // Gives up the handle; the region becomes invalid.
  win::ScopedHandle PassPlatformHandle();
  // The handle, still owned by the region.
  HANDLE GetPlatformHandle() const { return handle_.Get(); }
  bool IsValid() const { return handle_.IsValid(); }

  // A view of [offset, offset + size) of the region; none when the range
  // is empty or outside the region, the process's mapped address space is
  // exhausted, or the view cannot be made. A null mapper means the default
  // one.
  std::optional<std::span<uint8_t>> MapAt(uint64_t offset,
                                          size_t size,
                                          SharedMemoryMapper* mapper) const;

  Mode GetMode() const { return mode_; }
  // The size the creator asked for, not the section's rounded size.
  size_t GetSize() const { return size_; }
  // Shared by every region and mapping made from one section.
  const std::optional<RandomToken>& GetGuid() const { return guid_; }

 private:
  SharedMemoryRegion(win::ScopedHandle handle,
                     Mode mode,
                     size_t size,
                     const RandomToken& guid);

  win::ScopedHandle handle_;
  Mode mode_ = Mode::kReadOnly;
  size_t size_ = 0;
  std::optional<RandomToken> guid_;
};

// Either a region (empty when the input was refused) or a permission
// mismatch.
struct SharedMemoryRegionTakeResult {
  SharedMemoryRegion region;
  std::optional<SharedMemoryRegion::TakeError> error;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_REGION_H_
