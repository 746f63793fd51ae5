/*
 * Both Initialize overloads lead to TakeAndMap, which takes over the file handle, and on to
 * MapFileRegionToMemory, which creates a section and maps a view of it; the code-image mode
 * branches off to MapImageToMemory. A view must start on an allocation granule, so the region's
 * offset is rounded down and `data_` is moved forward by the remainder. `length_` is the state the
 * rest relies on: nonzero means a view is mapped, and CloseHandles unmaps only then. A failure
 * after the file is taken ends in CloseHandles, which leaves the object empty for another try.
 */
#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

// SEC_IMAGE together with SEC_NOCACHE: an image section whose pages are
// never executable here.
constexpr DWORD kSecImageNoExecute = 0x11000000;

}  // namespace

// A caller who passes {0, 0} as an explicit region also gets the whole file, since the two compare
// equal.
const MemoryMappedFile::Region MemoryMappedFile::kWholeFile = {0, 0};

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() {
  CloseHandles();
}

bool MemoryMappedFile::Initialize(File file, Access access) {
  return TakeAndMap(std::move(file), kWholeFile, access);
}

bool MemoryMappedFile::Initialize(File file,
                                  const Region& region,
                                  Access access) {
  switch (access) {
    case kReadWriteExtend:
      // The region's end must fit in int64_t. Subtracting keeps the check itself from overflowing:
      // at offset 10 a size of 0x7FFFFFFFFFFFFFFF is refused, as only 0x7FFFFFFFFFFFFFF5 is left.
      // A negative offset has to be ruled out first.
      if (region.offset < 0 ||
          region.size >
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                                    region.offset)) {
        return false;
      }
      break;
    case kReadOnly:
    case kReadWrite:
    case kReadWriteCopy:
      if (region.offset < 0) {
        return false;
      }
      break;
    // An image is mapped whole, so the region is not looked at in this mode.
    case kReadCodeImage:
      break;
  }
  return TakeAndMap(std::move(file), region, access);
}

bool MemoryMappedFile::TakeAndMap(File file,
                                  const Region& region,
                                  Access access) {
  // The given file is closed on every failure, this one included.
  if (IsValid()) {
    // `file` still owns its handle here and closes it on the way out. CloseHandles would tear down
    // the mapping already in use.
    return false;
  }
  file_ = std::move(file);
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region,
                                             Access access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid()) {
    return false;
  }

  // An access value outside the enum matches no case and leaves the protection at 0, which
  // CreateFileMappingW rejects.
  DWORD protection = 0;
  DWORD view_access = 0;
  uint64_t max_size = 0;
  switch (access) {
    case kReadOnly:
      protection = PAGE_READONLY;
      view_access = FILE_MAP_READ;
      break;
    case kReadWrite:
      protection = PAGE_READWRITE;
      view_access = FILE_MAP_WRITE;
      break;
    case kReadWriteCopy:
      protection = PAGE_WRITECOPY;
      view_access = FILE_MAP_COPY;
      break;
    case kReadWriteExtend:
      protection = PAGE_READWRITE;
      view_access = FILE_MAP_WRITE;
      // A maximum size larger than the file makes CreateFileMappingW extend it. The other modes
      // pass 0, which means the file's current size.
      max_size = region.size;
      break;
    case kReadCodeImage:
      return MapImageToMemory();
  }

  file_mapping_.Set(::CreateFileMappingW(file_.GetHandle(), nullptr, protection,
                                         static_cast<DWORD>(max_size >> 32),
                                         static_cast<DWORD>(max_size),
                                         nullptr));
  if (!file_mapping_.IsValid()) {
    return false;
  }

  // For the whole file these stay zero: MapViewOfFile takes a size of 0 as "up to the end of the
  // section".
  int64_t map_start = 0;
  size_t map_size = 0;
  size_t data_offset = 0;
  size_t length = 0;
  if (region == kWholeFile) {
    int64_t file_length = file_.GetLength();
    if (file_length <= 0) {
      return false;
    }
    length = static_cast<size_t>(file_length);
  } else {
    internal::AlignedBoundaries boundaries =
        internal::CalculateAlignedBoundaries(region.offset,
                                             static_cast<size_t>(region.size));
    // The bytes before the region in its granule are mapped too, so the sum of both must fit in
    // size_t.
    if (boundaries.aligned_start < 0 ||
        region.size > std::numeric_limits<size_t>::max() - boundaries.offset) {
      return false;
    }
    map_start = boundaries.aligned_start;
    data_offset = boundaries.offset;
    map_size = data_offset + static_cast<size_t>(region.size);
    // A size of 0 would map everything from `map_start` on instead of nothing.
    if (map_size == 0) {
      return false;
    }
    length = static_cast<size_t>(region.size);
  }

  void* view = ::MapViewOfFile(file_mapping_.Get(), view_access,
                               static_cast<DWORD>(map_start >> 32),
                               static_cast<DWORD>(map_start), map_size);
  if (!view) {
    return false;
  }
  data_ = static_cast<uint8_t*>(view) + data_offset;
  length_ = length;
  return true;
}

