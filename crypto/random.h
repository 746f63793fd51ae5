// Random bytes for keys, nonces and protocol challenges. They come from the
// operating system's process generator, never from BoringSSL's own.
#ifndef CRYPTO_RANDOM_H_
#define CRYPTO_RANDOM_H_

#include <stdint.h>

#include <span>

namespace crypto {

// Fills `output` with cryptographically random bytes; never fails.
void RandBytes(std::span<uint8_t> output);

}  // namespace crypto

#endif  // CRYPTO_RANDOM_H_
