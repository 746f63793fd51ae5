// One-shot SHA-256 of a byte view: package hashes, CRX identifiers and the
// name of the preference envelope's key.
#ifndef CRYPTO_SHA2_H_
#define CRYPTO_SHA2_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>
#include <string_view>

namespace crypto {

inline constexpr size_t kSha256Length = 32;

// The two take the bytes in the form their callers hold them and agree
// byte for byte.
std::array<uint8_t, kSha256Length> Sha256Hash(std::span<const uint8_t> input);
std::array<uint8_t, kSha256Length> Sha256HashString(std::string_view input);

}  // namespace crypto

#endif  // CRYPTO_SHA2_H_
