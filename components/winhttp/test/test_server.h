// The local HTTP and HTTPS server of the network tests (test_server.py,
// started by the test harness, which also trusts its test CA for the run),
// as the Windows side sees it: its addresses and the count of requests it
// received.
#ifndef COMPONENTS_WINHTTP_TEST_TEST_SERVER_H_
#define COMPONENTS_WINHTTP_TEST_TEST_SERVER_H_

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace winhttp::test {

class TestServer {
 public:
  // The server named by the WINHTTP_TEST_SERVER_INFO file; null when the
  // variable is unset or the file cannot be read.
  static const TestServer* Get();

  // "http://127.0.0.1:<port>" + `path`.
  std::string HttpUrl(std::string_view path) const;
  // "https://localhost:<port>" + `path`: the certificate names "localhost".
  std::string HttpsUrl(std::string_view path) const;
  // The HTTP listener as a proxy server: "127.0.0.1:<port>".
  std::string ProxyHostPort() const;
  const std::vector<uint8_t>& ca_der() const { return ca_der_; }
  // The fixed port of the built-in telemetry gateway host; 0 when the
  // server runs without that listener.
  int gateway_port() const { return gateway_port_; }

  // How many requests so far had `needle` in their request target; -1 when
  // the server could not be asked.
  int CountRequests(std::string_view needle) const;

  // The bytes of a hexadecimal line of info.txt, such as the public half of
  // a key the update server signs with; empty when the line is absent.
  std::vector<uint8_t> InfoBytes(std::string_view key) const;

  // The body of a GET of `path_and_query` on the HTTP listener; false when
  // the exchange failed.
  bool Fetch(std::string_view path_and_query, std::string* body) const;

 private:
  TestServer() = default;

  int http_port_ = 0;
  int https_port_ = 0;
  int gateway_port_ = 0;
  std::vector<uint8_t> ca_der_;
  std::map<std::string, std::string, std::less<>> info_;
};

// A name no other test run uses, for request targets the server counts.
std::string UniqueToken();

}  // namespace winhttp::test

#endif  // COMPONENTS_WINHTTP_TEST_TEST_SERVER_H_
