/*
 * Checks both SHA-256 entry points against the digest table and against each other, including a
 * view with a zero byte inside.
 */
#include "crypto/sha2.h"

#include <string>
#include <vector>

#include "crypto/test/test_vectors.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;

TEST(Sha256Test, BothEntryPointsGivePublishedDigests) {
  int checked = 0;
  for (const test::DigestVector& v : test::DigestVectors()) {
    // Only rows of kind 1 are SHA-256 cases here; the rest are skipped.
    if (v.kind != 1)
      continue;
    SCOPED_TRACE(v.name);
    std::string message;
    for (int i = 0; i < v.repeat; ++i)
      message += v.piece;
    const std::vector<uint8_t> expected = Bytes(v.digest);
    const auto from_string = Sha256HashString(message);
    EXPECT_EQ(std::vector<uint8_t>(from_string.begin(), from_string.end()),
              expected);
    const auto from_bytes = Sha256Hash(std::span(
        reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    EXPECT_EQ(std::vector<uint8_t>(from_bytes.begin(), from_bytes.end()),
              expected);
    ++checked;
  }
  // Without this the test would pass even if no row had kind 1.
  EXPECT_GT(checked, 0);
}

TEST(Sha256Test, HashesEmbeddedZeroBytes) {
  // A view with a zero byte inside is hashed whole, not up to the zero.
  const std::string with_zero("a\0b", 3);
  // Stopping at the zero would make both hashes equal, since only the first letter would be read.
  EXPECT_NE(Sha256HashString(with_zero), Sha256HashString("a"));
  const uint8_t bytes[] = {'a', 0, 'b'};
  EXPECT_EQ(Sha256HashString(with_zero), Sha256Hash(bytes));
}

}  // namespace
}  // namespace crypto
