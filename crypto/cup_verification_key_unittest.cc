/*
 * Checks which object CupVerificationKey::Create makes from an encoded key, and that object's id,
 * signature kind and size limits. Two tests go the whole way: they put a stored signature through
 * the size screen and then verify it with the kind and key that the object itself reports. Keys of
 * other types and bad bytes must give null.
 */
#include "crypto/cup_verification_key.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "crypto/signature_verifier.h"
#include "crypto/test/test_vectors.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::PublicKeyDer;

TEST(CupVerificationKeyTest, EcKeyMakesAnEcdsaKey) {
  for (const char* name : {"p256", "p384"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<CupVerificationKey> key =
        CupVerificationKey::Create(2, PublicKeyDer(name));
    ASSERT_TRUE(key);
    // Create returns the base type; the cast gives null for the other subclass, so this shows
    // which one was made.
    EXPECT_NE(dynamic_cast<EcdsaCupVerificationKey*>(key.get()), nullptr);
    EXPECT_EQ(key->version(), 2);
    EXPECT_EQ(key->KeyId(), "2");
    EXPECT_EQ(key->GetSignatureKind(), SignatureAlgorithmKind::kEcdsaSha256);
    EXPECT_TRUE(IsEcKey(key->public_key()));
  }
}

TEST(CupVerificationKeyTest, EcdsaKeyVerifiesAServerProof) {
  const std::unique_ptr<CupVerificationKey> key =
      CupVerificationKey::Create(11, PublicKeyDer("p256"));
  ASSERT_TRUE(key);
  // Takes the first vector that fits both key and kind, then returns. The failure after the loop
  // is thus reached only when none fits, so an absent vector cannot pass unnoticed.
  for (const test::SignatureVector& v : test::Signatures()) {
    if (std::string(v.key) != "p256" ||
        static_cast<SignatureAlgorithmKind>(v.kind) != key->GetSignatureKind())
      continue;
    const std::vector<uint8_t> signature = test::Bytes(v.signature);
    EXPECT_TRUE(key->IsSignatureSizeAcceptable(signature.size()));
    EXPECT_TRUE(VerifySignatureOneShot(key->GetSignatureKind(),
                                       key->public_key(), test::SignedMessage(),
                                       signature));
    return;
  }
  ADD_FAILURE() << "no ECDSA P-256 SHA-256 signature in the tables";
}

TEST(CupVerificationKeyTest, EcdsaSignatureSizesRunFrom8To72Bytes) {
  const std::unique_ptr<CupVerificationKey> key =
      CupVerificationKey::Create(1, PublicKeyDer("p256"));
  ASSERT_TRUE(key);
  // The sizes lie on both sides of each limit: 7 and 8, 72 and 73.
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(0));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(7));
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(8));
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(72));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(73));
}

TEST(CupVerificationKeyTest, OtherKeysAndBadBytesMakeNone) {
  // "p224" is an elliptic curve key as well, yet it must be refused like the other types, unlike
  // "p256" and "p384" above.
  for (const char* name : {"rsa", "ed25519", "x25519", "p224"}) {
    SCOPED_TRACE(name);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(CupVerificationKey::Create(3, PublicKeyDer(name)));
  }
  base::test::ScopedLogCapture log;
  // Far too short to hold a key, so this is refused for its bytes and not for a key type.
  EXPECT_FALSE(CupVerificationKey::Create(3, test::Bytes("3000")));
}

TEST(CupVerificationKeyTest, MlDsa44KeyMakesAnMlDsa44Key) {
  const std::unique_ptr<CupVerificationKey> key =
      CupVerificationKey::Create(16, PublicKeyDer("mldsa44"));
  ASSERT_TRUE(key);
  EXPECT_NE(dynamic_cast<MlDsa44CupVerificationKey*>(key.get()), nullptr);
  EXPECT_EQ(key->version(), 16);
  EXPECT_EQ(key->KeyId(), "ML-DSA-44-16");
  EXPECT_EQ(key->GetSignatureKind(), SignatureAlgorithmKind::kMlDsa44);
  EXPECT_TRUE(IsKeyType967(key->public_key()));
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(2420));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(2419));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(2421));
  // 72 is the top of the ECDSA range, so accepting it here would mean that the two kinds had been
  // mixed up.
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(72));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(0));

  const std::unique_ptr<CupVerificationKey> negative =
      CupVerificationKey::Create(-3, PublicKeyDer("mldsa44"));
  ASSERT_TRUE(negative);
  // The first hyphen of the pair ends the prefix and the second is the minus sign of -3.
  EXPECT_EQ(negative->KeyId(), "ML-DSA-44--3");
}

TEST(CupVerificationKeyTest, MlDsa44KeyVerifiesAServerProof) {
  // The outside case whose key came as a SubjectPublicKeyInfo.
  const test::MlDsa44Vector& v = test::MlDsa44Vectors().back();
  // The test relies on this case being last in the table; a vector appended after it would change
  // what is tested.
  ASSERT_FALSE(v.internal);
  const std::unique_ptr<CupVerificationKey> key = CupVerificationKey::Create(
      1, test::MlDsa44SubjectPublicKeyInfo(test::Bytes(v.public_key)));
  ASSERT_TRUE(key);
  const std::vector<uint8_t> signature = test::Bytes(v.signature);
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(signature.size()));
  EXPECT_TRUE(VerifySignatureOneShot(key->GetSignatureKind(), key->public_key(),
                                     test::Bytes(v.message), signature));
  std::vector<uint8_t> tampered = signature;
  // Flipping one bit leaves the length at 2420, so the size screen would still let it through and
  // the refusal has to come from the verification.
  tampered[100] ^= 0x80;
  EXPECT_FALSE(VerifySignatureOneShot(key->GetSignatureKind(),
                                      key->public_key(), test::Bytes(v.message),
                                      tampered));
}

}  // namespace
}  // namespace crypto
