/*
 * Checks both directions of the codec against fixed tables, and the two encoding engines against
 * each other and against text from another encoder. The engine is chosen by a scoped feature
 * override, so the comparison tests encode the same bytes once under each state. Decoding has no
 * such switch and is tested with tables of accepted and refused text and by round trips.
 */
#include "base/base64.h"

#include <random>
#include <string>
#include <vector>

#include "base/features.h"
#include "base/test/scoped_feature_state.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Returns a view, not a copy: the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string ToString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The three NUL bytes need an explicit length, since a literal would end at the first one. 0xFB
// 0xFF 0xBF splits into 62, 63, 62, 63 and so covers the last two alphabet characters.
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

// The buffer is longer than needed, so the remaining "x" characters show that nothing, not even a
// terminator, is written past the returned count.
TEST(Base64Test, EncodeIntoWritesTheEncodedLength) {
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(Base64EncodeInto(buffer, Bytes("fo")), 4u);
  EXPECT_EQ(std::string(buffer, 8), "Zm8=xxxx");
}

// The two bytes encode as "+/8=", which brings in both replaced characters and one padding
// character. The initial "stale" shows that old content is dropped.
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

// Refusals come from different places: "Zm9" has a bad length, while "Zm9v====" loses two "=" and
// fails on the two that remain. "QR==" and "QQ==" both give 65, "A", because only the top two bits
// of the second character are used.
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
  // Lengths 0, 37 and 74 leave remainders 0, 1 and 2 modulo 3, so each kind of final group occurs.
  for (size_t length = 0; length <= all.size(); length += 37) {
    std::string input = all.substr(0, length);
    std::optional<std::vector<uint8_t>> decoded =
        Base64Decode(Base64Encode(input));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(ToString(*decoded), input);
  }
}

// Python's base64 text of the first n bytes of the pattern below, n = 0..64.
constexpr const char* kPatternPrefixes[] = {
#include "base/test/data/base64_lengths.inc"
};

// Starts 13, 180, 91. The expected texts were made from these same bytes, so changing the formula
// means regenerating the included data.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>((i * 167 + 13) % 256);
  return bytes;
}

// Encodes with the feature set as given, through every encoding entry point.
std::string EncodeWith(bool simdutf, std::span<const uint8_t> input) {
  test::ScopedFeatureState state(features::kSimdutfBase64Encode, simdutf);
  // Guards the comparisons: if the override did not take effect, both runs would use the same
  // engine and agree trivially.
  EXPECT_EQ(FeatureList::IsEnabled(features::kSimdutfBase64Encode), simdutf);
  std::string appended = "head";
  Base64Encode(input, &appended);
  const std::string encoded = Base64Encode(input);
  EXPECT_EQ(appended, "head" + encoded);
  return encoded;
}

TEST(Base64Test, BothEnginesMatchAnotherEncoderForLengthsUpTo64) {
  // The index into the table is the input length, 0 to 64, so a missing or extra entry must stop
  // the build.
  static_assert(std::size(kPatternPrefixes) == 65);
  const std::vector<uint8_t> pattern = Pattern(64);
  for (size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> input(pattern.data(), n);
    EXPECT_EQ(EncodeWith(false, input), kPatternPrefixes[n]);
    EXPECT_EQ(EncodeWith(true, input), kPatternPrefixes[n]);
  }
  // The state is the default again outside the scopes.
  EXPECT_FALSE(FeatureList::IsEnabled(features::kSimdutfBase64Encode));
}

TEST(Base64Test, BothEnginesWriteTheSameTextForRandomInputs) {
  // The fixed seed makes the generator give the same inputs on every run, so a failure can be
  // repeated.
  std::mt19937 random(20260817);
  for (int round = 0; round < 300; ++round) {
    // Mostly short inputs, some long enough for every vector width.
    const size_t size = round % 10 == 0 ? random() % 70000 : random() % 300;
    std::vector<uint8_t> input(size);
    for (uint8_t& byte : input)
      byte = static_cast<uint8_t>(random());
    const std::string own = EncodeWith(false, input);
    const std::string simdutf = EncodeWith(true, input);
    ASSERT_EQ(own, simdutf) << size << " bytes";
    ASSERT_EQ(own.size(), Base64EncodedLength(size));
    EXPECT_EQ(Base64Decode(simdutf), input);
  }
}

TEST(Base64Test, UrlSafeFormIsTheSameWithEitherEngine) {
  // The first three bytes give "+/+/" and 0x3E (62) gives 15 and 32, "Pg", so the text has a full
  // group and a short one.
  const uint8_t kBytes[] = {0xFB, 0xFF, 0xBF, 0x3E};
  for (bool simdutf : {false, true}) {
    test::ScopedFeatureState state(features::kSimdutfBase64Encode, simdutf);
    std::string output;
    Base64UrlEncode(kBytes, Base64UrlEncodePolicy::kOmitPadding, &output);
    EXPECT_EQ(output, "-_-_Pg");
  }
}

TEST(Base64Test, DecodeIntoReportsTheCount) {
  // Five bytes is the least the decoder accepts for four characters: 4 / 4 * 3 + 2.
  uint8_t buffer[5] = {};
  EXPECT_EQ(Base64DecodeInto(buffer, "Zm8="), std::optional<size_t>(2));
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_EQ(buffer[1], 'o');
  EXPECT_EQ(Base64DecodeInto(buffer, "Zm8"), std::nullopt);
}

}  // namespace
}  // namespace base
