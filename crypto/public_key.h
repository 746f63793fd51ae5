// A public key parsed from DER SubjectPublicKeyInfo: the key of a signature
// check or of the update protocol's request signing. Copies share the one
// parsed key, which goes with its last copy.
#ifndef CRYPTO_PUBLIC_KEY_H_
#define CRYPTO_PUBLIC_KEY_H_

#include <stdint.h>

#include <optional>
#include <span>

struct evp_pkey_st;

namespace crypto {

// Key type numbers as the parsed key reports them.
inline constexpr int kKeyTypeRsa = 6;
inline constexpr int kKeyTypeEc = 408;
inline constexpr int kKeyTypeX25519 = 948;
inline constexpr int kKeyTypeEd25519 = 949;
inline constexpr int kKeyTypeMlDsa44 = 967;

class PublicKey {
 public:
  // Accepts RSA, EC on P-256, P-384 or P-521, Ed25519, X25519 and ML-DSA-44
  // keys, and only when `der` holds the structure and nothing after it.
  // Anything else is logged at WARNING and gives none.
  static std::optional<PublicKey> FromSubjectPublicKeyInfo(
      std::span<const uint8_t> der);

  PublicKey(const PublicKey& other);
  PublicKey& operator=(const PublicKey& other);
  // The moved-from key holds nothing and may only be destroyed or assigned.
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey&& other) noexcept;
  ~PublicKey();

  // One of the kKeyType values.
  int KeyType() const;

  // For the crypto unit's own calls into BoringSSL.
  evp_pkey_st* key() const { return key_; }

 private:
  // Takes over the reference that `key` carries.
  explicit PublicKey(evp_pkey_st* key);

  evp_pkey_st* key_;
};

bool IsRsaKey(const PublicKey& key);
bool IsEcKey(const PublicKey& key);
// ML-DSA-44.
bool IsKeyType967(const PublicKey& key);

}  // namespace crypto

#endif  // CRYPTO_PUBLIC_KEY_H_
