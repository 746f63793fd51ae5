/*
 * Compares end point texts with literals, through both the free function and the struct's method,
 * and checks that addresses without text give an empty result.
 */
#include "url/ip_endpoint.h"

#include <string>

#include "gtest/gtest.h"

namespace url {
namespace {

// Takes at most 16 bytes, as the loop does not check its index. The size follows the list, so
// three bytes give an address that is neither IPv4 nor IPv6.
IpAddress Address(std::initializer_list<uint8_t> bytes) {
  IpAddress address;
  size_t i = 0;
  for (uint8_t byte : bytes)
    address.bytes[i++] = byte;
  address.size = bytes.size();
  return address;
}

TEST(IpEndPointTest, WritesAddressAndPort) {
  const struct {
    IpAddress address;
    uint16_t port;
    const char* text;
  } kCases[] = {
      {Address({192, 168, 0, 1}), 80, "192.168.0.1:80"},
      {Address({127, 0, 0, 1}), 0, "127.0.0.1:0"},
      {Address({0, 0, 0, 0}), 65535, "0.0.0.0:65535"},
      {Address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443,
       "[::1]:443"},
      {Address(
           {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}),
       8080, "[2001:db8::abcd]:8080"},
  };
  for (const auto& test_case : kCases) {
    EXPECT_EQ(IPEndPointToString(test_case.address, test_case.port),
              test_case.text);
    EXPECT_EQ((IpEndPoint{test_case.address, test_case.port})
                  .FormatWithStoredArgument(),
              test_case.text);
  }
}

// Sizes 0 and 3 have no writer. The port must be dropped too, so the result is "" and not ":80".
TEST(IpEndPointTest, AddressWithoutTextGivesNoText) {
  EXPECT_EQ(IPEndPointToString(IpAddress(), 80), "");
  EXPECT_EQ(IPEndPointToString(Address({1, 2, 3}), 80), "");
  EXPECT_EQ(IpEndPoint().FormatWithStoredArgument(), "");
}

}  // namespace
}  // namespace url
