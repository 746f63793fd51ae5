// GoogleTest and GoogleMock themselves: matchers, and a death test under
// the platform's process model.
#include <cstdlib>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(GoogleTestTest, MatchersDescribeContainersAndStrings) {
  EXPECT_THAT((std::vector<int>{1, 2, 3}), ElementsAre(1, 2, 3));
  EXPECT_THAT(std::string("needle in a haystack"), HasSubstr("in a"));
  EXPECT_FALSE(::testing::Matches(ElementsAre(1, 2))(std::vector<int>{2, 1}));
}

TEST(GoogleTestDeathTest, SeesAProcessEndWithItsExitCode) {
  EXPECT_EXIT(std::exit(3), ::testing::ExitedWithCode(3), "");
}

}  // namespace
