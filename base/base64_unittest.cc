#include "base/base64.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string ToString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Test, EncodesInGroupsOfThreeWithPadding) {
  struct Case {
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Base64Encode(c.input), c.expected);
    EXPECT_EQ(Base64Encode(Bytes(c.input)), c.expected);
    EXPECT_EQ(Base64EncodedLength(c.input.size()),
              std::string(c.expected).size());
  }
}

TEST(Base64Test, AppendingFormKeepsExistingContent) {
  std::string output = "prefix:";
  Base64Encode(Bytes("foo"), &output);
  EXPECT_EQ(output, "prefix:Zm9v");
  Base64Encode(Bytes(""), &output);
  EXPECT_EQ(output, "prefix:Zm9v");
}

TEST(Base64Test, EncodeIntoWritesTheEncodedLength) {
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(Base64EncodeInto(buffer, Bytes("fo")), 4u);
  EXPECT_EQ(std::string(buffer, 8), "Zm8=xxxx");
}

TEST(Base64Test, UrlSafeEncoding) {
  const uint8_t kBytes[] = {0xFB, 0xFF};
  std::string output = "stale";
  Base64UrlEncode(kBytes, Base64UrlEncodePolicy::kOmitPadding, &output);
  EXPECT_EQ(output, "-_8");
  Base64UrlEncode(kBytes, Base64UrlEncodePolicy::kIncludePadding, &output);
  EXPECT_EQ(output, "-_8=");
  Base64UrlEncode(Bytes("f"), Base64UrlEncodePolicy::kOmitPadding, &output);
  EXPECT_EQ(output, "Zg");
  Base64UrlEncode(Bytes(""), Base64UrlEncodePolicy::kOmitPadding, &output);
  EXPECT_EQ(output, "");
}

TEST(Base64Test, DecodesOnlyStrictText) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      // Unused low bits of a final group are not checked.
      {"QR==", "A"},
      {"QQ==", "A"},
      {"Zm9vYg", std::nullopt},
      {"Zm9", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Zm9v===", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Z=g=", std::nullopt},
      {"-_8=", std::nullopt},
      {"Zm 9v", std::nullopt},
      {" Zm9", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
      {"Zm9v\xC3\xA9==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<std::vector<uint8_t>> decoded = Base64Decode(c.input);
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(ToString(*decoded), *c.expected);
    }
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (size_t length = 0; length <= all.size(); length += 37) {
    std::string input = all.substr(0, length);
    std::optional<std::vector<uint8_t>> decoded =
        Base64Decode(Base64Encode(input));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(ToString(*decoded), input);
  }
}

TEST(Base64Test, DecodeIntoReportsTheCount) {
  uint8_t buffer[5] = {};
  EXPECT_EQ(Base64DecodeInto(buffer, "Zm8="), std::optional<size_t>(2));
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_EQ(buffer[1], 'o');
  EXPECT_EQ(Base64DecodeInto(buffer, "Zm8"), std::nullopt);
}

}  // namespace
}  // namespace base
