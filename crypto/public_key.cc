#include "crypto/public_key.h"

#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>

#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace crypto {

namespace {

static_assert(kKeyTypeRsa == EVP_PKEY_RSA);
static_assert(kKeyTypeEc == EVP_PKEY_EC);
static_assert(kKeyTypeX25519 == EVP_PKEY_X25519);
static_assert(kKeyTypeEd25519 == EVP_PKEY_ED25519);

// BoringSSL also parses DSA keys and EC keys on other curves; this system
// accepts only these.
bool IsAcceptedKey(const EVP_PKEY* key) {
  switch (EVP_PKEY_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_X25519:
      return true;
    case EVP_PKEY_EC: {
      const EC_GROUP* group = EC_KEY_get0_group(EVP_PKEY_get0_EC_KEY(key));
      if (!group)
        return false;
      const int curve = EC_GROUP_get_curve_name(group);
      return curve == NID_X9_62_prime256v1 || curve == NID_secp384r1 ||
             curve == NID_secp521r1;
    }
    default:
      return false;
  }
}

}  // namespace

// static
std::optional<PublicKey> PublicKey::FromSubjectPublicKeyInfo(
    std::span<const uint8_t> der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY* key = EVP_parse_public_key(&cbs);
  const bool accepted = key && CBS_len(&cbs) == 0 && IsAcceptedKey(key);
  ERR_clear_error();
  if (!accepted) {
    EVP_PKEY_free(key);
    LOG(WARNING) << "Malformed SubjectPublicKeyInfo or trailing data";
    return std::nullopt;
  }
  return PublicKey(key);
}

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
