// IP address literals as URL hosts: the IPv4 reader (which also reads the
// dotted tail of IPv6 literals), the IPv6 splitter, their canonical text, and
// the loopback test of an address record.
#ifndef URL_IP_ADDRESS_H_
#define URL_IP_ADDRESS_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string_view>

#include "url/canonical_output.h"
#include "url/url_parts.h"

namespace url {

enum class HostFamily : int32_t {
  kNeutral = 0,  // An ordinary name (or empty): not an address, no error.
  kBroken = 1,   // Has the form of an address but is invalid.
  kIPv4 = 2,
  kIPv6 = 3,
};

// Reads `text` as an IPv4 host ("192.168.0.1", "0x7f.1", "0300.0250.0.1",
// "4294967295"). Only for kIPv4 are the 4 address bytes and the number of
// dotted parts (1 to 4) stored.
HostFamily ParseIpv4(std::string_view text,
                     uint8_t address[4],
                     int* component_count);

// The pieces of an IPv6 literal (without brackets), in positions of its text.
struct Ipv6Pieces {
  std::array<UrlComponent, 8> hex_components;
  uint8_t hex_component_count = 0;
  // The number of hex components before "::", -1 without one.
  int32_t contraction_index = -1;
  // A trailing dotted IPv4 part, absent without one.
  UrlComponent ipv4_component;
};

bool SplitIpv6(std::string_view text, Ipv6Pieces* pieces);

// The 16 bytes of an IPv6 literal written without brackets; false when the
// text is not one.
bool ParseIpv6(std::string_view text, uint8_t address[16]);

// "192.168.0.1".
void AppendIpv4Text(const uint8_t address[4], CanonicalOutput<char>* output);
// Lower-case groups without leading zeros; the longest run of two or more zero
// groups (the first of equal runs) becomes "::".
void AppendIpv6Text(const uint8_t address[16], CanonicalOutput<char>* output);

// An IP address: 4 bytes for IPv4, 16 for IPv6, none when empty.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

// 127.x.x.x or ::1; false for every other size, the empty address included.
bool IsLoopbackAddress(const IpAddress& address);

}  // namespace url

#endif  // URL_IP_ADDRESS_H_
