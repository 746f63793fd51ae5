/*
 * Pins the exact text: braces, hyphen positions, zero padding and upper case.
 */
#include "base/win/guid_string.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(GuidStringTest, GuidToStringOfZeroGuidGroupsZerosInBraces) {
  const GUID zero = {};
  const std::wstring text = GuidToString(zero);
  EXPECT_EQ(text, L"{00000000-0000-0000-0000-000000000000}");
  // 32 digits, 4 hyphens and 2 braces, without the terminator.
  EXPECT_EQ(text.size(), 38u);
}

TEST(GuidStringTest, GuidToStringIsUpperCaseHex) {
  const GUID guid = {0x0a1b2c3d,
                     0x4e5f,
                     0x6a7b,
                     {0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3}};
  // The leading zero of 0x0a1b2c3d is kept, and the first two Data4 bytes form a group of their
  // own.
  EXPECT_EQ(GuidToString(guid), L"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}");
}

}  // namespace
}  // namespace base::win
