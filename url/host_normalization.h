// Canonical host text and its classification. Hosts of standard and file
// URLs are lower-cased, unescaped where that is safe, converted to ASCII with
// IDNA (UTS 46) and recognised as IPv4 or IPv6 addresses; opaque hosts of
// non-special URLs are only escaped and checked. An invalid host is still
// written, escaped, so the invalid URL stays readable.
#ifndef URL_HOST_NORMALIZATION_H_
#define URL_HOST_NORMALIZATION_H_

#include <stdint.h>

#include <array>
#include <string_view>

#include "url/canonical_output.h"
#include "url/ip_address.h"
#include "url/url_parts.h"

namespace url {

struct HostInfo {
  HostFamily family = HostFamily::kNeutral;
  // How many dotted parts an IPv4 host had (1 to 4).
  int32_t ipv4_component_count = 0;
  UrlComponent out_host;
  // IPv4 in the first 4 bytes, IPv6 in all 16, network order.
  std::array<uint8_t, 16> address{};
};

// The most UTF-16 units a host may have after unescaping, before IDNA.
inline constexpr int32_t kMaxUnescapedHostUnits = 1265;

// For standard and file URLs. True unless the host is broken.
bool NormalizeHost(std::string_view text,
                   UrlComponent host,
                   CanonicalOutput<char>* output,
                   HostInfo* info);
// For non-special URLs. True unless the host is broken.
bool NormalizeOpaqueHost(std::string_view text,
                         UrlComponent host,
                         CanonicalOutput<char>* output,
                         HostInfo* info);

// Classifies host text as written; for an address writes its canonical text.
void NormalizeIpAddress(std::string_view host_text,
                        CanonicalOutput<char>* output,
                        HostInfo* info);

// IDNA to ASCII with ICU's UTS 46 converter (host_idna.cc). Empty and
// over-long labels and misplaced hyphens are accepted; every other error
// (ContextJ and bidi included) fails. Normalisation calls it only for hosts
// with units beyond ASCII. A program that links the object library
// url_ascii_hosts gets host_ascii_only.cc's definition instead, which
// refuses every such host with an error line, and links no ICU.
bool HostToAscii(std::u16string_view text, CanonicalOutput<char16_t>* output);

}  // namespace url

#endif  // URL_HOST_NORMALIZATION_H_
