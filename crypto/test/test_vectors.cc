#include "crypto/test/test_vectors.h"

#include <string>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"

namespace crypto::test {

namespace {

constexpr DigestVector kDigestVectors[] = {
#include "crypto/test/data/digest_vectors.inc"
};

constexpr HmacVector kHmacVectors[] = {
#include "crypto/test/data/hmac_vectors.inc"
};

constexpr AeadVector kAeadVectors[] = {
#include "crypto/test/data/aead_vectors.inc"
};

constexpr PublicKeyVector kPublicKeys[] = {
#include "crypto/test/data/public_keys.inc"
};

constexpr SignatureVector kSignatures[] = {
#include "crypto/test/data/signatures.inc"
};

constexpr SignatureVector kWrongSignatures[] = {
#include "crypto/test/data/wrong_signatures.inc"
};

constexpr const char* kSignedMessage =
#include "crypto/test/data/signed_message.inc"
    ;

}  // namespace

std::span<const DigestVector> DigestVectors() {
  return kDigestVectors;
}

std::span<const HmacVector> HmacVectors() {
  return kHmacVectors;
}

std::span<const AeadVector> AeadVectors() {
  return kAeadVectors;
}

std::span<const SignatureVector> Signatures() {
  return kSignatures;
}

std::span<const SignatureVector> WrongSignatures() {
  return kWrongSignatures;
}

std::vector<uint8_t> PublicKeyDer(std::string_view name) {
  for (const PublicKeyVector& key : kPublicKeys) {
    if (name == key.name)
      return Bytes(key.der);
  }
  ADD_FAILURE() << "no test key named " << name;
  return {};
}

std::vector<uint8_t> SignedMessage() {
  return Bytes(kSignedMessage);
}

std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  if (!hex.empty()) {
    EXPECT_TRUE(base::HexStringToBytes(hex, &bytes)) << hex;
  }
  return bytes;
}

}  // namespace crypto::test
