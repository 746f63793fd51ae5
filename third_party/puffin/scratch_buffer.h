// Working memory for the puffin patch: on the heap when small, in a mapped
// temporary file that the system deletes with its last handle when large,
// so that big images do not weigh on the heap.
#ifndef THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_
#define THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/files/memory_mapped_file.h"

namespace puffin {

inline constexpr size_t kMappedScratchThreshold = 1048576;

class ScratchBuffer {
 public:
  // Falls back to the heap when the temporary file cannot be made or mapped.
  explicit ScratchBuffer(size_t size);
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();

  uint8_t* data() { return mapped_.IsValid() ? mapped_.data() : heap_.data(); }
  size_t size() const {
    return mapped_.IsValid() ? mapped_.length() : heap_.size();
  }
  bool is_mapped() const { return mapped_.IsValid(); }

 private:
  bool MapTemporaryFile(size_t size);

  std::vector<uint8_t> heap_;
  base::MemoryMappedFile mapped_;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_
