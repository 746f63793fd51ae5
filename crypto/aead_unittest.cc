/*
 * Tests Aead against stored vectors, altered input, wrong keys and nonces, and an unknown
 * algorithm. Most tests build an Aead, set a key and then put the same data through the span form
 * and the string form. Before string calls whose result matters, the output holds a non-empty
 * marker, so an empty string afterwards proves that the call cleared it. The tests that loop over
 * kAlgorithms cover just the kinds listed there.
 */
#include "crypto/aead.h"

#include <string>
#include <vector>

#include "base/test/check_death.h"
#include "crypto/test/test_vectors.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;

// Keep this in step with AeadAlgorithm: a kind missing here is skipped by the loops below without
// any failure.
constexpr AeadAlgorithm kAlgorithms[] = {
    AeadAlgorithm::kAes128CtrHmacSha256, AeadAlgorithm::kAes128Gcm,
    AeadAlgorithm::kAes256Gcm,           AeadAlgorithm::kAes256GcmSiv,
    AeadAlgorithm::kChaCha20Poly1305,
};

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(AeadTest, KeyAndNonceLengthsFollowTheAlgorithm) {
  const struct {
    AeadAlgorithm algorithm;
    // The 48 bytes of the CTR with HMAC kind are a 16-byte AES key and a 32-byte HMAC key
    // together.
    size_t key_length;
  } kCases[] = {
      {AeadAlgorithm::kAes128CtrHmacSha256, 48},
      {AeadAlgorithm::kAes128Gcm, 16},
      {AeadAlgorithm::kAes256Gcm, 32},
      {AeadAlgorithm::kAes256GcmSiv, 32},
      {AeadAlgorithm::kChaCha20Poly1305, 32},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    const Aead aead(c.algorithm);
    EXPECT_EQ(aead.KeyLength(), c.key_length);
    EXPECT_EQ(aead.NonceLength(), 12u);
  }
}

TEST(AeadTest, SealsAndOpensToolMadeVectors) {
  // One flag per algorithm number, 0 to 4. The check after the loop fails if the vectors leave a
  // kind untested; a new enumerator needs a larger array.
  bool seen[5] = {};
  for (const test::AeadVector& v : test::AeadVectors()) {
    SCOPED_TRACE(v.name);
    seen[v.algorithm] = true;
    Aead aead(static_cast<AeadAlgorithm>(v.algorithm));
    ASSERT_TRUE(aead.Init(Bytes(v.key)));
    const std::vector<uint8_t> nonce = Bytes(v.nonce);
    const std::vector<uint8_t> plaintext = Bytes(v.plaintext);
    const std::vector<uint8_t> ad = Bytes(v.additional_data);
    const std::vector<uint8_t> sealed = Bytes(v.sealed);

    // Sealing adds no randomness of its own: the same key, nonce, plaintext and additional data
    // give the same bytes, so an exact comparison works.
    EXPECT_EQ(aead.Seal(plaintext, nonce, ad), sealed);
    EXPECT_EQ(aead.Open(sealed, nonce, ad), plaintext);

    std::string out = "sentinel";
    EXPECT_TRUE(aead.Seal(Text(plaintext), Text(nonce), Text(ad), &out));
    EXPECT_EQ(out, Text(sealed));
    out = "sentinel";
    EXPECT_TRUE(aead.Open(Text(sealed), Text(nonce), Text(ad), &out));
    EXPECT_EQ(out, Text(plaintext));
  }
  for (bool s : seen) {
    EXPECT_TRUE(s);
  }
}

