// HashNameFirst4Bytes apart from the MD5 name hashes: every histogram hashes
// its name with MD5, but only the feature-access and field-trial samples need
// SHA-1, so a program without those links no SHA-1 (and none of the crypto
// library's FIPS module that it sits in).
#include <span>

#include "base/hash/sha1.h"
#include "base/metrics/metrics_hashes.h"

namespace base {

uint32_t HashNameFirst4Bytes(std::string_view name) {
  const Sha1DigestBytes digest = Sha1Digest(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  return static_cast<uint32_t>(digest[0]) |
         static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 |
         static_cast<uint32_t>(digest[3]) << 24;
}

}  // namespace base
