// simdutf: base64 of the RFC 4648 test vectors, with the kernel it chose
// for this processor at run time.
#include <simdutf.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace {

struct Base64Case {
  std::string_view input;
  std::string_view expected;
};

constexpr Base64Case kCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(SimdutfTest, Base64OfTheRfc4648Vectors) {
  std::cout << "simdutf kernel: "
            << simdutf::get_active_implementation()->name() << "\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string output(simdutf::base64_length_from_binary(c.input.size()), '?');
    const size_t written = simdutf::binary_to_base64(
        c.input.data(), c.input.size(), output.data());
    EXPECT_EQ(written, c.expected.size());
    EXPECT_EQ(output, c.expected);
  }
}

// RFC 4648 base64 with padding, a byte group at a time.
std::string Base64ForReference(std::string_view input) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string output;
  for (size_t i = 0; i < input.size(); i += 3) {
    const size_t count = std::min<size_t>(3, input.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group <<= 8;
      if (j < count)
        group |= static_cast<uint8_t>(input[i + j]);
    }
    for (size_t j = 0; j < 4; ++j)
      output += j <= count ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return output;
}

// Every kernel this processor can run writes RFC 4648's text, over inputs
// long enough for its vector loop (the build keeps simdutf's encoder
// only, and each kernel's encoder is compiled apart from the dispatch).
TEST(SimdutfTest, EveryKernelThisProcessorRunsWritesRfc4648Text) {
  for (const auto& c : kCases)
    ASSERT_EQ(Base64ForReference(c.input), c.expected);
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += static_cast<char>(i * 7 + i / 13);
  const std::string_view inputs[] = {kCases[6].input, input,
                                     std::string_view(input).substr(1)};
  int kernels = 0;
  for (const simdutf::implementation* kernel :
       simdutf::get_available_implementations()) {
    if (!kernel->supported_by_runtime_system())
      continue;
    ++kernels;
    std::cout << "simdutf kernel run: " << kernel->name() << "\n";
    SCOPED_TRACE(kernel->name());
    for (const std::string_view text : inputs) {
      const std::string expected = Base64ForReference(text);
      std::string output(simdutf::base64_length_from_binary(text.size()), '?');
      output.resize(
          kernel->binary_to_base64(text.data(), text.size(), output.data()));
      EXPECT_EQ(output, expected);
    }
  }
  // The portable kernel and at least one of the vector ones.
  EXPECT_GE(kernels, 2);
}

}  // namespace
