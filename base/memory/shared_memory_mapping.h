// Owners of one mapped view of a shared-memory region. A mapping lives from
// a successful map until its end and does not need the region to stay
// alive; while it lives, the process-wide tracker lists it.
#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/random_token.h"

namespace base {

class SharedMemoryMapper;

class SharedMemoryMapping {
 public:
  // Empty: no view, size 0, no guid.
  SharedMemoryMapping();
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  // Unmaps the view and gives its address space back.
  virtual ~SharedMemoryMapping();

  bool IsValid() const { return !mapped_span_.empty(); }
  // The size that was asked for.
  size_t size() const { return size_; }
  // Runs to the end of the mapped pages, so it may exceed `size()`.
  size_t mapped_size() const { return mapped_span_.size(); }
  const std::optional<RandomToken>& guid() const { return guid_; }
  const void* raw_memory_ptr() const { return mapped_span_.data(); }

 protected:
  // `mapped_span` shorter than `size` crashes. A null mapper is the default
  // one.
  SharedMemoryMapping(std::span<uint8_t> mapped_span,
                      size_t size,
                      const RandomToken& guid,
                      SharedMemoryMapper* mapper);

  uint8_t* data() const { return mapped_span_.data(); }

 private:
  void Unmap();

  std::span<uint8_t> mapped_span_;
  size_t size_ = 0;
  std::optional<RandomToken> guid_;
  SharedMemoryMapper* mapper_ = nullptr;
};

class ReadOnlySharedMemoryMapping : public SharedMemoryMapping {
 public:
  ReadOnlySharedMemoryMapping() = default;
  ReadOnlySharedMemoryMapping(std::span<uint8_t> mapped_span,
                              size_t size,
                              const RandomToken& guid,
                              SharedMemoryMapper* mapper)
      : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

  // The `size()` bytes asked for.
  std::span<const uint8_t> memory() const { return {data(), size()}; }
};

class WritableSharedMemoryMapping : public SharedMemoryMapping {
 public:
  WritableSharedMemoryMapping() = default;
  WritableSharedMemoryMapping(std::span<uint8_t> mapped_span,
                              size_t size,
                              const RandomToken& guid,
                              SharedMemoryMapper* mapper)
      : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

  // The `size()` bytes asked for.
  std::span<uint8_t> memory() const { return {data(), size()}; }
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
