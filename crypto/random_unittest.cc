#include "crypto/random.h"

#include <algorithm>
#include <array>
#include <span>

#include "gtest/gtest.h"

namespace crypto {
namespace {

TEST(RandBytesTest, FillsExactlyTheGivenSpan) {
  std::array<uint8_t, 48> buffer;
  buffer.fill(0xEE);
  const std::span<uint8_t> middle = std::span(buffer).subspan(8, 32);
  RandBytes(middle);
  // Bytes outside the span stay untouched.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8,
                          [](uint8_t b) { return b == 0xEE; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(),
                          [](uint8_t b) { return b == 0xEE; }));
  // 32 random bytes all equal to the sentinel would be a 2^-256 event.
  EXPECT_FALSE(std::all_of(middle.begin(), middle.end(),
                           [](uint8_t b) { return b == 0xEE; }));
}

TEST(RandBytesTest, DrawsDifferEachTime) {
  std::array<uint8_t, 32> first = {};
  std::array<uint8_t, 32> second = {};
  RandBytes(first);
  RandBytes(second);
  EXPECT_NE(first, second);
}

TEST(RandBytesTest, AcceptsAnEmptySpan) {
  RandBytes({});
}

}  // namespace
}  // namespace crypto
