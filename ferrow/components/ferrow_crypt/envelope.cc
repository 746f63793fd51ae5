#include "ferrow/components/ferrow_crypt/envelope.h"

#include <cstdint>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"

namespace ferrow::crypt {
namespace {

constexpr size_t kNonceLength = 12;

}  // namespace

namespace internal {

bool EncryptStringWithNonce(std::string_view plaintext,
                            std::string_view nonce,
                            std::string* output,
                            const EnvelopeKey& key) {
  output->clear();
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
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
  crypto::RandBytes(nonce);
  return internal::EncryptStringWithNonce(
      plaintext,
      std::string_view(reinterpret_cast<const char*>(nonce.data()),
                       nonce.size()),
      output, key ? *key : BuiltInEnvelopeKey());
}

}  // namespace ferrow::crypt
