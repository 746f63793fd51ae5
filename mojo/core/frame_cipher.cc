/*
 * Chooses the key of a channel's frames and runs ChaCha20 over their bytes. The settings are built
 * on first use, then shared: FrameCipherKey takes the default key or the mask from them, and
 * ApplyFrameCipher the fixed nonce word. Since the cipher is an XOR, a second call with the same
 * key, nonce tail and counter restores the input.
 */
#include "mojo/core/frame_cipher.h"

#include <string.h>

#include <atomic>
#include <vector>

#include "base/check.h"
#include "brisel/updater/external_constants.h"
#include "ferrow/common/feature_flags/feature_flags.h"
#include "openssl/chacha.h"

namespace mojo::core {

namespace {

// -1: no test choice; 0 or 1: the choice.
std::atomic<int> g_cipher_for_testing{-1};

FrameKey ToKey(const std::vector<uint8_t>& bytes) {
  // Both ends must agree on the settings; a wrong width is a build fault.
  CHECK(bytes.size() == 32);
  FrameKey key;
  memcpy(key.data(), bytes.data(), key.size());
  return key;
}

}  // namespace

const FrameCipherSettings& GetFrameCipherSettings() {
  // Initialization of a local static runs once even when threads race here, so later callers read
  // it without a lock.
  static const FrameCipherSettings settings = [] {
    const base::SharedRef<updater::ExternalConstants> constants =
        updater::CreateExternalConstants();
    return FrameCipherSettings{ToKey(constants->FrameCipherDefaultKey()),
                               ToKey(constants->FrameCipherKeyMask()),
                               constants->FrameCipherNonceWord()};
  }();
  return settings;
}

bool IsFrameCipherOn() {
  const int choice = g_cipher_for_testing.load(std::memory_order_relaxed);
  return choice < 0 ? ferrow::IsFf908Enabled() : choice == 1;
}

void SetFrameCipherOnForTesting(std::optional<bool> on) {
  g_cipher_for_testing.store(on ? (*on ? 1 : 0) : -1,
                             std::memory_order_relaxed);
}

FrameKey FrameCipherKey(const std::optional<FrameKey>& channel_key) {
  const FrameCipherSettings& settings = GetFrameCipherSettings();
  if (!channel_key)
    return settings.default_key;
  FrameKey key;
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = (*channel_key)[i] ^ settings.key_mask[i];
  return key;
}

void ApplyFrameCipher(const FrameKey& key,
                      const uint8_t nonce_tail[8],
                      uint32_t counter,
                      const uint8_t* in,
                      uint8_t* out,
                      size_t size) {
  if (!size)
    return;
  const uint32_t word = GetFrameCipherSettings().nonce_word;
  uint8_t nonce[12];
  // The word is stored low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
  // 01. The 8 tail bytes then complete the 12-byte nonce.
  for (int i = 0; i < 4; ++i)
    nonce[i] = static_cast<uint8_t>(word >> (8 * i));
  memcpy(nonce + 4, nonce_tail, 8);
  CRYPTO_chacha_20(out, in, size, key.data(), nonce, counter);
}

}  // namespace mojo::core
