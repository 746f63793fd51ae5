/*
 * Cuts a received byte stream into frames and builds the frames to be sent, enciphering both ways
 * when the frame cipher is on. A reader gets space from ReserveReadSpace, fills it and calls
 * ParseReceivedBytes, which hands each whole payload to the owner and leaves a hint for the next
 * reservation. WriteTransmission makes the matching frame and passes it to the channel's Write.
 * Both directions take their key from CurrentFrameKey. Read latency and write sizes go to
 * histograms for a small sample of frames.
 */
#include "mojo/core/channel.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace mojo::core {

namespace {

constexpr double kMetricsSampleRate = 0.001;

// The most a read of an incomplete frame asks for beyond the bytes already
// buffered.
constexpr size_t kMaxReadAhead = 64 * 1024;

// The process type the histograms report; nothing in this system sets it.
int32_t GetProcessTypeRecord() {
  static const int32_t process_type = 0;
  return process_type;
}

// Takes microseconds since the TimeTicks origin, as WriteTransmission stamps them, so the
// difference has meaning only when both ends read the same clock. Sent at 5000000 and read at
// 5000250 records 250.
void RecordReadLatency(int64_t send_time_us) {
  static base::HistogramBase* const histogram = base::Histogram::FactoryGet(
      "Mojo.Channel.WriteToReadLatencyUs", 1, 1000000, 100, 0);
  const base::TimeDelta latency =
      base::TimeTicks::Now().since_origin() -
      base::TimeDelta::FromMicroseconds(send_time_us);
  histogram->AddTimeMicrosecondsIfHighResolution(latency);
}

}  // namespace

// The owner is called during construction, so it must not be null.
Channel::Channel(ChannelOwner* owner)
    : owner_(owner),
      uses_ipcz_framing_(owner->UsesIpczFraming()),
      cipher_on_(IsFrameCipherOn()) {
  // Every owner of this system frames for ipcz; there is no other format.
  CHECK(uses_ipcz_framing_);
}

Channel::~Channel() {
  owner_->OnChannelDestroyed();
}

// Refuses by default: a frame that announces handles fails to parse unless a subclass overrides
// this.
bool Channel::TakeFrameHandles(size_t, std::vector<base::win::ScopedHandle>*) {
  return false;
}

void Channel::SetFrameKey(const FrameKey& key) {
  base::AutoLock lock(key_lock_);
  frame_key_ = key;
}

FrameKey Channel::CurrentFrameKey() const {
  std::optional<FrameKey> key;
  {
    // The lock covers only the copy, so the cipher key is derived without holding up SetFrameKey.
    base::AutoLock lock(key_lock_);
    key = frame_key_;
  }
  return FrameCipherKey(key);
}

void Channel::ReportFailure(ChannelFailure failure) {
  if (owner_)
    owner_->OnChannelFailure(failure);
}

uint8_t* Channel::ReserveReadSpace(size_t* hint) {
  // ParseReceivedBytes leaves zero when it has consumed a frame and less than a header remains;
  // that means no particular need, so the usual chunk is used.
  if (*hint == 0)
    *hint = kReceiveChunkSize;
  return buffer_.Reserve(*hint);
}

// False means a frame was refused and parsing must not go on. True means that the whole frames
// were delivered, and any partial one stays buffered for the next call.
bool Channel::ParseReceivedBytes(size_t bytes_read, size_t* next_read_hint) {
  *next_read_hint = kReceiveChunkSize;
  buffer_.Fill(bytes_read);
  while (buffer_.available() >= kFrameHeaderSize) {
    // A frame of 50 bytes from an aligned start leaves the next one 2 bytes past a multiple of 8.
    if (reinterpret_cast<uintptr_t>(buffer_.unconsumed()) % 8 != 0)
      buffer_.Realign();
    TRACE_EVENT("toplevel", "Mojo dispatch message");

    // Taken after the realignment, which can change where the bytes lie.
    uint8_t* const frame = buffer_.unconsumed();
    FrameHeader header;
    memcpy(&header, frame, sizeof(header));
    FrameKey key{};
    if (cipher_on_) {
      key = CurrentFrameKey();
      // Only the local header copy is deciphered. The buffer keeps the bytes as they came, so an
      // incomplete frame can be parsed from its start again next time.
      ApplyFrameCipher(key, frame, 0, frame + 8,
                       reinterpret_cast<uint8_t*>(&header) + 8, 16);
      if (header.header_size != kFrameHeaderSize)
        return false;
    }
    // The second test keeps the payload size below from wrapping. Together they make each consumed
    // frame at least 16 bytes long, so the loop always advances.
    if (header.header_size < 16 || header.frame_size < header.header_size)
      return false;
    if (header.frame_size > kMaxFrameSize) {
      LOG(ERROR) << "Refused a channel frame of " << header.frame_size
                 << " bytes";
      return false;
    }
    const size_t available = buffer_.available();
    // With 1000 of 300000 bytes buffered the hint is 65536; with 100000 buffered it is 100000.
    if (header.frame_size > available) {
      // Ask for the missing bytes, but let the buffer grow only with what
      // has arrived: a header alone does not justify holding its size.
      *next_read_hint = std::min<size_t>(header.frame_size - available,
                                         std::max(kMaxReadAhead, available));
      return true;
    }
    if (header.handle_count != 0) {
      std::vector<base::win::ScopedHandle> handles;
      if (!TakeFrameHandles(header.handle_count, &handles))
        return false;
    }
    // With the cipher off a header may be shorter than the full one, and the tail of the local
    // copy is then not header data.
    if (header.header_size >= kFrameHeaderSize &&
        base::ShouldSampleMetric(kMetricsSampleRate)) {
      RecordReadLatency(header.send_time_us);
    }
    uint8_t* const payload = frame + header.header_size;
    const size_t payload_size = header.frame_size - header.header_size;
    // Sender and receiver make the same call, so a second pass would undo the first. The payload
    // is therefore deciphered once, when the frame is complete.
    if (cipher_on_)
      ApplyFrameCipher(key, frame, 1, payload, payload, payload_size);
    // What follows a refused frame comes from a peer already being dropped.
    if (!owner_->OnFrameReceived({payload, payload_size}))
      return false;
    // Consumed only after the owner returns, because the payload it was given points into this
    // buffer.
    buffer_.Consume(header.frame_size);
    *next_read_hint = 0;
  }
  return true;
}

