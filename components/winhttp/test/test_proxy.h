// A real proxy server (tinyproxy on 127.0.0.1) of one test's own, started
// and stopped through the test server, with the log of the requests it
// received.
#ifndef COMPONENTS_WINHTTP_TEST_TEST_PROXY_H_
#define COMPONENTS_WINHTTP_TEST_TEST_PROXY_H_

#include <memory>
#include <string>
#include <string_view>

namespace winhttp::test {

class TestServer;

class TestProxy {
 public:
  // Starts a proxy; with a non-empty `login` ("user:password") it answers
  // 407 to every request without that Basic login. Null, with `error` set,
  // when the proxy could not be started.
  static std::unique_ptr<TestProxy> Start(const TestServer& server,
                                          std::string_view login,
                                          std::string* error);
  // A proxy that is down: an address of the proxies where nothing listens
  // while it lives (no other server can take its port meanwhile).
  static std::unique_ptr<TestProxy> StartDown(const TestServer& server,
                                              std::string* error);
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;
  ~TestProxy();

  // "<address>:<port>", on a loopback address of the proxies' own.
  std::string HostPort() const;

  // How many requests the proxy received whose request line contains
  // `needle` ("CONNECT localhost:" counts the tunnels opened to that host);
  // -1 when its log cannot be read.
  int CountRequests(std::string_view needle) const;

 private:
  TestProxy(const TestServer& server, std::string host_port, int port);
  // The proxy the test server's `path` answered with.
  static std::unique_ptr<TestProxy> Request(const TestServer& server,
                                            const std::string& path,
                                            std::string* error);

  const TestServer& server_;
  const std::string host_port_;
  const int port_;
};

}  // namespace winhttp::test

#endif  // COMPONENTS_WINHTTP_TEST_TEST_PROXY_H_
