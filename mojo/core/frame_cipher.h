// The optional cipher of channel frames: ChaCha20 (RFC 8439) over frame
// header bytes 8..23 and the payload.
//
// It hides bytes from casual reading and protects nothing: every frame of a
// channel uses the same nonce, so key streams repeat, and nothing checks
// integrity, so a peer or a man in the middle can flip bits undetected.
// Nothing may rely on it for confidentiality or authenticity.
#ifndef MOJO_CORE_FRAME_CIPHER_H_
#define MOJO_CORE_FRAME_CIPHER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>

namespace mojo::core {

using FrameKey = std::array<uint8_t, 32>;

// Read once from the external constants; the same in every process.
struct FrameCipherSettings {
  FrameKey default_key;
  FrameKey key_mask;
  uint32_t nonce_word;
};
const FrameCipherSettings& GetFrameCipherSettings();

// Whether channels encipher their frames: the process's ff-908 decision
// (ferrow::IsFf908Enabled) unless a test has chosen.
bool IsFrameCipherOn();
void SetFrameCipherOnForTesting(std::optional<bool> on);

// The key of a channel: its per-channel value masked, or the default key.
FrameKey FrameCipherKey(const std::optional<FrameKey>& channel_key);

// XORs `size` bytes of `in` with the key stream starting at block
// `counter`; `out` may equal `in`.
void ApplyFrameCipher(const FrameKey& key,
                      const uint8_t nonce_tail[8],
                      uint32_t counter,
                      const uint8_t* in,
                      uint8_t* out,
                      size_t size);

}  // namespace mojo::core

#endif  // MOJO_CORE_FRAME_CIPHER_H_
