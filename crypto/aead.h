// Authenticated encryption by algorithm kind, for the encrypted stores and
// files. Every kind takes a 12-byte nonce and appends the algorithm's
// default tag.
#ifndef CRYPTO_AEAD_H_
#define CRYPTO_AEAD_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_aead_ctx_st;
struct evp_aead_st;

namespace crypto {

// Stored and passed as numbers; any other value is a programming error.
enum class AeadAlgorithm : int32_t {
  kAes128CtrHmacSha256 = 0,  // 48-byte key, 32-byte tag
  kAes128Gcm = 1,            // 16-byte key
  kAes256Gcm = 2,            // 32-byte key
  kAes256GcmSiv = 3,         // 32-byte key
  kChaCha20Poly1305 = 4,     // 32-byte key
};

class Aead {
 public:
  explicit Aead(AeadAlgorithm algorithm);
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  // Sets the key. A key of the wrong length leaves the object without a
  // key (even if it had one) and gives false.
  bool Init(std::span<const uint8_t> key);

  size_t KeyLength() const;
  size_t NonceLength() const;

  // Without a key, none. With one, the ciphertext and tag; a nonce of the
  // wrong length is a programming error here.
  std::optional<std::vector<uint8_t>> Seal(
      std::span<const uint8_t> plaintext,
      std::span<const uint8_t> nonce,
      std::span<const uint8_t> additional_data) const;
  // Without a key or on any sealing failure, empties `ciphertext` and gives
  // false.
  bool Seal(std::string_view plaintext,
            std::string_view nonce,
            std::string_view additional_data,
            std::string* ciphertext) const;

  // None without a key or when the ciphertext does not authenticate.
  std::optional<std::vector<uint8_t>> Open(
      std::span<const uint8_t> ciphertext,
      std::span<const uint8_t> nonce,
      std::span<const uint8_t> additional_data) const;
  // Empties `plaintext` and gives false on the same failures.
  bool Open(std::string_view ciphertext,
            std::string_view nonce,
            std::string_view additional_data,
            std::string* plaintext) const;

 private:
  struct ContextDeleter {
    void operator()(evp_aead_ctx_st* context) const;
  };

  const evp_aead_st* const aead_;
  // Null until Init succeeds.
  std::unique_ptr<evp_aead_ctx_st, ContextDeleter> context_;
};

}  // namespace crypto

#endif  // CRYPTO_AEAD_H_
