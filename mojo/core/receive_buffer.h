// The bytes a channel has read but not yet consumed as frames. Used on the
// I/O thread only.
#ifndef MOJO_CORE_RECEIVE_BUFFER_H_
#define MOJO_CORE_RECEIVE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace mojo::core {

inline constexpr size_t kReceiveChunkSize = 4096;

class ReceiveBuffer {
 public:
  ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer();

  size_t capacity() const { return capacity_; }
  size_t consumed() const { return consumed_; }
  size_t filled() const { return filled_; }
  size_t available() const { return filled_ - consumed_; }
  uint8_t* unconsumed() { return data_.get() + consumed_; }

  // Room for `size` more bytes after `filled`; null when the size overflows.
  uint8_t* Reserve(size_t size);
  // Counts `size` bytes stored at the address `Reserve` gave.
  void Fill(size_t size);
  // Moves the unconsumed bytes to the start of a fresh block of the same
  // capacity, so that the next frame starts 8-byte aligned.
  void Realign();
  void Consume(size_t size);

 private:
  void MoveUnconsumedTo(size_t new_capacity);

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t consumed_ = 0;
  size_t filled_ = 0;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_RECEIVE_BUFFER_H_
