/*
 * Checks sealing from the outside: envelopes are compared with fixed bytes or taken apart by a
 * local Open that slices them at fixed offsets, so a changed layout shows here. Bytes supplies
 * repeatable keys and nonces. The later tests turn to the key itself: the built-in key against
 * FERROW_ENVELOPE_KEY_HEX, its stored form, and what a move leaves behind.
 */
#include "ferrow/components/ferrow_crypt/envelope.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "crypto/aead.h"
#include "crypto/sha2.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"
#include "gtest/gtest.h"

namespace ferrow::crypt {
namespace {

// Counts upwards from `first`, modulo 256: Bytes(0xA0, 12) gives A0 to AB.
std::vector<uint8_t> Bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(first + i);
  }
  return bytes;
}

// Opens an envelope by its layout, independently of the sealing code.
std::optional<std::string> Open(const std::string& envelope,
                                const EnvelopeKey& key) {
  // The smallest envelope is 4 + 32 + 12 + 16 = 64 bytes; checking this first keeps the substr
  // calls below within the string, where a start past the end would throw.
  if (envelope.size() < 64 || envelope.compare(0, 4, key.Prefix()) != 0 ||
      envelope.compare(4, 32, key.KeyIdentifier()) != 0) {
    return std::nullopt;
  }
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  if (!aead.Init(key.KeyBytes())) {
    return std::nullopt;
  }
  std::string plaintext;
  // Bytes 36 to 47 are the nonce and the rest is ciphertext followed by the tag.
  if (!aead.Open(envelope.substr(48), envelope.substr(36, 12), "",
                 &plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

TEST(EnvelopeTest, MatchesAnEnvelopeMadeByPythonCryptography) {
  // AESGCM(key).encrypt(nonce, plaintext, None) of python3-cryptography,
  // framed by magic and SHA-256 of the key.
  const EnvelopeKey key(Bytes(0x40, 32));
  const std::vector<uint8_t> nonce = Bytes(0xA0, 12);
  const std::string plaintext =
      "\xEF\xBB\xBFinstallerdata with blanks & symbols=1";
  std::string envelope;
  ASSERT_TRUE(internal::EncryptStringWithNonce(
      plaintext, std::string(nonce.begin(), nonce.end()), &envelope, key));
  // The 40 plaintext bytes make 104 envelope bytes, so 208 digits: 8 of magic, 64 of identifier,
  // 24 of nonce (a0 to ab), then ciphertext and tag.
  EXPECT_EQ(
      base::HexEncodeLower(std::span(
          reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size())),
      "743030ffca2a4fe727faaecf16ecd130a86e0885c5540c05375340445071c065"
      "7555fd42a0a1a2a3a4a5a6a7a8a9aaab3834b9568c98e84c1503248ceddd4497"
      "cf609cb3844fe74183b285e9c9e45e8b23fa102cac23199012764a913c599181"
      "5ef16f22e91def42");
}

TEST(EnvelopeTest, EmptyPlaintextSealsTo64BytesAndOpens) {
  const EnvelopeKey key(Bytes(1, 32));
  // Old content shows that the output is replaced, not appended to.
  std::string envelope = "stale";
  ASSERT_TRUE(EncryptString("", &envelope, &key));
  EXPECT_EQ(envelope.size(), 64u);
  EXPECT_EQ(envelope.substr(0, 4), std::string("\x74\x30\x30\xFF", 4));
  // Open returns an optional, so this tells an empty plaintext from a failed opening.
  EXPECT_EQ(Open(envelope, key), std::string());
}

TEST(EnvelopeTest, EachSealDrawsAFreshNonce) {
  const EnvelopeKey key(Bytes(9, 32));
  std::string first;
  std::string second;
  ASSERT_TRUE(EncryptString("same text", &first, &key));
  ASSERT_TRUE(EncryptString("same text", &second, &key));
  // Key and text are equal, so only the nonce can make the envelopes differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(Open(first, key), "same text");
  EXPECT_EQ(Open(second, key), "same text");
  EXPECT_EQ(first.size(), 9u + 64u);
}

// The lengths include both neighbours of 32, and 16, a valid AES-128 key size that must be refused
// here too.
TEST(EnvelopeTest, AKeyOfTheWrongLengthSealsNothing) {
  for (size_t length : {0, 16, 31, 33}) {
    const EnvelopeKey key(Bytes(3, length));
    std::string envelope = "previous content";
    EXPECT_FALSE(EncryptString("text", &envelope, &key)) << length;
    EXPECT_TRUE(envelope.empty());
  }
}

TEST(EnvelopeTest, BuiltInKeyIsTheDeploymentSetting) {
  std::vector<uint8_t> setting;
  ASSERT_TRUE(base::HexStringToBytes(FERROW_ENVELOPE_KEY_HEX, &setting));
  const EnvelopeKey& key = BuiltInEnvelopeKey();
  EXPECT_EQ(std::vector<uint8_t>(key.KeyBytes().begin(), key.KeyBytes().end()),
            setting);
  const auto digest = crypto::Sha256Hash(setting);
  EXPECT_EQ(key.KeyIdentifier(), std::string(digest.begin(), digest.end()));
  std::string envelope;
  // No key argument: the null default selects the built-in key.
  ASSERT_TRUE(EncryptString("data", &envelope));
  EXPECT_EQ(Open(envelope, key), "data");
}

TEST(EnvelopeTest, TheProgramHoldsTheBuiltInKeyScrambled) {
  std::vector<uint8_t> setting;
  ASSERT_TRUE(base::HexStringToBytes(FERROW_ENVELOPE_KEY_HEX, &setting));
  const std::span<const uint8_t> stored = internal::ScrambledBuiltInKey();
  ASSERT_EQ(stored.size(), 32u);
  size_t same = 0;
  for (size_t i = 0; i < 32; ++i) {
    same += stored[i] == setting[i];
  }
  // A stored byte equals the setting's only where the mask byte is 0, so up to three such
  // positions are let through.
  EXPECT_LT(same, 4u);
  const std::array<uint8_t, 32> restored =
      internal::UnscrambleKey(stored.first<32>());
  EXPECT_EQ(std::vector<uint8_t>(restored.begin(), restored.end()), setting);
  // The ring of the preference files holds the same key.
  EXPECT_EQ(GetEnvelopeKeyRing().ActiveKey().KeyIdentifier(),
            BuiltInEnvelopeKey().KeyIdentifier());
}

TEST(EnvelopeKeyTest, MovingLeavesTheSourceEmpty) {
  EnvelopeKey source(Bytes(5, 32));
  EnvelopeKey target(std::move(source));
  EXPECT_EQ(target.KeyBytes().size(), 32u);
  EXPECT_TRUE(source.KeyBytes().empty());  // NOLINT: checked after move.
}

}  // namespace
}  // namespace ferrow::crypt
