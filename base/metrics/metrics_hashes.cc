/*
 * Hashes names with MD5 and packs the leading digest bytes big-endian, so a name's 32-bit hash
 * equals the upper half of its 64-bit one.
 */
#include "base/metrics/metrics_hashes.h"

#include <openssl/md5.h>

namespace base {

uint64_t HashHistogramName(std::string_view name) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  // Shifting before each OR leaves digest[0] in the top byte.
  uint64_t hash = 0;
  for (int i = 0; i < 8; ++i)
    hash = (hash << 8) | digest[i];
  return hash;
}

uint32_t HashNameAs32Bits(std::string_view name) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
         (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
}

}  // namespace base
