/*
 * Builds the text of an end point in two steps: AddressText picks the writer by the address size,
 * then IPEndPointToString adds the port and, for IPv6, the brackets.
 */
#include "url/ip_endpoint.h"

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "url/canonical_output.h"

namespace url {

namespace {

std::string AddressText(const IpAddress& address) {
  std::string text;
  StringCanonicalOutput output(&text);
  if (address.size == 4)
    AppendIpv4Text(address.bytes.data(), &output);
  else if (address.size == 16)
    AppendIpv6Text(address.bytes.data(), &output);
  output.Complete();
  return text;
}

}  // namespace

std::string IPEndPointToString(const IpAddress& address, uint16_t port) {
  const std::string text = AddressText(address);
  // Empty text marks a size other than 4 or 16; going on would give ":80".
  if (text.empty())
    return std::string();
  const std::string port_text = base::NumberToString(port);
  // The brackets keep the address's colons apart from the port's.
  if (address.size == 16)
    return base::ConcatStrings({"[", text, "]:", port_text});
  return base::ConcatStrings({text, ":", port_text});
}

std::string IpEndPoint::FormatWithStoredArgument() const {
  return IPEndPointToString(address, port);
}

}  // namespace url
