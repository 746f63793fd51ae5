// re2: submatch extraction, and the Unicode tables (which the build
// regenerates from Debian's Unicode data).
#include <string>

#include "gtest/gtest.h"
#include "re2/re2.h"

namespace {

TEST(Re2Test, FullMatchExtractsSubmatches) {
  int major = 0, minor = 0, patch = 0;
  ASSERT_TRUE(RE2::FullMatch("version 1.22.333",
                             R"(version (\d+)\.(\d+)\.(\d+))", &major, &minor,
                             &patch));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 22);
  EXPECT_EQ(patch, 333);
  EXPECT_FALSE(RE2::FullMatch("version 1.x", R"(version (\d+)\.(\d+))"));
}

TEST(Re2Test, UnicodeClassesAndCaseFoldingWork) {
  EXPECT_TRUE(RE2::FullMatch("\xce\xb1\xce\xb2\xce\xb3", R"(\p{Greek}+)"));
  EXPECT_FALSE(RE2::FullMatch("abc", R"(\p{Greek}+)"));
  // "ΑΒΓ" against "(?i)αβγ".
  EXPECT_TRUE(RE2::FullMatch("\xce\x91\xce\x92\xce\x93",
                             "(?i)\xce\xb1\xce\xb2\xce\xb3"));
}

TEST(Re2Test, ReportsAnInvalidPattern) {
  RE2 re("(unclosed", RE2::Quiet);
  EXPECT_FALSE(re.ok());
}

}  // namespace
