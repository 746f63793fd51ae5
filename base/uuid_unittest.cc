/*
 * Checks the shape of generated UUIDs and which texts the parser accepts, lower-cases or turns
 * into an empty string.
 */
#include "base/uuid.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(UuidTest, GeneratedUuidsAreVersionFourLowerCase) {
  std::set<std::string> seen;
  // Repeated because a single random value could have the right version and variant digits by
  // chance.
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = GenerateRandomUuidString();
    ASSERT_EQ(36u, uuid.size());
    // Index 14 follows the second hyphen and holds the version digit; index 19 follows the third
    // and holds the variant digit.
    EXPECT_EQ('4', uuid[14]) << uuid;
    EXPECT_NE(std::string::npos, std::string("89ab").find(uuid[19])) << uuid;
    EXPECT_EQ(uuid, ParseUuidString(uuid, /*lower_case_only=*/true));
    seen.insert(uuid);
  }
  // A set drops duplicates, so 100 entries mean that no UUID came twice.
  EXPECT_EQ(100u, seen.size());
}

TEST(UuidTest, ParseAcceptsCanonicalForms) {
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(canonical, ParseUuidString(canonical, true));
  EXPECT_EQ(canonical, ParseUuidStringCaseInsensitive(
                           "01234567-89AB-CDEF-0123-456789ABCDEF"));
  EXPECT_EQ("", ParseUuidString("01234567-89AB-CDEF-0123-456789ABCDEF", true));
  // Version and variant digits are not checked.
  EXPECT_EQ("00000000-0000-0000-0000-000000000000",
            ParseUuidString("00000000-0000-0000-0000-000000000000", true));
}

TEST(UuidTest, ParseRejectsMalformedTexts) {
  // The moved, extra and missing hyphen cases keep 36 characters, so they get past the length test
  // and must fail on a character.
  for (const char* bad : {
           "01234567-89ab-cdef-0123-456789abcde",     // 35 characters
           "01234567-89ab-cdef-0123-456789abcdef0",   // 37
           "{01234567-89ab-cdef-0123-456789abcdef}",  // braces
           "0123456-789ab-cdef-0123-456789abcdef",    // hyphen moved
           "01234567-89ab-cdef-0123-456789abcdeg",    // g
           "01234567-89ab-cdef-0123-456789abcd-f",    // extra hyphen
           "01234567089ab-cdef-0123-456789abcdef",    // hyphen missing
           "",
       }) {
    EXPECT_EQ("", ParseUuidStringCaseInsensitive(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
