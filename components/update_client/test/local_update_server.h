// The local test update server (components/winhttp/test) as the update
// client's tests meet it: its signing keys stand in for the built-in CUP keys
// while this object lives, and its URLs carry a token of this object's own,
// so the server's log holds this test's requests only.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_LOCAL_UPDATE_SERVER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_LOCAL_UPDATE_SERVER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/request_sender.h"

namespace base {
class FilePath;
}

namespace winhttp::test {
class TestServer;
}

namespace update_client {

class PrefBackedPersistedData;
class TestConfigurator;

namespace test {

class LocalUpdateServer {
 public:
  LocalUpdateServer();
  LocalUpdateServer(const LocalUpdateServer&) = delete;
  LocalUpdateServer& operator=(const LocalUpdateServer&) = delete;
  // Puts the built-in keys back.
  ~LocalUpdateServer();

  // Call from a fixture's SetUp through ASSERT_NO_FATAL_FAILURE: fails when
  // the server does not run or has no signing key.
  void Start();

  // The keys in use; a test may change them before its first exchange.
  CupKeys& keys() { return keys_; }
  const winhttp::test::TestServer& server() const { return *server_; }

  const std::string& token() const { return token_; }
  // A fresh token, for requests that must stay apart from earlier ones.
  void NewToken();

  // `path` on the HTTPS or HTTP listener with the token and `controls`
  // ("a=1&b=2", empty for none), which tell the server how to answer.
  std::string Https(const std::string& controls,
                    const std::string& path = "/update") const;
  std::string Http(const std::string& controls,
                   const std::string& path = "/update") const;

  // What the server logged of the requests with the token, oldest first.
  std::vector<base::Value::Dict> Log() const;

 private:
  std::string Path(const std::string& controls, const std::string& path) const;

  const winhttp::test::TestServer* server_ = nullptr;
  CupKeys keys_;
  bool keys_set_ = false;
  std::string token_;
};

// Controls for an answer that offers version 2.0 through a download of
// `size` bytes from `package_url` with the SHA-256 `hash` (hexadecimal),
// then its install.
std::string OfferControls(const std::string& package_url,
                          int64_t size,
                          const std::string& hash);

// A factory of the updater's real WinHTTP fetchers, without a proxy.
base::SharedRef<updater::NetworkFetcherFactory> RealNetworkFetcherFactory();

// Readies `config` for the server: a browser version, the persisted data and
// preferences of `prefs`, the real fetchers and a CRX cache under `dir`.
void ConfigureForLocalServer(TestConfigurator& config,
                             PrefBackedPersistedData& prefs,
                             const base::FilePath& dir);

// Gives `config` what the real operations need: CRX downloads over the real
// network fetchers, and the in-process unzipper and patcher.
void UseRealOperations(TestConfigurator& config);

}  // namespace test
}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_LOCAL_UPDATE_SERVER_H_
