/*
 * Compares SHA-1 digests, as lower-case hex, with known answers for inputs of different lengths.
 */
#include "base/hash/sha1.h"

#include <string_view>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::string Sha1Hex(std::string_view text) {
  return HexEncodeLower(Sha1Digest(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(Sha1Test, StandardDigests) {
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Sha1Hex(""));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Sha1Hex("abc"));
  // These 56 bytes plus at least 9 of padding exceed one 64-byte block, so the padding spills into
  // a second.
  EXPECT_EQ(
      "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
      Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f",
            Sha1Hex(std::string(1000000, 'a')));
}

}  // namespace
}  // namespace base
