/*
 * Pins the hash functions to fixed results, so a change to an algorithm shows up as a failure. The
 * integer mix is compared with literal values, CityHash64 with an independent implementation, and
 * FastHash with CityHash64.
 */
#include "base/hash/hash.h"

#include <stdint.h>

#include <vector>

#include "absl/hash/internal/city.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::vector<uint8_t> PatternBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = 0x12345678;
  for (uint8_t& byte : bytes) {
    // A linear congruential step with a fixed seed, so each call yields the same bytes. The byte
    // comes from bits 16 to 23 because the lowest bits of such a generator repeat after short
    // periods.
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

TEST(HashTest, HashInts64KnownValues) {
  EXPECT_EQ(0u, HashInts64(0, 0));
  // Each of these four inputs sets a single 32-bit half to 1, which isolates that half's
  // multiplier. They add up to 5708118358, and that sum times 0xFFFFFFFF, modulo 2^64, is the
  // all-ones result below.
  EXPECT_EQ(842304669u, HashInts64(1, 0));
  EXPECT_EQ(619063811u, HashInts64(uint64_t{1} << 32, 0));
  EXPECT_EQ(937041849u, HashInts64(0, 1));
  EXPECT_EQ(3309708029u, HashInts64(0, uint64_t{1} << 32));
  // The full 64-bit sum is kept, wrapping modulo 2^64.
  EXPECT_EQ(0x543AF954ABC506AAull, HashInts64(~uint64_t{0}, ~uint64_t{0}));
}

TEST(HashTest, CityHash64OfEmptyInputIsItsConstant) {
  EXPECT_EQ(0x9ae16a3b2f90404full, CityHash64({}));
}

// Abseil carries its own copy of CityHash64 version 1.1; every length path
// (0-16, 17-32, 33-64 and 64-byte blocks with a partial tail) must agree.
TEST(HashTest, CityHash64MatchesAbseilsCopyOnEveryPath) {
  for (size_t length = 0; length <= 300; ++length) {
    const std::vector<uint8_t> bytes = PatternBytes(length);
    EXPECT_EQ(absl::hash_internal::CityHash64(
                  reinterpret_cast<const char*>(bytes.data()), bytes.size()),
              CityHash64(bytes))
        << "length " << length;
  }
}

TEST(HashTest, FastHashIsCityHash64AndSeesEveryByte) {
  for (size_t length : {0, 1, 3, 4, 8, 16, 17, 32, 33, 64, 65, 128, 129}) {
    std::vector<uint8_t> bytes = PatternBytes(length);
    const uint64_t hash = FastHash(bytes);
    EXPECT_EQ(CityHash64(bytes), hash);
    for (size_t i = 0; i < length; ++i) {
      // Flips one bit, then flips it back, so every comparison differs from the original in one
      // byte only.
      bytes[i] ^= 1;
      EXPECT_NE(hash, FastHash(bytes)) << length << " " << i;
      bytes[i] ^= 1;
    }
  }
}

}  // namespace
}  // namespace base
