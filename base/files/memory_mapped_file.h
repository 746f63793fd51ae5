// MemoryMappedFile maps an open File, or a region of it, into the address
// space and hands out the mapped bytes as one pointer and length. The
// code-image mode maps a PE file the way the loader lays it out.
#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "base/files/file.h"
#include "base/win/scoped_handle.h"

namespace base {

class MemoryMappedFile {
 public:
  enum Access : int32_t {
    kReadOnly = 0,
    kReadWrite = 1,
    // Writes change only this process's copy, never the file.
    kReadWriteCopy = 2,
    // The file grows to the region's size when shorter.
    kReadWriteExtend = 3,
    // A PE image laid out as the loader would, read-only.
    kReadCodeImage = 4,
  };

  struct Region {
    bool operator==(const Region& other) const = default;
    int64_t offset;
    uint64_t size;
  };
  // The whole file.
  static const Region kWholeFile;

  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // The file is consumed either way: on failure it is closed. Fails on an
  // object that already maps something.
  [[nodiscard]] bool Initialize(File file, Access access = kReadOnly);
  [[nodiscard]] bool Initialize(File file,
                                const Region& region,
                                Access access = kReadOnly);

  bool IsValid() const { return length_ != 0; }
  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  std::span<uint8_t> bytes() const { return std::span(data_, length_); }

 private:
  bool TakeAndMap(File file, const Region& region, Access access);
  bool MapFileRegionToMemory(const Region& region, Access access);
  bool MapImageToMemory();
  void CloseHandles();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  win::ScopedHandle file_mapping_;
};

namespace internal {

struct AlignedBoundaries {
  int64_t aligned_start;
  size_t aligned_size;
  size_t offset;
};

// `start` rounded down to the allocation granularity, the size that covers
// `size` bytes from `start`, and `start`'s offset within its granule.
AlignedBoundaries CalculateAlignedBoundaries(int64_t start, size_t size);

}  // namespace internal

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
