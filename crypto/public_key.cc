/*
 * Parses public keys and manages BoringSSL's reference count on them by hand. Each PublicKey owns
 * one reference unless it was moved from: parsing hands over the first, a copy adds one, a move
 * passes it on and leaves null, and the destructor drops it. KeyType refuses a null key, and the
 * type predicates go through it.
 */
#include "crypto/public_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <iterator>
#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace crypto {

// The header spells these numbers out without including OpenSSL; a mismatch with the library's
// values stops the build here.
static_assert(kKeyTypeRsa == EVP_PKEY_RSA);
static_assert(kKeyTypeEc == EVP_PKEY_EC);
static_assert(kKeyTypeX25519 == EVP_PKEY_X25519);
static_assert(kKeyTypeEd25519 == EVP_PKEY_ED25519);
static_assert(kKeyTypeMlDsa44 == EVP_PKEY_ML_DSA_44);

// static
std::optional<PublicKey> PublicKey::FromSubjectPublicKeyInfo(
    std::span<const uint8_t> der) {
  // Only these algorithms are tried, so DSA keys, other curves and the other
  // ML-DSA sizes are refused like malformed bytes. The whole input must be
  // the one structure.
  const EVP_PKEY_ALG* const kAccepted[] = {
      EVP_pkey_rsa(),       EVP_pkey_ec_p256(), EVP_pkey_ec_p384(),
      EVP_pkey_ec_p521(),   EVP_pkey_ed25519(), EVP_pkey_x25519(),
      EVP_pkey_ml_dsa_44(),
  };
  EVP_PKEY* key = EVP_PKEY_from_subject_public_key_info(
      der.data(), der.size(), kAccepted, std::size(kAccepted));
  // Parsing can leave entries in the thread's error queue, even on success; left there, they could
  // be taken for the failure of a later call.
  ERR_clear_error();
  if (!key) {
    LOG(WARNING) << "Malformed SubjectPublicKeyInfo or trailing data";
    return std::nullopt;
  }
  return PublicKey(key);
}

// Adds no reference: the caller's own passes to this object, whose destructor releases it.
PublicKey::PublicKey(EVP_PKEY* key) : key_(key) {
  CHECK(key_);
}

PublicKey::PublicKey(const PublicKey& other) : key_(other.key_) {
  CHECK(key_);
  EVP_PKEY_up_ref(key_);
}

PublicKey& PublicKey::operator=(const PublicKey& other) {
  if (this != &other) {
    CHECK(other.key_);
    EVP_PKEY_up_ref(other.key_);
    // The target may have been moved from; its key is then null, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key_);
    key_ = other.key_;
  }
  return *this;
}

PublicKey::PublicKey(PublicKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    // Nulling the source keeps its destructor from dropping a reference that now belongs here.
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

PublicKey::~PublicKey() {
  EVP_PKEY_free(key_);
}

int PublicKey::KeyType() const {
  CHECK(key_) << "use of a moved-from key";
  return EVP_PKEY_id(key_);
}

bool IsRsaKey(const PublicKey& key) {
  return key.KeyType() == kKeyTypeRsa;
}

bool IsEcKey(const PublicKey& key) {
  return key.KeyType() == kKeyTypeEc;
}

bool IsKeyType967(const PublicKey& key) {
  return key.KeyType() == kKeyTypeMlDsa44;
}

}  // namespace crypto
