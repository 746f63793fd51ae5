// The encrypted envelope: magic, key identifier, a fresh 12-byte nonce, then
// the AES-256-GCM ciphertext and 16-byte tag of the plaintext (no additional
// data), n + 64 bytes in all. It seals the installer data that the updater
// hands to application installers.
#ifndef FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_
#define FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_

#include <string>
#include <string_view>

namespace ferrow::crypt {

class EnvelopeKey;

// Replaces `output` by the envelope of `plaintext` under `key` (the built-in
// key when null). False, with `output` emptied, when sealing fails (a key
// that is not 32 bytes long).
bool EncryptString(std::string_view plaintext,
                   std::string* output,
                   const EnvelopeKey* key = nullptr);

namespace internal {

// EncryptString with the nonce given instead of drawn.
bool EncryptStringWithNonce(std::string_view plaintext,
                            std::string_view nonce,
                            std::string* output,
                            const EnvelopeKey& key);

}  // namespace internal

}  // namespace ferrow::crypt

#endif  // FERROW_COMPONENTS_FERROW_CRYPT_ENVELOPE_H_
