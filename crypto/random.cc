/*
 * Hands the caller's span to base::FillRandomBytes, which does the work.
 */
#include "crypto/random.h"

#include "base/rand_util.h"

namespace crypto {

void RandBytes(std::span<uint8_t> output) {
  base::FillRandomBytes(output);
}

}  // namespace crypto