void WriteTransmission(Channel& channel,
                       std::span<const uint8_t> payload,
                       std::vector<base::win::ScopedHandle> handles) {
  // Keeps the frame size within the header's 32-bit field; the next check does the same for the
  // 16-bit handle count.
  CHECK(payload.size() <=
        std::numeric_limits<uint32_t>::max() - kFrameHeaderSize);
  CHECK(handles.size() <= std::numeric_limits<uint16_t>::max());
  const size_t frame_size = payload.size() + kFrameHeaderSize;
  // Read before the handles are moved into the message, which leaves the vector without them.
  const size_t handle_count = handles.size();
  std::unique_ptr<ChannelMessage> message;
  if (handles.empty() && frame_size <= kMaxInlineFrameSize) {
    message = std::make_unique<InlineChannelMessage>(frame_size);
  } else {
    message =
        std::make_unique<HeapChannelMessage>(frame_size, std::move(handles));
  }
  FrameHeader header = {};
  header.header_size = kFrameHeaderSize;
  header.handle_count = static_cast<uint16_t>(handle_count);
  header.frame_size = static_cast<uint32_t>(frame_size);
  header.send_time_us = base::TimeTicks::Now().since_origin().InMicroseconds();
  uint8_t* const frame = message->frame();
  memcpy(frame, &header, sizeof(header));
  if (channel.cipher_on_) {
    const FrameKey key = channel.CurrentFrameKey();
    ApplyFrameCipher(key, frame, 0, frame + 8, frame + 8, 16);
    // Enciphers straight from the caller's bytes into the frame, so no separate copy is needed and
    // the source stays unchanged.
    ApplyFrameCipher(key, frame, 1, payload.data(), frame + kFrameHeaderSize,
                     payload.size());
  } else if (!payload.empty()) {
    memcpy(frame + kFrameHeaderSize, payload.data(), payload.size());
  }
  channel.Write(std::move(message));
}

// Results lie between 0 and 12, under the histogram's upper bound of 14. The values 10 and 11
// change places, and an unlisted value shares 11 with 10.
int32_t MapProcessTypeForHistogram(int32_t process_type) {
  if (process_type >= 0 && process_type <= 9)
    return process_type;
  switch (process_type) {
    case 10:
      return 11;
    case 11:
      return 10;
    case 40:
      return 12;
    case 42:
      return 2;
    default:
      return 11;
  }
}

void RecordWriteMetrics(size_t frame_size) {
  if (!base::ShouldSampleMetric(kMetricsSampleRate))
    return;
  static base::HistogramBase* const size_histogram =
      base::Histogram::FactoryGet("Mojo.Channel.WriteMessageSize", 1, 100000,
                                  50, 0);
  static base::HistogramBase* const type_histogram =
      base::LinearHistogram::FactoryGet(
          "Mojo.Channel.WriteSendMessageProcessType", 1, 14, 15, 0);
  // Clamped because a histogram sample is a signed 32-bit number and a larger size would not fit.
  size_histogram->Add(static_cast<base::HistogramBase::Sample>(
      std::min<size_t>(frame_size, std::numeric_limits<int32_t>::max())));
  type_histogram->Add(MapProcessTypeForHistogram(GetProcessTypeRecord()));
}

}  // namespace mojo::core
