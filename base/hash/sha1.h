// The SHA-1 digest of bytes, from which stable identifiers of names are
// derived (memory-dump identities, feature-access samples).
#ifndef BASE_HASH_SHA1_H_
#define BASE_HASH_SHA1_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>

namespace base {

inline constexpr size_t kSha1Length = 20;
using Sha1DigestBytes = std::array<uint8_t, kSha1Length>;

// FIPS 180-4 SHA-1 of `data`.
Sha1DigestBytes Sha1Digest(std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_HASH_SHA1_H_
