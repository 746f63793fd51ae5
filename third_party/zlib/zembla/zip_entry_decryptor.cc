/*
 * Turns a password and the bytes in front of an entry's data into a running key stream that
 * decrypts the data in place. Both ciphers keep state from byte to byte, so the calls must come in
 * order: Start once with exactly header_size() bytes, Decrypt over the data without gaps or
 * repeats, then Finish. The data may be split between Decrypt calls at any point. Only the AES
 * class can tell at the end whether the data was altered; the traditional one has no trailer.
 */
#include "third_party/zlib/zembla/zip_entry_decryptor.h"

#include <string.h>

#include <array>

#include "base/check.h"
#include "base/check_op.h"
#include "openssl/aes.h"
#include "openssl/digest.h"
#include "openssl/evp.h"
#include "openssl/hmac.h"
#include "openssl/mem.h"
#include "zlib.h"

namespace zip {

namespace {

class TraditionalDecryptor : public ZipEntryDecryptor {
 public:
  // The password is mixed into the keys here and not kept, so it need not outlive the constructor.
  TraditionalDecryptor(std::string_view password, uint8_t check_byte)
      : table_(get_crc_table()), check_byte_(check_byte) {
    for (char c : password)
      UpdateKeys(static_cast<uint8_t>(c));
  }

  size_t header_size() const override { return kHeaderSize; }
  size_t trailer_size() const override { return 0; }

  // All 12 bytes must be decrypted, even though only the last is compared, because each one
  // advances the keys. With a single byte to check, about one wrong password in 256 still passes.
  bool Start(std::span<const uint8_t> header) override {
    CHECK_EQ(header.size(), kHeaderSize);
    uint8_t last = 0;
    for (uint8_t c : header)
      last = DecryptByte(c);
    return last == check_byte_;
  }

  void Decrypt(std::span<uint8_t> data) override {
    for (uint8_t& c : data)
      c = DecryptByte(c);
  }

  bool Finish(std::span<const uint8_t>) override { return true; }

 private:
  static constexpr size_t kHeaderSize = 12;

  uint32_t Crc(uint32_t crc, uint8_t byte) const {
    return static_cast<uint32_t>(table_[(crc ^ byte) & 0xff]) ^ (crc >> 8);
  }

  // Fed with the plain byte, not the encrypted one, so one wrong byte spoils everything after it.
  void UpdateKeys(uint8_t plain) {
    keys_[0] = Crc(keys_[0], plain);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
  }

  uint8_t DecryptByte(uint8_t cipher) {
    const uint32_t temp = (keys_[2] | 2) & 0xffff;
    const uint8_t plain =
        cipher ^ static_cast<uint8_t>(((temp * (temp ^ 1)) >> 8) & 0xff);
    UpdateKeys(plain);
    return plain;
  }

  const z_crc_t* const table_;
  const uint8_t check_byte_;
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

class AesDecryptor : public ZipEntryDecryptor {
 public:
  // The password is only viewed, not copied; it must stay alive until Start has run.
  AesDecryptor(std::string_view password, size_t key_size)
      : password_(password), key_size_(key_size) {
    HMAC_CTX_init(&hmac_);
  }
  ~AesDecryptor() override {
    HMAC_CTX_cleanup(&hmac_);
    OPENSSL_cleanse(&aes_, sizeof(aes_));
  }

  // The salt is half the key; the verifier two bytes.
  size_t header_size() const override { return key_size_ / 2 + 2; }
  size_t trailer_size() const override { return kAuthCodeSize; }

  bool Start(std::span<const uint8_t> header) override {
    CHECK_EQ(header.size(), header_size());
    const size_t salt_size = key_size_ / 2;
    // The AES key, the HMAC key and the two-byte password verifier.
    std::array<uint8_t, 2 * 32 + 2> derived;
    // For a 16-byte key this is 34: bytes 0 to 15 are the AES key, 16 to 31 the HMAC key, 32 and
    // 33 the verifier.
    const size_t derived_size = 2 * key_size_ + 2;
    if (!PKCS5_PBKDF2_HMAC_SHA1(password_.data(), password_.size(),
                                header.data(), salt_size, kIterations,
                                derived_size, derived.data())) {
      return false;
    }
    const bool verified = CRYPTO_memcmp(derived.data() + 2 * key_size_,
                                        header.data() + salt_size, 2) == 0;
    bool ready =
        verified &&
        AES_set_encrypt_key(derived.data(),
                            static_cast<unsigned>(key_size_ * 8), &aes_) == 0 &&
        HMAC_Init_ex(&hmac_, derived.data() + key_size_, key_size_, EVP_sha1(),
                     nullptr);
    // The keys now live in the AES and HMAC contexts, so the copy on the stack is wiped.
    OPENSSL_cleanse(derived.data(), derived.size());
    password_ = std::string_view();
    return ready;
  }

  void Decrypt(std::span<uint8_t> data) override {
    // The code covers the encrypted bytes, so they must be hashed before the loop overwrites them.
    HMAC_Update(&hmac_, data.data(), data.size());
    for (uint8_t& c : data) {
      if (used_ == kBlockSize) {
        // The counter is little-endian and its first block is 1.
        for (uint8_t& b : counter_) {
          if (++b != 0)
            break;
        }
        AES_encrypt(counter_.data(), stream_.data(), &aes_);
        used_ = 0;
      }
      c ^= stream_[used_++];
    }
  }

  bool Finish(std::span<const uint8_t> trailer) override {
    CHECK_EQ(trailer.size(), kAuthCodeSize);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_size = 0;
    return HMAC_Final(&hmac_, mac, &mac_size) && mac_size >= kAuthCodeSize &&
           CRYPTO_memcmp(mac, trailer.data(), kAuthCodeSize) == 0;
  }

 private:
  static constexpr unsigned kIterations = 1000;
  static constexpr size_t kAuthCodeSize = 10;
  static constexpr size_t kBlockSize = AES_BLOCK_SIZE;

  std::string_view password_;
  const size_t key_size_;
  AES_KEY aes_ = {};
  HMAC_CTX hmac_;
  std::array<uint8_t, kBlockSize> counter_ = {};
  std::array<uint8_t, kBlockSize> stream_ = {};
  // Starts as a used-up block, so the first byte decrypted makes the first key stream block.
  size_t used_ = kBlockSize;
};

}  // namespace

// static
std::unique_ptr<ZipEntryDecryptor> ZipEntryDecryptor::ForTraditional(
    std::string_view password,
    uint8_t check_byte) {
  return std::make_unique<TraditionalDecryptor>(password, check_byte);
}

// static
std::unique_ptr<ZipEntryDecryptor> ZipEntryDecryptor::ForAes(
    std::string_view password,
    uint8_t strength) {
  if (strength < 1 || strength > 3)
    return nullptr;
  // Strength 1, 2 and 3 give keys of 16, 24 and 32 bytes.
  return std::make_unique<AesDecryptor>(password, 8u + 8u * strength);
}

}  // namespace zip
