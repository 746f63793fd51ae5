// One complete frame ready to be written: a 24-byte header and the payload.
// Small frames live inside the message object; larger ones in a heap block
// of exactly their size.
#ifndef MOJO_CORE_CHANNEL_MESSAGE_H_
#define MOJO_CORE_CHANNEL_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "base/win/scoped_handle.h"

namespace mojo::core {

// Little-endian, at the start of every frame.
struct FrameHeader {
  // The clear second half of the cipher nonce; written as zero.
  uint8_t nonce_tail[8];
  uint16_t header_size;
  uint16_t handle_count;
  uint32_t frame_size;
  int64_t send_time_us;
};
static_assert(sizeof(FrameHeader) == 24);

inline constexpr size_t kFrameHeaderSize = sizeof(FrameHeader);
inline constexpr size_t kMaxInlineFrameSize = 232;
inline constexpr size_t kMaxInlinePayloadSize =
    kMaxInlineFrameSize - kFrameHeaderSize;

class ChannelMessage {
 public:
  ChannelMessage(const ChannelMessage&) = delete;
  ChannelMessage& operator=(const ChannelMessage&) = delete;
  virtual ~ChannelMessage() = default;

  size_t frame_size() const { return frame_size_; }
  virtual uint8_t* frame() = 0;
  virtual bool is_inline() const = 0;
  virtual std::vector<base::win::ScopedHandle> TakeHandles() { return {}; }

 protected:
  explicit ChannelMessage(size_t frame_size) : frame_size_(frame_size) {}

 private:
  const size_t frame_size_;
};

class InlineChannelMessage final : public ChannelMessage {
 public:
  explicit InlineChannelMessage(size_t frame_size);
  uint8_t* frame() override { return frame_; }
  bool is_inline() const override { return true; }

 private:
  alignas(8) uint8_t frame_[kMaxInlineFrameSize];
};

class HeapChannelMessage final : public ChannelMessage {
 public:
  HeapChannelMessage(size_t frame_size,
                     std::vector<base::win::ScopedHandle> handles);
  uint8_t* frame() override { return frame_.get(); }
  bool is_inline() const override { return false; }
  std::vector<base::win::ScopedHandle> TakeHandles() override;

 private:
  std::unique_ptr<uint8_t[]> frame_;
  std::vector<base::win::ScopedHandle> handles_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_CHANNEL_MESSAGE_H_
