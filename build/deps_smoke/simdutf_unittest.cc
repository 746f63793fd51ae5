// simdutf: base64 of the RFC 4648 test vectors, with the kernel it chose
// for this processor at run time.
#include <simdutf.h>

#include <iostream>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace {

TEST(SimdutfTest, Base64OfTheRfc4648Vectors) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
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

}  // namespace
