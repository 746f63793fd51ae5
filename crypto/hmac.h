// HMAC over the SHA-family digests: request signing and proofs of the update
// protocol, and the integrity tags of the encrypted stores.
#ifndef CRYPTO_HMAC_H_
#define CRYPTO_HMAC_H_

#include <stdint.h>

#include <span>

#include "crypto/hash.h"

namespace crypto {

// Writes the HMAC of `data` under `key` into `mac`, which must be exactly
// DigestSize(kind) bytes.
void HmacCompute(DigestKind kind,
                 std::span<const uint8_t> key,
                 std::span<const uint8_t> data,
                 std::span<uint8_t> mac);

// Whether `expected` (exactly DigestSize(kind) bytes) is the HMAC of `data`
// under `key`. The comparison takes the same time wherever the bytes differ.
bool HmacVerify(DigestKind kind,
                std::span<const uint8_t> key,
                std::span<const uint8_t> data,
                std::span<const uint8_t> expected);

}  // namespace crypto

#endif  // CRYPTO_HMAC_H_
