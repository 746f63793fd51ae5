#include "crypto/hmac.h"

#include <openssl/hmac.h>
#include <openssl/mem.h>

#include <array>

#include "base/check.h"
#include "base/check_op.h"

namespace crypto {

void HmacCompute(DigestKind kind,
                 std::span<const uint8_t> key,
                 std::span<const uint8_t> data,
                 std::span<uint8_t> mac) {
  CHECK_EQ(mac.size(), DigestSize(kind));
  // A null key pointer would ask BoringSSL to reuse a previous key; an empty
  // key must be an empty key.
  static constexpr uint8_t kEmpty = 0;
  const uint8_t* key_bytes = key.empty() ? &kEmpty : key.data();
  unsigned int written = 0;
  CHECK(HMAC(internal::DigestForKind(kind), key_bytes, key.size(), data.data(),
             data.size(), mac.data(), &written));
  CHECK_EQ(written, mac.size());
}

bool HmacVerify(DigestKind kind,
                std::span<const uint8_t> key,
                std::span<const uint8_t> data,
                std::span<const uint8_t> expected) {
  const size_t size = DigestSize(kind);
  CHECK_EQ(expected.size(), size);
  std::array<uint8_t, kMaxDigestSize> computed;
  HmacCompute(kind, key, data, std::span(computed).first(size));
  return CRYPTO_memcmp(computed.data(), expected.data(), size) == 0;
}

}  // namespace crypto
