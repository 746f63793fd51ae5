#include "base/metrics/metrics_hashes.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MetricsHashesTest, HashNameFirst4BytesReadsTheDigestLittleEndian) {
  // SHA-1("abc") begins a9 99 3e 36.
  EXPECT_EQ(HashNameFirst4Bytes("abc"), 0x363e99a9u);
  // SHA-1("") begins da 39 a3 ee.
  EXPECT_EQ(HashNameFirst4Bytes(""), 0xeea339dau);
}

TEST(MetricsHashesTest, HashNameAs32BitsReadsTheMd5DigestBigEndian) {
  // MD5("abc") begins 90 01 50 98.
  EXPECT_EQ(HashNameAs32Bits("abc"), 0x90015098u);
  // MD5("") begins d4 1d 8c d9.
  EXPECT_EQ(HashNameAs32Bits(""), 0xd41d8cd9u);
}

}  // namespace
}  // namespace base
