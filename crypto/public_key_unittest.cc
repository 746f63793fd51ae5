#include "crypto/public_key.h"

#include <openssl/err.h>

#include <optional>
#include <utility>
#include <vector>

#include "crypto/signature_verifier.h"
#include "base/test/scoped_log_capture.h"
#include "crypto/test/test_vectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::PublicKeyDer;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kMalformed[] = "Malformed SubjectPublicKeyInfo or trailing data";

struct AcceptedKey {
  const char* name;
  int key_type;
};

TEST(PublicKeyTest, ParsesTheAcceptedKeyTypes) {
  const AcceptedKey kCases[] = {
      {"rsa", kKeyTypeRsa},         {"p256", kKeyTypeEc},
      {"p384", kKeyTypeEc},         {"p521", kKeyTypeEc},
      {"ed25519", kKeyTypeEd25519}, {"x25519", kKeyTypeX25519},
  };
  for (const AcceptedKey& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log;
    const std::optional<PublicKey> key =
        PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer(c.name));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->KeyType(), c.key_type);
    EXPECT_EQ(IsRsaKey(*key), c.key_type == kKeyTypeRsa);
    EXPECT_EQ(IsEcKey(*key), c.key_type == kKeyTypeEc);
    EXPECT_FALSE(IsKeyType967(*key));
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(PublicKeyTest, RefusesOtherKeysAndMalformedBytesWithAWarning) {
  std::vector<uint8_t> trailing = PublicKeyDer("p256");
  trailing.push_back(0);
  std::vector<uint8_t> truncated = PublicKeyDer("rsa");
  truncated.pop_back();
  std::vector<uint8_t> bad_point = PublicKeyDer("p256");
  bad_point.back() ^= 0x01;  // No longer on the curve.
  const struct {
    const char* name;
    std::vector<uint8_t> der;
  } kCases[] = {
      // ML-DSA-44: the crypto library cannot parse it.
      {"mldsa44", PublicKeyDer("mldsa44")},
      {"dsa", PublicKeyDer("dsa")},
      {"p224", PublicKeyDer("p224")},
      {"secp256k1", PublicKeyDer("secp256k1")},
      {"one trailing byte", trailing},
      {"truncated", truncated},
      {"point off the curve", bad_point},
      {"empty", {}},
      {"garbage", {0x30, 0x03, 0x02, 0x01, 0x00}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(PublicKey::FromSubjectPublicKeyInfo(c.der));
    EXPECT_THAT(log.lines, ElementsAre(Pair(logging::LOGGING_WARNING,
                                            ::testing::HasSubstr(kMalformed))));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(PublicKeyTest, CopiesShareTheKeyBeyondTheOriginal) {
  std::optional<PublicKey> original =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("ed25519"));
  ASSERT_TRUE(original);
  PublicKey copy = *original;
  EXPECT_EQ(copy.key(), original->key());
  original.reset();

  // The copy still verifies after the original went.
  const test::SignatureVector* ed25519 = nullptr;
  for (const test::SignatureVector& v : test::Signatures()) {
    if (v.kind == static_cast<int>(SignatureAlgorithmKind::kEd25519))
      ed25519 = &v;
  }
  ASSERT_TRUE(ed25519);
  EXPECT_TRUE(VerifySignatureOneShot(SignatureAlgorithmKind::kEd25519, copy,
                                     test::SignedMessage(),
                                     test::Bytes(ed25519->signature)));

  std::optional<PublicKey> other =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("rsa"));
  ASSERT_TRUE(other);
  copy = *other;
  EXPECT_TRUE(IsRsaKey(copy));
  EXPECT_EQ(copy.key(), other->key());
}

TEST(PublicKeyTest, MovingTransfersTheKey) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("p256"));
  ASSERT_TRUE(key);
  const auto* underlying = key->key();
  PublicKey moved = std::move(*key);
  EXPECT_EQ(moved.key(), underlying);
  EXPECT_EQ(key->key(), nullptr);
  EXPECT_DEATH(IsEcKey(*key), "");
  EXPECT_TRUE(IsEcKey(moved));
}

}  // namespace
}  // namespace crypto
