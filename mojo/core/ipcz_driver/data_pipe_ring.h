// One end's view of a data pipe's ring: the region both ends map, and where
// this end's bytes start (offset) and how many there are (count). Indices
// wrap at the capacity.
#ifndef MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_RING_H_
#define MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_RING_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <utility>

#include "ipc_core/ref.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"

namespace mojo::core {

class DataPipeRing {
 public:
  DataPipeRing() = default;
  // `memory` is the region as mapped by `mapping`, which the ring keeps.
  DataPipeRing(ipcz::Ref<SharedBufferMapping> mapping,
               std::span<uint8_t> memory)
      : mapping_(std::move(mapping)), memory_(memory) {}

  size_t capacity() const { return memory_.size(); }
  size_t offset() const { return offset_; }
  size_t count() const { return count_; }

  // Copies as many bytes as fit after the count; answers the number.
  size_t Write(std::span<const uint8_t> bytes);
  bool WriteAll(std::span<const uint8_t> bytes);
  // Copies as many of the counted bytes as `out` holds, from the offset.
  size_t Peek(std::span<uint8_t> out) const;
  bool PeekAll(std::span<uint8_t> out) const;
  size_t Read(std::span<uint8_t> out);
  bool ReadAll(std::span<uint8_t> out);
  bool Discard(size_t n);
  size_t DiscardUpTo(size_t n);
  bool Extend(size_t n);

  // The contiguous free bytes after the count, and the contiguous counted
  // bytes at the offset.
  std::span<uint8_t> WritableSpan() const;
  std::span<uint8_t> ReadableSpan() const;

  // Offset and count as two u32; either past 32 bits is a fatal error.
  void Serialize(uint32_t* offset, uint32_t* count) const;
  // Takes them when offset < capacity and count <= capacity.
  bool Deserialize(uint32_t offset, uint32_t count);

 private:
  // Copies `n` bytes between the ring at `start` and `outside`, wrapping.
  void CopyOut(size_t start, uint8_t* outside, size_t n) const;
  void CopyIn(size_t start, const uint8_t* outside, size_t n);
  size_t Wrap(size_t index) const { return index % capacity(); }

  ipcz::Ref<SharedBufferMapping> mapping_;
  std::span<uint8_t> memory_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_RING_H_
