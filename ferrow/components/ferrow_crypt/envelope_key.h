// The keys of the encrypted envelope: one 32-byte AES-256-GCM key, named in
// each envelope by its SHA-256 so a reader can tell which key sealed it.
#ifndef FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_KEY_H_
#define FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_KEY_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferrow::crypt {

// The magic of an envelope of version 00.
inline constexpr uint8_t kEnvelopeMagic[] = {0x74, 0x30, 0x30, 0xFF};

class EnvelopeKey {
 public:
  // Copies the bytes; a key that is not 32 bytes long seals nothing.
  explicit EnvelopeKey(std::span<const uint8_t> key_bytes);
  // The source is left empty.
  EnvelopeKey(EnvelopeKey&& other) noexcept;
  EnvelopeKey& operator=(EnvelopeKey&& other) noexcept;
  EnvelopeKey(const EnvelopeKey&) = delete;
  EnvelopeKey& operator=(const EnvelopeKey&) = delete;
  virtual ~EnvelopeKey();

  virtual std::span<const uint8_t> KeyBytes() const;
  // The 4-byte magic; the same for every key.
  virtual std::string Prefix() const;
  // The SHA-256 of the key bytes (32 bytes).
  virtual std::string KeyIdentifier() const;

 private:
  std::vector<uint8_t> key_bytes_;
};

// The key that application installers open installer data with. The
// program holds it scrambled and restores it during start-up; never
// destroyed.
const EnvelopeKey& BuiltInEnvelopeKey();

// The key of sealed preference files: the built-in key bytes.
class EnvelopeKeyRing {
 public:
  explicit EnvelopeKeyRing(std::span<const uint8_t> key_bytes);
  EnvelopeKeyRing(const EnvelopeKeyRing&) = delete;
  EnvelopeKeyRing& operator=(const EnvelopeKeyRing&) = delete;
  ~EnvelopeKeyRing();

  const EnvelopeKey& ActiveKey() const { return key_; }

 private:
  const EnvelopeKey key_;
};

// Made on first use (thread-safe) and never destroyed.
const EnvelopeKeyRing& GetEnvelopeKeyRing();

namespace internal {

// The built-in key as the program stores it, and the restoring step.
std::span<const uint8_t> ScrambledBuiltInKey();
std::array<uint8_t, 32> UnscrambleKey(std::span<const uint8_t, 32> scrambled);

}  // namespace internal

}  // namespace ferrow::crypt

#endif  // FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_KEY_H_
