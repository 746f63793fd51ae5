/*
 * Computes SHA-256 in a single call without a Hasher; the string form views its characters as
 * bytes and goes through the span form.
 */
#include "crypto/sha2.h"

#include <openssl/sha.h>

namespace crypto {

std::array<uint8_t, kSha256Length> Sha256Hash(std::span<const uint8_t> input) {
  std::array<uint8_t, kSha256Length> digest = {};
  SHA256(input.data(), input.size(), digest.data());
  return digest;
}

std::array<uint8_t, kSha256Length> Sha256HashString(std::string_view input) {
  return Sha256Hash(
      std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

}  // namespace crypto
