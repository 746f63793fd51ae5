#include "base/version.h"

#include <sstream>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VersionTest, ParsesDottedDecimalText) {
  struct Case {
    const char* text;
    const char* printed;  // null when invalid
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"1.02", "1.2"},
      {"1.00.0", "1.0.0"},
      {"4294967295", "4294967295"},
      {"1.2.3.4.5.6.7.8.9", "1.2.3.4.5.6.7.8.9"},
      {"", nullptr},
      {".", nullptr},
      {"1..2", nullptr},
      {"1.2.", nullptr},
      {".1", nullptr},
      {"1.2a", nullptr},
      {"1.-2", nullptr},
      {"1.+2", nullptr},
      {"+1.2", nullptr},
      {"-1", nullptr},
      {"1. 2", nullptr},
      {" 1.2", nullptr},
      {"1.2 ", nullptr},
      {"4294967296.1", nullptr},
      {"1.4294967296", nullptr},
      {"01.2", nullptr},
      {"00", nullptr},
      {"0x1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Version version(c.text);
    EXPECT_EQ(version.IsValid(), c.printed != nullptr);
    EXPECT_EQ(version.GetString(), c.printed ? c.printed : "invalid");
  }
}

TEST(VersionTest, InvalidIsToldApartFromZero) {
  Version invalid("not a version");
  Version zero("0");
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_TRUE(zero.IsValid());
  EXPECT_NE(invalid.GetString(), zero.GetString());
  EXPECT_FALSE(Version().IsValid());
  EXPECT_EQ(Version().GetString(), "invalid");
}

TEST(VersionTest, ComparesComponentsNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.0", "1", 0},         {"1.2", "1.2.0.0", 0},
      {"1.10", "1.9", 1},      {"2", "1.99.99", 1},
      {"1.0.0.1", "1", 1},     {"1.2.0.1", "1.2", 1},
      {"1", "1.0.0.1", -1},    {"3000000000", "2", 1},
      {"2", "3000000000", -1}, {"4294967295", "4294967294.9", 1},
      {"1.2.3", "1.2.4", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Version a(c.a);
    Version b(c.b);
    ASSERT_TRUE(a.IsValid() && b.IsValid());
    EXPECT_EQ(a.CompareTo(b), c.expected);
    EXPECT_EQ(b.CompareTo(a), -c.expected);
    EXPECT_EQ(a == b, c.expected == 0);
    EXPECT_EQ(a < b, c.expected < 0);
    EXPECT_EQ(a > b, c.expected > 0);
    EXPECT_EQ(a >= b, c.expected >= 0);
  }
}

TEST(VersionTest, InvalidComparesLikeNoComponents) {
  // The comparison itself does not refuse; callers test IsValid first.
  Version invalid;
  EXPECT_EQ(invalid.CompareTo(Version("0.0")), 0);
  EXPECT_EQ(invalid.CompareTo(Version("0.0.1")), -1);
  EXPECT_EQ(Version("1").CompareTo(invalid), 1);
}

TEST(VersionTest, CopiesAndStreams) {
  Version original("1.2.3");
  Version copy = original;
  EXPECT_EQ(copy, original);
  Version moved = std::move(copy);
  EXPECT_EQ(moved.GetString(), "1.2.3");
  std::ostringstream out;
  out << original << " " << Version();
  EXPECT_EQ(out.str(), "1.2.3 invalid");
}

}  // namespace
}  // namespace base