TEST(AeadTest, TamperedInputFailsToOpen) {
  for (const test::AeadVector& v : test::AeadVectors()) {
    SCOPED_TRACE(v.name);
    Aead aead(static_cast<AeadAlgorithm>(v.algorithm));
    ASSERT_TRUE(aead.Init(Bytes(v.key)));
    const std::vector<uint8_t> nonce = Bytes(v.nonce);
    const std::vector<uint8_t> ad = Bytes(v.additional_data);
    const std::vector<uint8_t> sealed = Bytes(v.sealed);

    std::vector<std::vector<uint8_t>> bad_sealed;
    // Flips one bit in the first, middle and last byte. For a 3-byte plaintext with a 16-byte tag,
    // `sealed` has 19 bytes and the indexes are 0, 9 and 18: one in the encrypted text and two in
    // the tag.
    for (size_t i : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
      std::vector<uint8_t> flipped = sealed;
      flipped[i] ^= 0x80;
      bad_sealed.push_back(flipped);
    }
    // Removing a byte from either end moves the point where the tag is taken to begin, so these
    // two fail even though the remaining bytes are unchanged.
    bad_sealed.emplace_back(sealed.begin(), sealed.end() - 1);
    bad_sealed.emplace_back(sealed.begin() + 1, sealed.end());
    std::vector<uint8_t> longer = sealed;
    longer.push_back(0);
    bad_sealed.push_back(longer);
    // Empty input cannot hold a tag, so it must fail and not open as an empty message.
    bad_sealed.push_back({});
    // The number in a failure message tells the change: 0 to 2 are the flipped bits, 3 lacks the
    // last byte, 4 lacks the first, 5 has an extra zero and 6 is empty.
    for (size_t i = 0; i < bad_sealed.size(); ++i) {
      EXPECT_FALSE(aead.Open(bad_sealed[i], nonce, ad)) << "change " << i;
      std::string out = "sentinel";
      EXPECT_FALSE(aead.Open(Text(bad_sealed[i]), Text(nonce), Text(ad), &out))
          << "change " << i;
      EXPECT_EQ(out, "") << "change " << i;
    }

    std::vector<uint8_t> other_nonce = nonce;
    // Index 11 is the last byte of the 12-byte nonce.
    other_nonce[11] ^= 0x01;
    EXPECT_FALSE(aead.Open(sealed, other_nonce, ad));
    std::vector<uint8_t> other_ad = ad;
    // Appending works even for a vector whose additional data is empty, where there would be no
    // byte to flip.
    other_ad.push_back(0);
    EXPECT_FALSE(aead.Open(sealed, nonce, other_ad));
    // A nonce of the wrong length is bad input when opening.
    EXPECT_FALSE(aead.Open(
        sealed, std::vector<uint8_t>(nonce.begin(), nonce.end() - 1), ad));
  }
}

TEST(AeadTest, WrongKeyLengthLeavesNoKeyAndEverySealFails) {
  for (AeadAlgorithm algorithm : kAlgorithms) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    Aead aead(algorithm);
    const size_t length = aead.KeyLength();
    const std::vector<uint8_t> nonce(12, 7);
    // Joins the near misses with the lengths that other kinds take. For a 16-byte key this tries
    // 0, 15, 17, 32 and 48, and the right length is skipped below.
    for (size_t wrong : {size_t{0}, length - 1, length + 1, size_t{16},
                         size_t{32}, size_t{48}}) {
      if (wrong == length)
        continue;
      SCOPED_TRACE(wrong);
      EXPECT_FALSE(aead.Init(std::vector<uint8_t>(wrong, 1)));
      EXPECT_EQ(aead.Seal(std::vector<uint8_t>{1, 2, 3}, nonce, {}),
                std::nullopt);
      std::string out = "sentinel";
      EXPECT_FALSE(aead.Seal("abc", Text(nonce), "", &out));
      EXPECT_EQ(out, "");
      // 40 bytes are more than the longest tag, 32 bytes, so the input is not simply too short to
      // open.
      EXPECT_EQ(aead.Open(std::vector<uint8_t>(40), nonce, {}), std::nullopt);
      out = "sentinel";
      EXPECT_FALSE(aead.Open(std::string(40, 'x'), Text(nonce), "", &out));
      EXPECT_EQ(out, "");
    }
  }
}

