/*
 * Turns the generated tables, compiled in as text, into spans and decoded bytes for the tests. The
 * spans point at static arrays, so they stay valid for the whole run, while the byte fields remain
 * hex until Bytes decodes them.
 */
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

constexpr MlDsa44Vector kMlDsa44Vectors[] = {
#include "crypto/test/data/mldsa44_vectors.inc"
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

std::span<const MlDsa44Vector> MlDsa44Vectors() {
  return kMlDsa44Vectors;
}

std::vector<uint8_t> MlDsa44SubjectPublicKeyInfo(
    std::span<const uint8_t> raw_key) {
  // SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.3.17 } BIT STRING { key } }
  // for a key of 1,312 bytes.
  std::vector<uint8_t> der = Bytes(
      "30820532300b0609608648016503040311"
      "0382052100");
  // The header above has its lengths fixed for a 1,312-byte key, so any other size would give a
  // malformed structure.
  EXPECT_EQ(raw_key.size(), 1312u);
  der.insert(der.end(), raw_key.begin(), raw_key.end());
  return der;
}

std::vector<uint8_t> PublicKeyDer(std::string_view name) {
  for (const PublicKeyVector& key : kPublicKeys) {
    if (name == key.name)
      return Bytes(key.der);
  }
  // The test is marked as failed but goes on with an empty key, so the caller has to cope with
  // that.
  ADD_FAILURE() << "no test key named " << name;
  return {};
}

std::vector<uint8_t> SignedMessage() {
  return Bytes(kSignedMessage);
}

std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // HexStringToBytes reports failure on empty text, yet an empty field is a proper case and gives
  // an empty vector.
  if (!hex.empty()) {
    EXPECT_TRUE(base::HexStringToBytes(hex, &bytes)) << hex;
  }
  return bytes;
}

}  // namespace crypto::test
