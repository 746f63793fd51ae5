// Working memory for the puffin patch: on the heap when small, in a mapped
// temporary file that the system deletes with its last handle when large,
// so that big images do not weigh on the heap.
#ifndef THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_
#define THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/files/file.h"
#include "base/files/memory_mapped_file.h"
#include "third_party/puffin/byte_stream.h"

namespace puffin {

inline constexpr size_t kMappedScratchThreshold = 1048576;

class ScratchBuffer {
 public:
  // `size` zeroed bytes. Falls back to the heap when the temporary file
  // cannot be made or mapped; when the heap cannot give them either, the
  // buffer is empty (null data, size 0) and the caller fails.
  explicit ScratchBuffer(size_t size);
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();

  // `size` bytes read from `stream` front to back in reads of at most
  // `chunk` bytes. What it takes grows with what the stream gave, never
  // with `size` alone, since `size` is a claim: a large image is written to
  // the temporary file as it comes and mapped once whole, or else grown on
  // the heap. Null when a read fails or the room cannot be had.
  static std::unique_ptr<ScratchBuffer> ReadFrom(ByteStream* stream,
                                                 uint64_t size,
                                                 size_t chunk);

  uint8_t* data() { return mapped_.IsValid() ? mapped_.data() : heap_.get(); }
  size_t size() const {
    return mapped_.IsValid() ? mapped_.length() : heap_size_;
  }
  bool is_mapped() const { return mapped_.IsValid(); }

 private:
  struct HeapFree {
    void operator()(uint8_t* block) const;
  };

  ScratchBuffer();

  bool MapTemporaryFile(size_t size);
  // False, leaving the buffer empty, when the heap cannot give `size` bytes.
  bool AllocateOnHeap(size_t size);
  // Fills the buffer through the scratch file; false when a read failed
  // (`read_failed` set) or the file could not be made, written or mapped.
  bool ReadThroughTemporaryFile(ByteStream* stream,
                                size_t size,
                                size_t chunk,
                                bool* read_failed);
  bool ReadOntoHeap(ByteStream* stream, size_t size, size_t chunk);

  std::unique_ptr<uint8_t, HeapFree> heap_;
  size_t heap_size_ = 0;
  base::MemoryMappedFile mapped_;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_SCRATCH_BUFFER_H_
