#include "base/hash/sha1.h"

#include <openssl/sha.h>

namespace base {

Sha1DigestBytes Sha1Digest(std::span<const uint8_t> data) {
  Sha1DigestBytes digest = {};
  // The one-shot form wipes its working context when done.
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

}  // namespace base
