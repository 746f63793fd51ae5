// An IP end point (an address and a port) and its text, "1.2.3.4:80" or
// "[::1]:443", as net-log parameters and port bookkeeping key it.
#ifndef URL_IP_ENDPOINT_H_
#define URL_IP_ENDPOINT_H_

#include <stdint.h>

#include <string>

#include "url/ip_address.h"

namespace url {

// "%s:%d" for a 4-byte address, "[%s]:%d" for a 16-byte one; the empty text,
// without a port, for an address that has no text.
std::string IPEndPointToString(const IpAddress& address, uint16_t port);

struct IpEndPoint {
  IpAddress address;
  uint16_t port = 0;

  // The end point's text, as `IPEndPointToString` gives it.
  std::string FormatWithStoredArgument() const;
};

}  // namespace url

#endif  // URL_IP_ENDPOINT_H_
