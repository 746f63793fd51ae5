/*
 * Sets up the storage of inline and heap frames, leaving the frame bytes uninitialized for the
 * caller to fill.
 */
#include "mojo/core/channel_message.h"

#include <utility>

#include "base/check.h"

namespace mojo::core {

InlineChannelMessage::InlineChannelMessage(size_t frame_size)
    : ChannelMessage(frame_size) {
  // The array has a fixed size, so a 233-byte frame would overrun it.
  CHECK(frame_size <= kMaxInlineFrameSize);
}

HeapChannelMessage::HeapChannelMessage(
    size_t frame_size,
    std::vector<base::win::ScopedHandle> handles)
    : ChannelMessage(frame_size),
      frame_(new uint8_t[frame_size]),
      handles_(std::move(handles)) {}

std::vector<base::win::ScopedHandle> HeapChannelMessage::TakeHandles() {
  return std::move(handles_);
}

}  // namespace mojo::core
