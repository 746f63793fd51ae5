/*
 * Checks that tokens from both random factories are distinct, that an all-zero pair is refused,
 * and that the text form has a fixed width.
 */
#include "base/random_token.h"

#include <set>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandomTokenTest, CreatedTokensAreNonZeroAndDistinct) {
  std::set<RandomToken> tokens;
  for (int i = 0; i < 32; ++i) {
    const RandomToken token = RandomToken::Create();
    EXPECT_TRUE(token.high() != 0 || token.low() != 0);
    tokens.insert(token);
    tokens.insert(RandomToken::CreateFromRandomUint64s());
  }
  // Two tokens per round over 32 rounds; a repeated value would leave the set smaller than 64.
  EXPECT_EQ(64u, tokens.size());
}

TEST(RandomTokenTest, FromHalvesRejectsAllZero) {
  EXPECT_FALSE(RandomToken::FromHalves(0, 0));
  const auto token = RandomToken::FromHalves(0, 1);
  ASSERT_TRUE(token);
  EXPECT_EQ(0u, token->high());
  EXPECT_EQ(1u, token->low());
  EXPECT_EQ(RandomToken::FromHalves(0, 1), token);
  // The same bits in the other half make a different token.
  EXPECT_NE(RandomToken::FromHalves(1, 0), token);
}

TEST(RandomTokenTest, ToStringIsThirtyTwoUpperCaseDigits) {
  EXPECT_EQ(
      "0000000000000001"
      "00000000000000FF",
      RandomToken::FromHalves(1, 255)->ToString());
  // Letters must come out in upper case, high half first.
  EXPECT_EQ(
      "FEDCBA9876543210"
      "0123456789ABCDEF",
      RandomToken::FromHalves(0xFEDCBA9876543210ull, 0x0123456789ABCDEFull)
          ->ToString());
  EXPECT_EQ(32u, RandomToken::Create().ToString().size());
}

}  // namespace
}  // namespace base
