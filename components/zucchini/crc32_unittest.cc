/*
 * Checks Crc32 against known checksums of four short texts, with CrcOf handing over the characters
 * as raw bytes without a terminating zero.
 */
#include "components/zucchini/crc32.h"

#include <string_view>

#include "gtest/gtest.h"

namespace zucchini {
namespace {

uint32_t CrcOf(std::string_view text) {
  return Crc32(
      ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(0u, CrcOf(""));
  EXPECT_EQ(0xCBF43926u, CrcOf("123456789"));
  EXPECT_EQ(0xE8B7BE43u, CrcOf("a"));
  EXPECT_EQ(0x414FA339u, CrcOf("The quick brown fox jumps over the lazy dog"));
}

}  // namespace
}  // namespace zucchini
