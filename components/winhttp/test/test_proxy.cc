/*
 * Asks the test server over HTTP to start, stop and report on one proxy. Both factories go through
 * Request, which turns the reply into a TestProxy or an error; the port parsed there then
 * identifies the proxy when its log is fetched and when the destructor stops it. A TestProxy holds
 * only a reference to the server, so the server must outlive it.
 */
#include "components/winhttp/test/test_proxy.h"

#include <utility>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "components/winhttp/test/test_server.h"

namespace winhttp::test {

// static
std::unique_ptr<TestProxy> TestProxy::Start(const TestServer& server,
                                            std::string_view login,
                                            std::string* error) {
  std::string path = "/proxy/start";
  if (!login.empty()) {
    path += "?auth=" + std::string(login);
  }
  return Request(server, path, error);
}

// static
std::unique_ptr<TestProxy> TestProxy::StartDown(const TestServer& server,
                                                std::string* error) {
  return Request(server, "/proxy/down", error);
}

// static
std::unique_ptr<TestProxy> TestProxy::Request(const TestServer& server,
                                              const std::string& path,
                                              std::string* error) {
  std::string body;
  if (!server.Fetch(path, &body)) {
    *error = "the test server did not answer " + path;
    return nullptr;
  }
  const size_t colon = body.rfind(':');
  int port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !base::StringToInt(std::string_view(body).substr(colon + 1), &port) ||
      port <= 0 || port > 65535) {
    *error = "no proxy: " + body;
    return nullptr;
  }
  return std::unique_ptr<TestProxy>(new TestProxy(server, body, port));
}

TestProxy::TestProxy(const TestServer& server, std::string host_port, int port)
    : server_(server), host_port_(std::move(host_port)), port_(port) {}

TestProxy::~TestProxy() {
  std::string body;
  server_.Fetch("/proxy/stop?port=" + base::NumberToString(port_), &body);
}

std::string TestProxy::HostPort() const {
  return host_port_;
}

int TestProxy::CountRequests(std::string_view needle) const {
  std::string log;
  if (!server_.Fetch("/proxy/log?port=" + base::NumberToString(port_), &log)) {
    return -1;
  }
  // Lines read "CONNECT <date> [pid]: Request (file descriptor N): <line>".
  constexpr std::string_view kRequest = "]: Request (file descriptor ";
  int count = 0;
  for (std::string_view line : base::SplitStringPiece(
           log, "\n", base::WhitespaceHandling::kKeepWhitespace,
           base::SplitResult::kWantNonEmpty)) {
    const size_t at = line.find(kRequest);
    if (at == std::string_view::npos) {
      continue;
    }
    // The search starts past the marker, so the first "): " found closes the descriptor number. In
    // "]: Request (file descriptor 7): CONNECT localhost:443" only the text from CONNECT on is
    // matched.
    const size_t target = line.find("): ", at + kRequest.size());
    if (target != std::string_view::npos &&
        line.substr(target + 3).find(needle) != std::string_view::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace winhttp::test
