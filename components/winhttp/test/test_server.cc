/*
 * Finds the running test server through an info file named by an environment variable and talks to
 * it with blocking GETs. Get parses the file once per process into a TestServer; the URL builders
 * and Fetch then work from its ports, and CountRequests asks the server itself through Fetch.
 * Fetch opens a session, connection and request of its own each time, so calls share no handles.
 */
#include "components/winhttp/test/test_server.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "components/winhttp/scoped_hinternet.h"

namespace winhttp::test {
namespace {

std::wstring InfoFilePath() {
  wchar_t buffer[MAX_PATH];
  const DWORD length =
      ::GetEnvironmentVariableW(L"WINHTTP_TEST_SERVER_INFO", buffer, MAX_PATH);
  // When the buffer is too small, the call returns the size it needs instead of a copied length,
  // so a result of MAX_PATH or more means the buffer holds no usable path.
  if (length == 0 || length >= MAX_PATH) {
    return std::wstring();
  }
  return std::wstring(buffer, length);
}

// A blocking GET over a synchronous session; the body, or nothing.
bool SynchronousGet(int port, const std::wstring& path, std::string* body) {
  ScopedHInternet session(
      ::WinHttpOpen(L"TestServerQuery", WINHTTP_ACCESS_TYPE_NO_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return false;
  }
  ScopedHInternet connection(::WinHttpConnect(
      session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0));
  if (!connection) {
    return false;
  }
  ScopedHInternet request(::WinHttpOpenRequest(
      connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  // The status code is not looked at: an error reply still gives true with its body, which lets
  // TestProxy::Request quote it.
  if (!request ||
      !::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            nullptr, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    return false;
  }
  body->clear();
  for (;;) {
    char chunk[4096];
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), chunk, sizeof(chunk), &read)) {
      return false;
    }
    // Success with zero bytes is how WinHTTP marks the end of the body. A read that fails midway
    // returns false and leaves the part already received in `body`.
    if (read == 0) {
      return true;
    }
    body->append(chunk, read);
  }
}

}  // namespace

// static
const TestServer* TestServer::Get() {
  // The static runs the lambda once, even with several threads calling, and keeps a null result
  // too, so a file written later is not picked up. A returned object is never deleted, so pointers
  // to it stay valid.
  static const TestServer* const server = []() -> const TestServer* {
    const std::wstring path = InfoFilePath();
    std::string text;
    if (path.empty() || !base::ReadFileContents(base::FilePath(path), &text)) {
      return nullptr;
    }
    auto* info = new TestServer();
    for (std::string_view line : base::SplitStringPiece(
             text, "\n", base::WhitespaceHandling::kTrimWhitespace,
             base::SplitResult::kWantNonEmpty)) {
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        continue;
      }
      const std::string_view key = line.substr(0, equals);
      const std::string_view value = line.substr(equals + 1);
      info->info_.emplace(std::string(key), std::string(value));
      if (key == "http_port") {
        base::StringToInt(value, &info->http_port_);
      } else if (key == "https_port") {
        base::StringToInt(value, &info->https_port_);
      } else if (key == "gateway_port") {
        base::StringToInt(value, &info->gateway_port_);
      } else if (key == "ca_der_hex") {
        base::HexStringToBytes(value, &info->ca_der_);
      }
    }
    // Both ports and the CA are required; a missing gateway_port is accepted and stays 0.
    if (!info->http_port_ || !info->https_port_ || info->ca_der_.empty()) {
      delete info;
      return nullptr;
    }
    return info;
  }();
  return server;
}

std::string TestServer::HttpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + base::NumberToString(http_port_) +
         std::string(path);
}

std::string TestServer::HttpsUrl(std::string_view path) const {
  return "https://localhost:" + base::NumberToString(https_port_) +
         std::string(path);
}

std::string TestServer::ProxyHostPort() const {
  return "127.0.0.1:" + base::NumberToString(http_port_);
}

int TestServer::CountRequests(std::string_view needle) const {
  std::string body;
  if (!Fetch("/count?contains=" + std::string(needle), &body)) {
    return -1;
  }
  int count = -1;
  // A reply that is not a number also gives -1, whatever the conversion left in `count`.
  return base::StringToInt(body, &count) ? count : -1;
}

std::vector<uint8_t> TestServer::InfoBytes(std::string_view key) const {
  std::vector<uint8_t> bytes;
  auto it = info_.find(key);
  if (it == info_.end() || !base::HexStringToBytes(it->second, &bytes)) {
    return {};
  }
  return bytes;
}

bool TestServer::Fetch(std::string_view path_and_query,
                       std::string* body) const {
  return SynchronousGet(http_port_, base::ConvertUTF8ToWide(path_and_query),
                        body);
}

std::string UniqueToken() {
  return base::GenerateRandomUuidString();
}

}  // namespace winhttp::test
