/*
 * Runs the signature checks over tables of known signatures: valid ones must pass in the one-shot,
 * streaming and digest forms, and altered signatures, messages, digests and keys must be refused.
 * Tests over the valid table turn a row's kind number and key name into arguments and skip the
 * streaming and digest forms for kinds above 10. ML-DSA-44 has its own vectors, which are also
 * checked directly against the library. The death tests cover what is fatal instead of false: a
 * wrong key type, a kind that cannot stream and a number outside the enum.
 */
#include "crypto/signature_verifier.h"

#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mldsa.h>

#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "crypto/test/test_vectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;
using test::SignedMessage;

// Looks the key up by its table name and parses it; a key that does not parse ends the run with
// the name printed.
PublicKey Key(const char* name) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(test::PublicKeyDer(name));
  CHECK(key) << name;
  return *key;
}

// A plain cast, so the kind numbers in the tables must be the enum's own values.
SignatureAlgorithmKind KindOf(const test::SignatureVector& v) {
  return static_cast<SignatureAlgorithmKind>(v.kind);
}

// The same bound the Verifier constructor enforces: kinds 0 to 10 stream, while 11 and 12 would be
// fatal there.
bool Streams(const test::SignatureVector& v) {
  return v.kind <= static_cast<int>(SignatureAlgorithmKind::kEcdsaSha512);
}

// Feeds the data in three uneven pieces.
bool VerifyStreaming(const test::SignatureVector& v,
                     const std::vector<uint8_t>& data,
                     const std::vector<uint8_t>& signature) {
  Verifier verifier(KindOf(v), Key(v.key), signature);
  const std::span<const uint8_t> all(data);
  // For 100 bytes the cuts fall at 33 and 50, giving pieces of 33, 17 and 50 bytes.
  const size_t a = all.size() / 3;
  const size_t b = all.size() / 2;
  verifier.Update(all.first(a));
  verifier.Update(all.subspan(a, b - a));
  verifier.Update(all.subspan(b));
  return verifier.Finish();
}

PublicKey MlDsa44Key(const test::MlDsa44Vector& v) {
  std::optional<PublicKey> key = PublicKey::FromSubjectPublicKeyInfo(
      test::MlDsa44SubjectPublicKeyInfo(Bytes(v.public_key)));
  CHECK(key);
  return *key;
}

TEST(SignatureVerifierTest, CoversEveryKind) {
  // One slot per kind, 0 to 12. A new kind needs a larger vector, or its row would write past the
  // end.
  std::vector<bool> seen(13);
  for (const test::SignatureVector& v : test::Signatures())
    seen[v.kind] = true;
  EXPECT_THAT(seen, ::testing::Each(true));
}

