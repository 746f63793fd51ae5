// A channel turns the byte stream of one pipe into frames and back: it
// builds frames from transmissions, cuts received bytes into frames and
// hands their payloads to its owner. The pipe I/O is the subclass's.
#ifndef MOJO_CORE_CHANNEL_H_
#define MOJO_CORE_CHANNEL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/win/scoped_handle.h"
#include "mojo/core/channel_message.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/receive_buffer.h"

namespace mojo::core {

enum class ChannelFailure : uint32_t {
  kPeerDisconnected = 0,
  kSetupFailed = 1,
  kMalformedFrame = 2,
};

// No message of this system comes near it; a frame announcing more fails
// the channel instead of growing the receive buffer to hold it.
inline constexpr uint32_t kMaxFrameSize = 256 * 1024 * 1024;

class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual bool UsesIpczFraming() = 0;
  // The payload is valid during the call only. I/O thread. False refuses
  // the frame: the channel then parses nothing more of what it has read
  // and fails as malformed.
  virtual bool OnFrameReceived(std::span<const uint8_t> payload) = 0;
  virtual void OnChannelFailure(ChannelFailure failure) = 0;
  virtual void OnChannelDestroyed() = 0;
};

class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void AcquireRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseRef() {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

  virtual void Start() = 0;
  virtual void ShutDownImpl() = 0;
  virtual void Write(std::unique_ptr<ChannelMessage> message) = 0;
  virtual void LeakPipeHandle() = 0;
  // Handles announced by a frame header; this system carries none beside a
  // frame, so the Windows channel refuses.
  virtual bool TakeFrameHandles(size_t count,
                                std::vector<base::win::ScopedHandle>* out);

  void ShutDown() { ShutDownImpl(); }
  // From now on frames are enciphered under `key` XOR the mask. The key
  // and its presence change in one step for every reader.
  void SetFrameKey(const FrameKey& key);
  void ReportFailure(ChannelFailure failure);

  // I/O thread only. The address where the next read stores at most
  // `*hint` bytes (0 means the default, written back); null when no room
  // can be made.
  uint8_t* ReserveReadSpace(size_t* hint);
  // Accounts `bytes_read` stored at the reserved address, dispatches every
  // complete frame and sets the next read's size in `*next_read_hint`.
  // False when the stream is malformed or the owner refused a frame.
  bool ParseReceivedBytes(size_t bytes_read, size_t* next_read_hint);

  const ReceiveBuffer& receive_buffer_for_testing() const { return buffer_; }
  ChannelOwner* owner() const { return owner_; }

 protected:
  explicit Channel(ChannelOwner* owner);
  // The owner learns of the destruction first.
  virtual ~Channel();

  FrameKey CurrentFrameKey() const;

 private:
  friend void WriteTransmission(Channel& channel,
                                std::span<const uint8_t> payload,
                                std::vector<base::win::ScopedHandle> handles);

  std::atomic<int32_t> ref_count_{1};
  ChannelOwner* const owner_;
  const bool uses_ipcz_framing_;
  const bool cipher_on_;
  ReceiveBuffer buffer_;

  mutable base::Lock key_lock_;
  std::optional<FrameKey> frame_key_;
};

// Builds the frame of `payload` and hands it to `channel.Write`.
void WriteTransmission(Channel& channel,
                       std::span<const uint8_t> payload,
                       std::vector<base::win::ScopedHandle> handles);

// The sampled write histograms; called for every message written.
void RecordWriteMetrics(size_t frame_size);

// The process type as the histogram of sending process types counts it.
int32_t MapProcessTypeForHistogram(int32_t process_type);

}  // namespace mojo::core

#endif  // MOJO_CORE_CHANNEL_H_
