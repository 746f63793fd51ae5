#include "crypto/signature_verifier.h"

#include <openssl/err.h>

#include <optional>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "crypto/test/test_vectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;
using test::SignedMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

PublicKey Key(const char* name) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(test::PublicKeyDer(name));
  CHECK(key) << name;
  return *key;
}

SignatureAlgorithmKind KindOf(const test::SignatureVector& v) {
  return static_cast<SignatureAlgorithmKind>(v.kind);
}

bool Streams(const test::SignatureVector& v) {
  return v.kind <= static_cast<int>(SignatureAlgorithmKind::kEcdsaSha512);
}

// Feeds the data in three uneven pieces.
bool VerifyStreaming(const test::SignatureVector& v,
                     const std::vector<uint8_t>& data,
                     const std::vector<uint8_t>& signature) {
  Verifier verifier(KindOf(v), Key(v.key), signature);
  const std::span<const uint8_t> all(data);
  const size_t a = all.size() / 3;
  const size_t b = all.size() / 2;
  verifier.Update(all.first(a));
  verifier.Update(all.subspan(a, b - a));
  verifier.Update(all.subspan(b));
  return verifier.Finish();
}

bool IsMlDsa(const test::SignatureVector& v) {
  return KindOf(v) == SignatureAlgorithmKind::kMlDsa44;
}

TEST(SignatureVerifierTest, CoversEveryVerifiableKind) {
  std::vector<bool> seen(12);
  for (const test::SignatureVector& v : test::Signatures()) {
    if (!IsMlDsa(v))
      seen[v.kind] = true;
  }
  EXPECT_THAT(seen, ::testing::Each(true));
}

TEST(SignatureVerifierTest, OneShotAcceptsToolMadeSignatures) {
  for (const test::SignatureVector& v : test::Signatures()) {
    if (IsMlDsa(v))
      continue;
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(VerifySignatureOneShot(KindOf(v), Key(v.key), SignedMessage(),
                                       Bytes(v.signature)));
  }
}

TEST(SignatureVerifierTest, StreamingAcceptsToolMadeSignatures) {
  for (const test::SignatureVector& v : test::Signatures()) {
    if (!Streams(v))
      continue;
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(VerifyStreaming(v, SignedMessage(), Bytes(v.signature)));
  }
}

TEST(SignatureVerifierTest, RejectsTamperedSignaturesAndMessages) {
  for (const test::SignatureVector& v : test::Signatures()) {
    if (IsMlDsa(v))
      continue;
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> signature = Bytes(v.signature);
    std::vector<std::vector<uint8_t>> bad_signatures;
    for (size_t i : {size_t{0}, signature.size() / 2, signature.size() - 1}) {
      std::vector<uint8_t> flipped = signature;
      flipped[i] ^= 0x10;
      bad_signatures.push_back(flipped);
    }
    bad_signatures.emplace_back(signature.begin(), signature.end() - 1);
    bad_signatures.push_back({});
    std::vector<uint8_t> longer = signature;
    longer.push_back(0);
    bad_signatures.push_back(longer);

    std::vector<uint8_t> message = SignedMessage();
    message[5] ^= 0x01;

    for (size_t i = 0; i < bad_signatures.size(); ++i) {
      EXPECT_FALSE(VerifySignatureOneShot(KindOf(v), Key(v.key),
                                          SignedMessage(), bad_signatures[i]))
          << "signature change " << i;
      if (Streams(v)) {
        EXPECT_FALSE(VerifyStreaming(v, SignedMessage(), bad_signatures[i]))
            << "signature change " << i;
      }
    }
    EXPECT_FALSE(
        VerifySignatureOneShot(KindOf(v), Key(v.key), message, signature));
    if (Streams(v)) {
      EXPECT_FALSE(VerifyStreaming(v, message, signature));
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(SignatureVerifierTest, RejectsSignaturesOfAnotherDigestPaddingOrSalt) {
  for (const test::SignatureVector& v : test::WrongSignatures()) {
    SCOPED_TRACE(v.name);
    EXPECT_FALSE(VerifySignatureOneShot(KindOf(v), Key(v.key), SignedMessage(),
                                        Bytes(v.signature)));
    EXPECT_FALSE(VerifyStreaming(v, SignedMessage(), Bytes(v.signature)));
  }
}

TEST(SignatureVerifierTest, RejectsASignatureUnderAnotherKeyOfTheSameType) {
  for (const test::SignatureVector& v : test::Signatures()) {
    if (KindOf(v) != SignatureAlgorithmKind::kEcdsaSha384 ||
        std::string(v.key) != "p384") {
      continue;
    }
    // A P-384 signature checked with the P-256 key.
    EXPECT_FALSE(VerifySignatureOneShot(KindOf(v), Key("p256"), SignedMessage(),
                                        Bytes(v.signature)));
    return;
  }
  ADD_FAILURE() << "no P-384 signature in the tables";
}

TEST(SignatureVerifierTest, MlDsa44IsRefused) {
  // No ML-DSA-44 key can be parsed here, so the kind is refused whatever
  // key comes with it, and the tool-made signature does not verify.
  for (const test::SignatureVector& v : test::Signatures()) {
    if (!IsMlDsa(v))
      continue;
    EXPECT_FALSE(
        PublicKey::FromSubjectPublicKeyInfo(test::PublicKeyDer(v.key)));
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44,
                                        Key("p256"), SignedMessage(),
                                        Bytes(v.signature)));
    EXPECT_THAT(log.lines, ElementsAre(Pair(logging::LOGGING_ERROR,
                                            HasSubstr("ML-DSA-44"))));
    return;
  }
  ADD_FAILURE() << "no ML-DSA-44 signature in the tables";
}

TEST(SignatureVerifierTest, KeyOfTheWrongTypeIsFatal) {
  const std::vector<uint8_t> message = SignedMessage();
  EXPECT_DEATH(VerifySignatureOneShot(SignatureAlgorithmKind::kEcdsaSha256,
                                      Key("rsa"), message, message),
               "");
  EXPECT_DEATH(VerifySignatureOneShot(SignatureAlgorithmKind::kRsaPssSha256,
                                      Key("p256"), message, message),
               "");
  EXPECT_DEATH(VerifySignatureOneShot(SignatureAlgorithmKind::kEd25519,
                                      Key("x25519"), message, message),
               "");
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kRsaPkcs1Sha256, Key("p256"), message),
      "");
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kEcdsaSha1, Key("ed25519"), message),
      "");
}

TEST(SignatureVerifierTest, KindsThatDoNotStreamAreFatalInTheVerifier) {
  const std::vector<uint8_t> message = SignedMessage();
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kEd25519, Key("ed25519"), message), "");
  EXPECT_DEATH(Verifier(SignatureAlgorithmKind::kMlDsa44, Key("p256"), message),
               "");
}

TEST(SignatureVerifierTest, UnknownKindIsFatal) {
  const std::vector<uint8_t> message = SignedMessage();
  EXPECT_DEATH(VerifySignatureOneShot(static_cast<SignatureAlgorithmKind>(13),
                                      Key("p256"), message, message),
               "");
  EXPECT_DEATH(
      Verifier(static_cast<SignatureAlgorithmKind>(-1), Key("rsa"), message),
      "");
}

}  // namespace
}  // namespace crypto