TEST(SignatureVerifierTest, OneShotAcceptsToolMadeSignatures) {
  for (const test::SignatureVector& v : test::Signatures()) {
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
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> signature = Bytes(v.signature);
    std::vector<std::vector<uint8_t>> bad_signatures;
    for (size_t i : {size_t{0}, signature.size() / 2, signature.size() - 1}) {
      std::vector<uint8_t> flipped = signature;
      flipped[i] ^= 0x10;
      bad_signatures.push_back(flipped);
    }
    // Entries 3, 4 and 5 change the length: one byte short, empty, and one zero byte too long. The
    // failure text below prints these positions.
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
    // Refusals must not leave errors in the library's queue, which later calls on this thread
    // would see.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

std::vector<uint8_t> DigestOf(const test::SignatureVector& v,
                              const std::vector<uint8_t>& data) {
  const EVP_MD* md = nullptr;
  switch (KindOf(v)) {
    case SignatureAlgorithmKind::kRsaPkcs1Sha1:
    case SignatureAlgorithmKind::kEcdsaSha1:
      md = EVP_sha1();
      break;
    case SignatureAlgorithmKind::kRsaPkcs1Sha384:
    case SignatureAlgorithmKind::kRsaPssSha384:
    case SignatureAlgorithmKind::kEcdsaSha384:
      md = EVP_sha384();
      break;
    case SignatureAlgorithmKind::kRsaPkcs1Sha512:
    case SignatureAlgorithmKind::kRsaPssSha512:
    case SignatureAlgorithmKind::kEcdsaSha512:
      md = EVP_sha512();
      break;
    // Takes kinds 1, 4 and 8, the SHA-256 ones. Ed25519 and ML-DSA-44 would land here too, so the
    // caller filters with Streams first.
    default:
      md = EVP_sha256();
  }
  std::vector<uint8_t> digest(EVP_MD_size(md));
  unsigned size = 0;
  CHECK(
      EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr));
  return digest;
}

// The same tool-made signatures, checked against their message's digest; a
// changed digest, a digest of another size and a changed signature fail.
TEST(SignatureVerifierTest, DigestFormAcceptsWhatStreamingAccepts) {
  for (const test::SignatureVector& v : test::Signatures()) {
    if (!Streams(v))
      continue;
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> signature = Bytes(v.signature);
    const std::vector<uint8_t> digest = DigestOf(v, SignedMessage());
    EXPECT_TRUE(
        VerifyDigestSignature(KindOf(v), Key(v.key), digest, signature));

    std::vector<uint8_t> changed = digest;
    // Still the right size, so this one gets past the length check and has to fail in the
    // signature arithmetic.
    changed[3] ^= 0x01;
    EXPECT_FALSE(
        VerifyDigestSignature(KindOf(v), Key(v.key), changed, signature));
    // Fails on size alone, before a verify context is made.
    std::vector<uint8_t> shorter(digest.begin(), digest.end() - 1);
    EXPECT_FALSE(
        VerifyDigestSignature(KindOf(v), Key(v.key), shorter, signature));
    std::vector<uint8_t> bad_signature = signature;
    bad_signature[bad_signature.size() / 2] ^= 0x10;
    EXPECT_FALSE(
        VerifyDigestSignature(KindOf(v), Key(v.key), digest, bad_signature));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(SignatureVerifierTest, RejectsSignaturesOfAnotherDigestPaddingOrSalt) {
  for (const test::SignatureVector& v : test::WrongSignatures()) {
    SCOPED_TRACE(v.name);
    EXPECT_FALSE(VerifySignatureOneShot(KindOf(v), Key(v.key), SignedMessage(),
                                        Bytes(v.signature)));
    // No Streams filter here, so the table may hold only kinds 0 to 10; a higher one would end the
    // process in the Verifier constructor.
    EXPECT_FALSE(VerifyStreaming(v, SignedMessage(), Bytes(v.signature)));
  }
}

TEST(SignatureVerifierTest, RejectsASignatureUnderAnotherKeyOfTheSameType) {
  for (const test::SignatureVector& v : test::Signatures()) {
    // Both keys are EC keys, so the key type check passes and the mismatch of curves has to come
    // back as false, not as a fatal error.
    if (KindOf(v) != SignatureAlgorithmKind::kEcdsaSha384 ||
        std::string(v.key) != "p384") {
      continue;
    }
    // A P-384 signature checked with the P-256 key.
    EXPECT_FALSE(VerifySignatureOneShot(KindOf(v), Key("p256"), SignedMessage(),
                                        Bytes(v.signature)));
    return;
  }
  // Reached only if the loop found no such row, so the test cannot pass without having checked
  // anything.
  ADD_FAILURE() << "no P-384 signature in the tables";
}

// Every outside signature is valid for its key and message representative,
// and the parsed key holds exactly the vector's key bytes. Pure ML-DSA-44
// accepts the pure case for its message; the NIST cases sign the message
// through the internal interface, and pure verification must not take them
// as signatures of the message: its domain separation is what keeps the two
// apart.
TEST(SignatureVerifierTest, MlDsa44OutsideVectors) {
  int pure = 0;
  int internal = 0;
  for (const test::MlDsa44Vector& v : test::MlDsa44Vectors()) {
    SCOPED_TRACE(v.representative);
    const std::vector<uint8_t> raw_key = Bytes(v.public_key);
    const PublicKey key = MlDsa44Key(v);
    EXPECT_TRUE(IsKeyType967(key));
    std::vector<uint8_t> held(MLDSA44_PUBLIC_KEY_BYTES);
    // Goes in as the buffer's capacity and comes out as the number of bytes written.
    size_t held_size = held.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.key(), held.data(), &held_size),
              1);
    EXPECT_EQ(held, raw_key);

    const std::vector<uint8_t> signature = Bytes(v.signature);
    ASSERT_EQ(signature.size(), size_t{MLDSA44_SIGNATURE_BYTES});
    MLDSA44_public_key library_key;
    CBS cbs;
    CBS_init(&cbs, raw_key.data(), raw_key.size());
    ASSERT_EQ(MLDSA44_parse_public_key(&library_key, &cbs), 1);
    // Shows that the vector itself is sound, so that a refusal in the next check comes from the
    // pure scheme and not from a damaged signature.
    EXPECT_EQ(MLDSA44_verify_message_representative(
                  &library_key, signature.data(), signature.size(),
                  Bytes(v.representative).data()),
              1);

    // Pure cases must pass and internal ones must fail, with the same key and signature bytes as
    // above.
    EXPECT_EQ(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key,
                                     Bytes(v.message), signature),
              !v.internal);
    ++(v.internal ? internal : pure);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // Fixed counts, so a table that lost cases fails here instead of quietly testing less: 15
  // internal and 1 pure make 16 rows.
  EXPECT_EQ(internal, 15);
  EXPECT_EQ(pure, 1);
}

TEST(SignatureVerifierTest, MlDsa44RejectsTamperedSignatureMessageAndKey) {
  // The pure case comes last in the table; the assertion stops the test if that order changes,
  // since an internal case would be refused anyway.
  const test::MlDsa44Vector& v = test::MlDsa44Vectors().back();
  ASSERT_FALSE(v.internal);
  const std::vector<uint8_t> raw_key = Bytes(v.public_key);
  const std::vector<uint8_t> message = Bytes(v.message);
  const std::vector<uint8_t> signature = Bytes(v.signature);
  const PublicKey key = MlDsa44Key(v);
  // The untouched input must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key,
                                     message, signature));

  // One flipped bit in the challenge, the response and the hint parts.
  for (size_t i :
       {size_t{0}, size_t{40}, signature.size() / 2, signature.size() - 1}) {
    // Of the 2,420 bytes, 0 lies in the 32-byte challenge, 40 and 1,210 in the response, and 2,419
    // in the hint.
    std::vector<uint8_t> flipped = signature;
    flipped[i] ^= 0x04;
    EXPECT_FALSE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key,
                                        message, flipped))
        << "byte " << i;
  }
  // Wrong lengths, whatever the bytes.
  const std::vector<uint8_t> shorter(signature.begin(), signature.end() - 1);
  std::vector<uint8_t> longer = signature;
  longer.push_back(0);
  for (const std::vector<uint8_t>& wrong_length :
       {shorter, longer, std::vector<uint8_t>()}) {
    EXPECT_FALSE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key,
                                        message, wrong_length))
        << wrong_length.size() << " bytes";
  }
  // Another message: changed, cut short, extended.
  std::vector<uint8_t> changed = message;
  changed[0] ^= 0x01;
  std::vector<uint8_t> extended = message;
  extended.push_back(0);
  for (const std::vector<uint8_t>& other :
       {changed, std::vector<uint8_t>(message.begin(), message.end() - 1),
        extended}) {
    EXPECT_FALSE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key,
                                        other, signature));
  }
  // Another key: every 1,312-byte value is a well-formed key, so a flipped
  // bit parses and must not verify.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, raw_key.size() - 1}) {
    // Bytes 0 and 31 are the ends of the 32-byte seed; 32 and the last are the ends of the packed
    // vector after it.
    std::vector<uint8_t> other_key = raw_key;
    other_key[i] ^= 0x01;
    std::optional<PublicKey> tampered = PublicKey::FromSubjectPublicKeyInfo(
        test::MlDsa44SubjectPublicKeyInfo(other_key));
    ASSERT_TRUE(tampered);
    EXPECT_FALSE(VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44,
                                        *tampered, message, signature))
        << "key byte " << i;
  }
  // A signature of another vector under this key.
  EXPECT_FALSE(
      VerifySignatureOneShot(SignatureAlgorithmKind::kMlDsa44, key, message,
                             Bytes(test::MlDsa44Vectors().front().signature)));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The comparison check names the key type found and the one the kind needs.
