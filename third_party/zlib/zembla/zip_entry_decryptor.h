// ZipEntryDecryptor undoes the two encryptions of zip entries: the
// traditional PKWARE stream cipher and WinZip's AES (AE-1 and AE-2, AES-CTR
// with an HMAC-SHA1 authentication code). The reader hands it the bytes
// before the entry's data, the data in order, and the bytes after it.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_ZIP_ENTRY_DECRYPTOR_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_ZIP_ENTRY_DECRYPTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <string_view>

namespace zip {

class ZipEntryDecryptor {
 public:
  // Traditional encryption. `check_byte` is what the last byte of the
  // decrypted 12-byte header must be: the CRC-32's high byte, or the DOS
  // time's high byte when the sizes follow the data.
  static std::unique_ptr<ZipEntryDecryptor> ForTraditional(
      std::string_view password,
      uint8_t check_byte);
  // AES with the strength of the entry's AES extra field: 1, 2 or 3 for 128,
  // 192 or 256 bits; null for any other value.
  static std::unique_ptr<ZipEntryDecryptor> ForAes(std::string_view password,
                                                   uint8_t strength);

  virtual ~ZipEntryDecryptor() = default;

  // Bytes that precede the data (the traditional header; the AES salt and
  // password verifier) and that follow it (the AES authentication code).
  virtual size_t header_size() const = 0;
  virtual size_t trailer_size() const = 0;
  // False when the password is wrong (as far as the header can tell).
  virtual bool Start(std::span<const uint8_t> header) = 0;
  // Decrypts the next stretch of data in place.
  virtual void Decrypt(std::span<uint8_t> data) = 0;
  // False when the trailer does not authenticate the data decrypted.
  virtual bool Finish(std::span<const uint8_t> trailer) = 0;
};

}  // namespace zip

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_ZIP_ENTRY_DECRYPTOR_H_
