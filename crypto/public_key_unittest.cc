/*
 * Tests which SubjectPublicKeyInfo bytes become a PublicKey and how copies and moves treat the key
 * they hold. Accepted keys must parse without a log line; refused ones must give none, log one
 * warning and leave BoringSSL's error queue empty. Stored keys are also damaged at random to show
 * that the parser always reaches one of these two outcomes and that a changed key does not verify
 * the old signature. The sharing tests compare the underlying pointers and use a copy after its
 * original is gone.
 */
#include "crypto/public_key.h"

#include <openssl/err.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/test/check_death.h"
#include "base/test/scoped_log_capture.h"
#include "crypto/signature_verifier.h"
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
  // The three curves share one key type, so KeyType cannot tell them apart.
  const AcceptedKey kCases[] = {
      {"rsa", kKeyTypeRsa},         {"p256", kKeyTypeEc},
      {"p384", kKeyTypeEc},         {"p521", kKeyTypeEc},
      {"ed25519", kKeyTypeEd25519}, {"x25519", kKeyTypeX25519},
      {"mldsa44", kKeyTypeMlDsa44},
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
    EXPECT_EQ(IsKeyType967(*key), c.key_type == kKeyTypeMlDsa44);
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(PublicKeyTest, MlDsa44KeysAreTheirSubjectPublicKeyInfoAndNothingElse) {
  const std::vector<uint8_t> der = PublicKeyDer("mldsa44");
  ASSERT_EQ(der.size(), 1334u);
  // The last 1312 bytes are the raw key, which leaves a header of 1334 - 1312 = 22 bytes; the
  // edits below index into that header.
  const std::vector<uint8_t> raw(der.end() - 1312, der.end());
  EXPECT_EQ(test::MlDsa44SubjectPublicKeyInfo(raw), der);

  // The same key under the ML-DSA-65 identifier, a key a byte short (with
  // its lengths adjusted), and the key with parameters after the
  // identifier.
  std::vector<uint8_t> other_size = der;
  // Byte 16 is the last byte of the algorithm identifier, where the two sizes differ.
  other_size[16] = 0x12;
  std::vector<uint8_t> short_key = der;
  short_key.pop_back();
  // Low bytes of the two DER lengths. The outer one was 1334 - 4 = 1330 (0x532) and becomes 0x531;
  // the bit string's was 1313 (0x521), the key and its unused-bits byte, and becomes 0x520. With
  // the lengths right, only the key size is wrong.
  short_key[3] = 0x31;
  short_key[20] = 0x20;
  std::vector<uint8_t> with_parameters = der;
  // Puts a DER NULL right after the identifier. The two extra bytes raise the algorithm's length
  // from 11 to 13 (0x0d) and the outer one from 0x532 to 0x534.
  with_parameters.insert(with_parameters.begin() + 17, {0x05, 0x00});
  with_parameters[3] = 0x34;
  with_parameters[5] = 0x0d;
  for (const std::vector<uint8_t>& bad :
       {other_size, short_key, with_parameters}) {
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(PublicKey::FromSubjectPublicKeyInfo(bad));
    EXPECT_THAT(log.lines, ElementsAre(Pair(logging::LOGGING_WARNING,
                                            ::testing::HasSubstr(kMalformed))));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Damaged keys of every accepted type: each either parses into a key of an
// accepted type or is refused with the warning; a damaged key that parses
// never verifies the signature its original made.
TEST(PublicKeyTest, DamagedKeysParseOrAreRefusedAndNeverVerify) {
  const struct {
    const char* name;
    SignatureAlgorithmKind kind;
  } kKeys[] = {
      {"rsa", SignatureAlgorithmKind::kRsaPkcs1Sha256},
      {"p256", SignatureAlgorithmKind::kEcdsaSha256},
      {"ed25519", SignatureAlgorithmKind::kEd25519},
      {"mldsa44", SignatureAlgorithmKind::kMlDsa44},
  };
  const std::vector<uint8_t> message = test::SignedMessage();
  // A fixed seed repeats the same damage on every run, so a reported case number can be
  // reproduced. It must not be zero, since the shifts and XORs would then give zero forever.
  uint32_t seed = 0x2545f491;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  int parsed = 0;
  int refused = 0;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> der = PublicKeyDer(k.name);
    std::vector<uint8_t> signature;
    for (const test::SignatureVector& v : test::Signatures()) {
      // Both key and kind must match, because the signature has to be one that this key made with
      // this algorithm.
      if (std::string_view(v.key) == k.name &&
          static_cast<SignatureAlgorithmKind>(v.kind) == k.kind) {
        signature = test::Bytes(v.signature);
      }
    }
    ASSERT_FALSE(signature.empty());
    for (int i = 0; i < 700; ++i) {
      std::vector<uint8_t> damaged = der;
      switch (next() % 4) {
        case 0:  // Flipped bits, anywhere.
          // One to three flips, which may hit the same bit twice.
          for (uint32_t n = next() % 3 + 1; n > 0; --n)
            damaged[next() % damaged.size()] ^= 1u << (next() % 8);
          break;
        case 1:  // Flipped bits in the header.
          damaged[next() % 24] ^= 1u << (next() % 8);
          break;
        case 2:  // Cut short.
          // The remainder is below the size, so at least one byte goes and the result may be
          // empty.
          damaged.resize(next() % damaged.size());
          break;
        case 3:  // Bytes inserted.
          // The + 1 lets the position be the very end, so trailing data is tried too.
          damaged.insert(damaged.begin() + next() % (damaged.size() + 1),
                         static_cast<uint8_t>(next()));
          break;
      }
      // Two flips of the same bit cancel out and leave the original key, which would rightly
      // verify.
      if (damaged == der)
        continue;
      base::test::ScopedLogCapture log;
      const std::optional<PublicKey> key =
          PublicKey::FromSubjectPublicKeyInfo(damaged);
      EXPECT_EQ(ERR_peek_error(), 0u);
      if (!key) {
        ++refused;
        EXPECT_THAT(log.lines,
                    ElementsAre(Pair(logging::LOGGING_WARNING,
                                     ::testing::HasSubstr(kMalformed))));
        continue;
      }
      ++parsed;
      EXPECT_TRUE(log.lines.empty());
      // The signature kind belongs to the original key's type, so a key that now parses as another
      // type is left out of the check.
      if (key->KeyType() != PublicKey::FromSubjectPublicKeyInfo(der)->KeyType())
        continue;
      EXPECT_FALSE(VerifySignatureOneShot(k.kind, *key, message, signature))
          << "case " << i;
    }
  }
  // Both verdicts occur: the damage reaches the key bits and the framing.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

TEST(PublicKeyTest, RefusesOtherKeysAndMalformedBytesWithAWarning) {
  // Each of these starts from an accepted key and makes one change, so the refusal can only come
  // from that change.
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
    // The parser's own errors must not stay behind for the next BoringSSL call on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(PublicKeyTest, CopiesShareTheKeyBeyondTheOriginal) {
  std::optional<PublicKey> original =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("ed25519"));
  ASSERT_TRUE(original);
  PublicKey copy = *original;
  // Equal pointers show that the copy shares the parsed key instead of duplicating it.
  EXPECT_EQ(copy.key(), original->key());
  // Drops the original's reference; the copy's own must keep the key alive.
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
  // Assignment releases the Ed25519 key the copy held and takes a further reference to the RSA
  // key.
  copy = *other;
  EXPECT_TRUE(IsRsaKey(copy));
  EXPECT_EQ(copy.key(), other->key());
}

TEST(PublicKeyTest, MovingTransfersTheKey) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(PublicKeyDer("p256"));
  ASSERT_TRUE(key);
  const auto* underlying = key->key();
  // Moves the PublicKey inside the optional. The optional still holds a value, so the emptied key
  // can be looked at below.
  PublicKey moved = std::move(*key);
  EXPECT_EQ(moved.key(), underlying);
  EXPECT_EQ(key->key(), nullptr);
  // IsEcKey asks KeyType, whose CHECK fires on the null key.
  EXPECT_CHECK_DEATH(IsEcKey(*key));
  EXPECT_TRUE(IsEcKey(moved));
}

}  // namespace
}  // namespace crypto
