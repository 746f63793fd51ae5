#include "crypto/cup_verification_key.h"

#include <memory>
#include <optional>
#include <string>

#include "crypto/signature_verifier.h"
#include "base/test/scoped_log_capture.h"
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
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(0));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(7));
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(8));
  EXPECT_TRUE(key->IsSignatureSizeAcceptable(72));
  EXPECT_FALSE(key->IsSignatureSizeAcceptable(73));
}

TEST(CupVerificationKeyTest, OtherKeysAndBadBytesMakeNone) {
  for (const char* name : {"rsa", "ed25519", "x25519", "mldsa44", "p224"}) {
    SCOPED_TRACE(name);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(CupVerificationKey::Create(3, PublicKeyDer(name)));
  }
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(CupVerificationKey::Create(3, test::Bytes("3000")));
}

TEST(CupVerificationKeyTest, MlDsa44KeyRules) {
  // No ML-DSA-44 key parses in this build, so the record is built around
  // another key: its id, kind and size rules do not depend on the key.
  std::optional<PublicKey> stand_in =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("p256"));
  ASSERT_TRUE(stand_in);
  const MlDsa44CupVerificationKey key(16, *stand_in);
  EXPECT_EQ(key.KeyId(), "ML-DSA-44-16");
  EXPECT_EQ(key.GetSignatureKind(), SignatureAlgorithmKind::kMlDsa44);
  EXPECT_TRUE(key.IsSignatureSizeAcceptable(2420));
  EXPECT_FALSE(key.IsSignatureSizeAcceptable(2419));
  EXPECT_FALSE(key.IsSignatureSizeAcceptable(2421));
  EXPECT_FALSE(key.IsSignatureSizeAcceptable(72));
}

}  // namespace
}  // namespace crypto