TEST(AeadTest, Aes128CtrHmacSha256RefusesA32ByteKey) {
  Aead aead(AeadAlgorithm::kAes128CtrHmacSha256);
  // A full key for three of the other kinds, but 16 bytes short for this one.
  EXPECT_FALSE(aead.Init(std::vector<uint8_t>(32, 1)));
  EXPECT_EQ(aead.Seal(std::vector<uint8_t>{1}, std::vector<uint8_t>(12), {}),
            std::nullopt);
  // The size of a sealed one-byte message: 1 byte of text and a 32-byte tag.
  EXPECT_EQ(aead.Open(std::vector<uint8_t>(33), std::vector<uint8_t>(12), {}),
            std::nullopt);
  // A refused key is not final: the same object works once Init gets the right length.
  EXPECT_TRUE(aead.Init(std::vector<uint8_t>(48, 1)));
  EXPECT_TRUE(aead.Seal(std::vector<uint8_t>{1}, std::vector<uint8_t>(12), {}));
}

TEST(AeadTest, WrongKeyAfterAGoodOneDropsTheKey) {
  Aead aead(AeadAlgorithm::kAes256Gcm);
  ASSERT_TRUE(aead.Init(std::vector<uint8_t>(32, 1)));
  const std::vector<uint8_t> nonce(12);
  const std::optional<std::vector<uint8_t>> sealed =
      aead.Seal(std::vector<uint8_t>{1, 2}, nonce, {});
  ASSERT_TRUE(sealed);
  // 16 bytes would suit AES-128-GCM, but the algorithm is fixed at construction, so this fails and
  // discards the good key. Even the ciphertext just made under that key must then stay closed.
  EXPECT_FALSE(aead.Init(std::vector<uint8_t>(16, 1)));
  EXPECT_EQ(aead.Seal(std::vector<uint8_t>{1, 2}, nonce, {}), std::nullopt);
  EXPECT_EQ(aead.Open(*sealed, nonce, {}), std::nullopt);
}

TEST(AeadTest, WithoutInitEverySealAndOpenFails) {
  const Aead aead(AeadAlgorithm::kChaCha20Poly1305);
  const std::vector<uint8_t> nonce(12);
  EXPECT_EQ(aead.Seal(std::vector<uint8_t>{}, nonce, {}), std::nullopt);
  std::string out = "sentinel";
  EXPECT_FALSE(aead.Seal("", Text(nonce), "", &out));
  EXPECT_EQ(out, "");
  // 16 bytes is the length of a sealed empty message under this algorithm, since it would be all
  // tag.
  EXPECT_EQ(aead.Open(std::vector<uint8_t>(16), nonce, {}), std::nullopt);
}

TEST(AeadTest, SealWithANonceOfTheWrongLength) {
  Aead aead(AeadAlgorithm::kAes256GcmSiv);
  ASSERT_TRUE(aead.Init(std::vector<uint8_t>(32, 3)));
  std::string out = "sentinel";
  // The two forms part ways here. A nonce one byte short makes the string form return false, while
  // one byte too many in the span form below hits its CHECK.
  EXPECT_FALSE(aead.Seal("abc", std::string(11, 'n'), "", &out));
  EXPECT_EQ(out, "");
  EXPECT_CHECK_DEATH(
      aead.Seal(std::vector<uint8_t>{1}, std::vector<uint8_t>(13), {}));
}

TEST(AeadTest, SealedTextOpensUnderEveryAlgorithm) {
  for (AeadAlgorithm algorithm : kAlgorithms) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    Aead aead(algorithm);
    ASSERT_TRUE(aead.Init(std::vector<uint8_t>(aead.KeyLength(), 0x5a)));
    const std::string nonce(12, 'n');
    const std::string plaintext(1000, 'p');
    std::string sealed;
    ASSERT_TRUE(aead.Seal(plaintext, nonce, "header", &sealed));
    // The growth is the tag alone: 1000 bytes become 1032 with CTR and HMAC, and 1016 with the
    // others.
    EXPECT_EQ(sealed.size(),
              plaintext.size() +
                  (algorithm == AeadAlgorithm::kAes128CtrHmacSha256 ? 32 : 16));
    std::string opened;
    EXPECT_TRUE(aead.Open(sealed, nonce, "header", &opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(AeadTest, UnknownAlgorithmIsFatal) {
  // One past the last enumerator. The constructor looks the algorithm up at once, so it dies
  // before a key is involved.
  EXPECT_CHECK_DEATH(Aead(static_cast<AeadAlgorithm>(5)));
}

}  // namespace
}  // namespace crypto
