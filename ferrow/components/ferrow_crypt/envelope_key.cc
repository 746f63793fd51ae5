#include "ferrow/components/ferrow_crypt/envelope_key.h"

#include <string_view>
#include <utility>

#include "crypto/sha2.h"

namespace ferrow::crypt {
namespace {

constexpr size_t kKeyLength = 32;

// A fixed byte stream (xorshift) that the stored key is XORed with, so the
// key's bytes never stand in the program as they are.
constexpr std::array<uint8_t, kKeyLength> MakeMask() {
  std::array<uint8_t, kKeyLength> mask{};
  uint32_t state = 0x9E3779B9u;
  for (uint8_t& byte : mask) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return mask;
}

constexpr uint8_t HexDigit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Evaluated by the compiler: only the scrambled bytes reach the program. The
// build checks the setting's form (64 hexadecimal digits).
consteval std::array<uint8_t, kKeyLength> Scramble(std::string_view hex) {
  const std::array<uint8_t, kKeyLength> mask = MakeMask();
  std::array<uint8_t, kKeyLength> out{};
  for (size_t i = 0; i < kKeyLength; ++i) {
    out[i] = static_cast<uint8_t>(
        ((HexDigit(hex[2 * i]) << 4) | HexDigit(hex[2 * i + 1])) ^ mask[i]);
  }
  return out;
}

constexpr std::array<uint8_t, kKeyLength> kScrambledKey =
    Scramble(FERROW_ENVELOPE_KEY_HEX);

}  // namespace

EnvelopeKey::EnvelopeKey(std::span<const uint8_t> key_bytes)
    : key_bytes_(key_bytes.begin(), key_bytes.end()) {}

EnvelopeKey::EnvelopeKey(EnvelopeKey&& other) noexcept
    : key_bytes_(std::exchange(other.key_bytes_, {})) {}

EnvelopeKey& EnvelopeKey::operator=(EnvelopeKey&& other) noexcept {
  key_bytes_ = std::exchange(other.key_bytes_, {});
  return *this;
}

EnvelopeKey::~EnvelopeKey() = default;

std::span<const uint8_t> EnvelopeKey::KeyBytes() const {
  return key_bytes_;
}

std::string EnvelopeKey::Prefix() const {
  return std::string(std::begin(kEnvelopeMagic), std::end(kEnvelopeMagic));
}

std::string EnvelopeKey::KeyIdentifier() const {
  const auto digest = crypto::Sha256Hash(key_bytes_);
  return std::string(digest.begin(), digest.end());
}

const EnvelopeKey& BuiltInEnvelopeKey() {
  static const EnvelopeKey* const key = [] {
    const std::array<uint8_t, kKeyLength> bytes =
        internal::UnscrambleKey(kScrambledKey);
    return new EnvelopeKey(bytes);
  }();
  return *key;
}

EnvelopeKeyRing::EnvelopeKeyRing(std::span<const uint8_t> key_bytes)
    : key_(key_bytes) {}

EnvelopeKeyRing::~EnvelopeKeyRing() = default;

const EnvelopeKeyRing& GetEnvelopeKeyRing() {
  static const EnvelopeKeyRing* const ring =
      new EnvelopeKeyRing(BuiltInEnvelopeKey().KeyBytes());
  return *ring;
}

namespace internal {

std::span<const uint8_t> ScrambledBuiltInKey() {
  return kScrambledKey;
}

std::array<uint8_t, 32> UnscrambleKey(std::span<const uint8_t, 32> scrambled) {
  static constexpr std::array<uint8_t, kKeyLength> kMask = MakeMask();
  std::array<uint8_t, kKeyLength> bytes;
  for (size_t i = 0; i < kKeyLength; ++i) {
    bytes[i] = scrambled[i] ^ kMask[i];
  }
  return bytes;
}

}  // namespace internal

namespace {

// Restores the built-in key during start-up, before the program's main runs,
// so that no later first use races to make it.
[[maybe_unused]] const EnvelopeKey& g_restored_key = BuiltInEnvelopeKey();

}  // namespace

}  // namespace ferrow::crypt
