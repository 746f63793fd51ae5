// The encrypted envelope: magic, key identifier, a fresh 12-byte nonce, then
// the AES-256-GCM ciphertext and 16-byte tag of the plaintext (no additional
// data), n + 64 bytes in all. It seals the installer data that the updater
// hands to application installers, and preference files that an installed
// PrefEncryptionHook marks.
#ifndef FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_
#define FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_

#include <string>
#include <string_view>

namespace ferrow::crypt {

class EnvelopeKey;
class EnvelopeKeyRing;

// What opening data with one key, or classifying it against the ring, found.
enum class EnvelopeOutcome {
  kOpened,
  // The data does not start with the key's magic (CheckEnvelope only).
  kNotThisKeysMagic,
  // The magic of the key, but another key's identifier.
  kOtherKey,
  // Too short, or the authenticated decryption failed.
  kCorrupt,
  // Not envelope-shaped (ClassifyEnvelope only).
  kPlain,
  // Envelope-shaped with a version no key is held for (ClassifyEnvelope
  // only).
  kUnknownVersion,
};

// Replaces `output` by the envelope of `plaintext` under `key` (the built-in
// key when null). False, with `output` emptied, when sealing fails (a key
// that is not 32 bytes long).
bool EncryptString(std::string_view plaintext,
                   std::string* output,
                   const EnvelopeKey* key = nullptr);

// At least 4 bytes: 74, two ASCII decimal digits (the version), FF.
bool IsEnvelopeShaped(std::string_view data);

// Opens `data` with `key`. `plaintext` is set on kOpened and emptied on
// every other outcome (kOpened, kNotThisKeysMagic, kOtherKey, kCorrupt).
EnvelopeOutcome CheckEnvelope(std::string_view data,
                              const EnvelopeKey& key,
                              std::string* plaintext);

// Opens `data` with the ring's key when it carries that key's magic;
// otherwise tells plain data from an envelope of another version.
EnvelopeOutcome ClassifyEnvelope(const EnvelopeKeyRing& ring,
                                 std::string_view data,
                                 std::string* plaintext);

// EncryptString with the ring's key.
bool SealWithActiveKey(const EnvelopeKeyRing& ring,
                       std::string_view plaintext,
                       std::string* output);

namespace internal {

// EncryptString with the nonce given instead of drawn.
bool EncryptStringWithNonce(std::string_view plaintext,
                            std::string_view nonce,
                            std::string* output,
                            const EnvelopeKey& key);

}  // namespace internal

}  // namespace ferrow::crypt

#endif  // FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_