bool MemoryMappedFile::MapImageToMemory() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid()) {
    return false;
  }
  file_mapping_.Set(::CreateFileMappingW(file_.GetHandle(), nullptr,
                                         PAGE_READONLY | kSecImageNoExecute, 0,
                                         0, nullptr));
  if (!file_mapping_.IsValid()) {
    return false;
  }
  void* view = ::MapViewOfFile(file_mapping_.Get(), FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    return false;
  }
  // The loader has already checked the headers of a mapped image.
  auto* dos_header = static_cast<const IMAGE_DOS_HEADER*>(view);
  auto* nt_headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      static_cast<const uint8_t*>(view) + dos_header->e_lfanew);
  const DWORD size_of_image = nt_headers->OptionalHeader.SizeOfImage;
  // Keep the view so CloseHandles can unmap it.
  data_ = static_cast<uint8_t*>(view);
  // CloseHandles goes by `length_`, which is still 0 here, so it would not unmap this view.
  if (size_of_image == 0) {
    ::UnmapViewOfFile(view);
    data_ = nullptr;
    return false;
  }
  length_ = size_of_image;
  return true;
}

void MemoryMappedFile::CloseHandles() {
  // For a region at offset 70000 with 64 KB granules, `data_` is 4464 bytes into the view;
  // clearing the low 16 bits gives back the base address that UnmapViewOfFile needs.
  if (length_ != 0) {
    // Views start on a granule, and `data_` lies in the first one.
    const uintptr_t mask = static_cast<uintptr_t>(
        win::WindowsVersionInfo::Get().allocation_granularity() - 1);
    ::UnmapViewOfFile(
        reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(data_) & ~mask));
  }
  file_mapping_.Close();
  file_.Close();
  data_ = nullptr;
  length_ = 0;
}

namespace internal {

AlignedBoundaries CalculateAlignedBoundaries(int64_t start, size_t size) {
  const int64_t granularity = static_cast<int64_t>(
      win::WindowsVersionInfo::Get().allocation_granularity());
  CHECK_LE(granularity - 1, std::numeric_limits<int32_t>::max());
  // The granularity is a power of two, so its low bits form the mask. With 65536, start 70000 and
  // size 10, the offset is 4464, the aligned start 65536, and the size (10 + 4464 + 65535) rounded
  // down to 65536.
  const int64_t mask = granularity - 1;
  AlignedBoundaries result;
  result.offset = static_cast<size_t>(start & mask);
  result.aligned_start = start & ~mask;
  result.aligned_size = (size + result.offset + static_cast<size_t>(mask)) &
                        ~static_cast<size_t>(mask);
  return result;
}

}  // namespace internal

}  // namespace base
