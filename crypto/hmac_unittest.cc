/*
 * Checks HmacCompute and HmacVerify against stored vectors of key, data and MAC. Computing must
 * reproduce each MAC and verifying must accept it, while a change to the MAC, the data or the key
 * must be refused. A tag or output buffer of the wrong length is a fatal error, not a false
 * result.
 */
#include "crypto/hmac.h"

#include <vector>

#include "crypto/test/test_vectors.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;

TEST(HmacTest, ComputesPublishedMacs) {
  for (const test::HmacVector& v : test::HmacVectors()) {
    SCOPED_TRACE(v.name);
    const DigestKind kind = static_cast<DigestKind>(v.kind);
    std::vector<uint8_t> mac(DigestSize(kind));
    HmacCompute(kind, Bytes(v.key), Bytes(v.data), mac);
    EXPECT_EQ(mac, Bytes(v.mac));
  }
}

TEST(HmacTest, VerifyAcceptsPublishedMacs) {
  for (const test::HmacVector& v : test::HmacVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(HmacVerify(static_cast<DigestKind>(v.kind), Bytes(v.key),
                           Bytes(v.data), Bytes(v.mac)));
  }
}

TEST(HmacTest, VerifyRejectsAnyChangedByte) {
  for (const test::HmacVector& v : test::HmacVectors()) {
    SCOPED_TRACE(v.name);
    const DigestKind kind = static_cast<DigestKind>(v.kind);
    const std::vector<uint8_t> mac = Bytes(v.mac);
    for (size_t i = 0; i < mac.size(); ++i) {
      std::vector<uint8_t> tampered = mac;
      // One flipped bit at each position in turn shows that the comparison covers the full length
      // of the tag.
      tampered[i] ^= 0x01;
      EXPECT_FALSE(HmacVerify(kind, Bytes(v.key), Bytes(v.data), tampered))
          << "byte " << i;
    }
    std::vector<uint8_t> data = Bytes(v.data);
    data.push_back(0);
    EXPECT_FALSE(HmacVerify(kind, Bytes(v.key), data, mac));
    std::vector<uint8_t> key = Bytes(v.key);
    // The added byte must not be zero: HMAC pads keys shorter than a block with zeros, so such a
    // key with a zero appended would give the same MAC.
    key.push_back(1);
    EXPECT_FALSE(HmacVerify(kind, key, Bytes(v.data), mac));
  }
}

TEST(HmacTest, ExpectedTagOfTheWrongSizeIsFatal) {
  const test::HmacVector& v = test::HmacVectors()[0];
  std::vector<uint8_t> short_mac = Bytes(v.mac);
  short_mac.pop_back();
  EXPECT_DEATH(HmacVerify(static_cast<DigestKind>(v.kind), Bytes(v.key),
                          Bytes(v.data), short_mac),
               "Check failed: expected\\.size\\(\\) == size");
}

TEST(HmacTest, OutputOfTheWrongSizeIsFatal) {
  // One byte more than SHA-256 gives; a buffer that is too large is refused as well.
  std::vector<uint8_t> mac(33);
  EXPECT_DEATH(HmacCompute(DigestKind::kSha256, Bytes("00"), {}, mac),
               "Check failed: mac\\.size\\(\\) == DigestSize\\(kind\\) "
               "\\(33 vs\\. 32\\)");
}

}  // namespace
}  // namespace crypto