constexpr char kWrongKeyType[] =
    "Check failed: key.*KeyType\\(\\) == traits.key_type \\(";

// The expected text gives the type found, then the type needed: a P-256 key used for RSA reads 408
// vs. 6. The pattern's wildcard lets it match both key and key_, the names used in the one-shot
// function and in the Verifier.
TEST(SignatureVerifierTest, KeyOfTheWrongTypeIsFatal) {
  const std::vector<uint8_t> message = SignedMessage();
  const struct {
    SignatureAlgorithmKind kind;
    const char* key;
    const char* types;
  } kCases[] = {
      {SignatureAlgorithmKind::kEcdsaSha256, "rsa", "6 vs. 408"},
      {SignatureAlgorithmKind::kRsaPssSha256, "p256", "408 vs. 6"},
      {SignatureAlgorithmKind::kEd25519, "x25519", "948 vs. 949"},
      {SignatureAlgorithmKind::kMlDsa44, "p256", "408 vs. 967"},
      {SignatureAlgorithmKind::kMlDsa44, "ed25519", "949 vs. 967"},
      {SignatureAlgorithmKind::kEcdsaSha256, "mldsa44", "967 vs. 408"},
      {SignatureAlgorithmKind::kEd25519, "mldsa44", "967 vs. 949"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    // The message is passed as the signature too; the type check fires before either is read.
    EXPECT_DEATH(VerifySignatureOneShot(c.kind, Key(c.key), message, message),
                 std::string(kWrongKeyType) + c.types);
  }
  // Both kinds can stream, so the constructor gets past that check and stops at the key type.
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kRsaPkcs1Sha256, Key("p256"), message),
      std::string(kWrongKeyType) + "408 vs. 6");
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kEcdsaSha1, Key("mldsa44"), message),
      std::string(kWrongKeyType) + "967 vs. 408");
}

