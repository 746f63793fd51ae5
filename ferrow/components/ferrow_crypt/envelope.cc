/*
 * Seals text into envelopes with AES-256-GCM and tells what a given string is when it is read
 * back. An envelope is the key's prefix, its identifier, the nonce and then the ciphertext with
 * its tag. Sealing picks a fresh nonce and joins these parts; checking strips them in the same
 * order, so the first part that does not fit decides the outcome. `ClassifyEnvelope` adds the
 * cases that concern no single key: plain text and other versions.
 */
#include "ferrow/components/ferrow_crypt/envelope.h"

#include <cstdint>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"

namespace ferrow::crypt {
namespace {

constexpr size_t kMagicLength = 4;
constexpr size_t kKeyIdentifierLength = 32;
constexpr size_t kNonceLength = 12;

}  // namespace

namespace internal {

// `plaintext` must not be a view into `*output`, which is cleared before it is read. After a
// failure the output stays empty.
bool EncryptStringWithNonce(std::string_view plaintext,
                            std::string_view nonce,
                            std::string* output,
                            const EnvelopeKey& key) {
  output->clear();
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  // Rejects a key or nonce of the wrong length before anything is sealed.
  if (!aead.Init(key.KeyBytes()) || nonce.size() != aead.NonceLength()) {
    return false;
  }
  std::string sealed;
  if (!aead.Seal(plaintext, nonce, std::string_view(), &sealed)) {
    return false;
  }
  *output = key.Prefix() + key.KeyIdentifier() + std::string(nonce) + sealed;
  return true;
}

}  // namespace internal

bool EncryptString(std::string_view plaintext,
                   std::string* output,
                   const EnvelopeKey* key) {
  std::vector<uint8_t> nonce(kNonceLength);
  // GCM needs a new nonce for each message under the same key; a repeated one would break its
  // protection.
  crypto::RandBytes(nonce);
  return internal::EncryptStringWithNonce(
      plaintext,
      std::string_view(reinterpret_cast<const char*>(nonce.data()),
                       nonce.size()),
      output, key ? *key : BuiltInEnvelopeKey());
}

bool IsEnvelopeShaped(std::string_view data) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test must come first, as it guards the four index accesses.
  return data.size() >= kMagicLength && static_cast<uint8_t>(data[0]) == 0x74 &&
         is_digit(data[1]) && is_digit(data[2]) &&
         static_cast<uint8_t>(data[3]) == 0xFF;
}

EnvelopeOutcome CheckEnvelope(std::string_view data,
                              const EnvelopeKey& key,
                              std::string* plaintext) {
  // `data` must not point into `*plaintext` for the same reason.
  plaintext->clear();
  const std::string prefix = key.Prefix();
  if (data.size() < prefix.size() || data.substr(0, prefix.size()) != prefix) {
    return EnvelopeOutcome::kNotThisKeysMagic;
  }
  data.remove_prefix(prefix.size());
  if (data.size() < kKeyIdentifierLength) {
    return EnvelopeOutcome::kCorrupt;
  }
  // Comparing identifiers before decrypting is what separates a foreign key from damage; a failed
  // tag alone could not tell.
  if (data.substr(0, kKeyIdentifierLength) != key.KeyIdentifier()) {
    return EnvelopeOutcome::kOtherKey;
  }
  data.remove_prefix(kKeyIdentifierLength);
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  // A key of the wrong length opens nothing.
  if (!aead.Init(key.KeyBytes()) || data.size() < aead.NonceLength()) {
    return EnvelopeOutcome::kCorrupt;
  }
  const std::string_view nonce = data.substr(0, aead.NonceLength());
  // A remainder shorter than the tag fails to open.
  if (!aead.Open(data.substr(nonce.size()), nonce, std::string_view(),
                 plaintext)) {
    // Drops whatever a failed opening may have written, so unauthenticated text never reaches the
    // caller.
    plaintext->clear();
    return EnvelopeOutcome::kCorrupt;
  }
  return EnvelopeOutcome::kOpened;
}

EnvelopeOutcome ClassifyEnvelope(const EnvelopeKeyRing& ring,
                                 std::string_view data,
                                 std::string* plaintext) {
  const EnvelopeKey& key = ring.ActiveKey();
  const std::string prefix = key.Prefix();
  if (data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix) {
    return CheckEnvelope(data, key, plaintext);
  }
  plaintext->clear();
  // With an active prefix of version "00", a string starting with version "01" is an unknown
  // version, while "{}" is plain.
  return IsEnvelopeShaped(data) ? EnvelopeOutcome::kUnknownVersion
                                : EnvelopeOutcome::kPlain;
}

bool SealWithActiveKey(const EnvelopeKeyRing& ring,
                       std::string_view plaintext,
                       std::string* output) {
  return EncryptString(plaintext, output, &ring.ActiveKey());
}

}  // namespace ferrow::crypt