TEST(SignatureVerifierTest, KindsThatDoNotStreamAreFatalInTheVerifier) {
  const std::vector<uint8_t> message = SignedMessage();
  // Each key matches its kind, so only the streaming check can fire.
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kEd25519, Key("ed25519"), message),
      "Check failed: static_cast<int32_t>\\(kind\\) <= .*\\(11 vs. 10\\)");
  EXPECT_DEATH(
      Verifier(SignatureAlgorithmKind::kMlDsa44, Key("mldsa44"), message),
      "Check failed: static_cast<int32_t>\\(kind\\) <= .*\\(12 vs. 10\\)");
}

TEST(SignatureVerifierTest, UnknownKindIsFatal) {
  const std::vector<uint8_t> message = SignedMessage();
  // The enum has a fixed underlying type, so casting 13 or -1 to it is well defined; these are the
  // first values past each end of the range.
  EXPECT_DEATH(VerifySignatureOneShot(static_cast<SignatureAlgorithmKind>(13),
                                      Key("p256"), message, message),
               "Check failed: kind_number <= .*\\(13 vs. 12\\)");
  EXPECT_DEATH(
      Verifier(static_cast<SignatureAlgorithmKind>(-1), Key("rsa"), message),
      "Check failed: kind_number >= .*\\(-1 vs. 0\\)");
}

}  // namespace
}  // namespace crypto
