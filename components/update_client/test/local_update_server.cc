/*
 * Connects update client tests to the local test server. Start finds the server, installs its
 * signing keys in RequestSender and picks a token; the URL builders then put that token in each
 * request, and Log uses it to pick out the matching entries. OfferControls builds the query text
 * that asks for an update offer, to be passed to Https or Http. The two configuration helpers fill
 * a TestConfigurator with the real fetchers and the in-process operations.
 */
#include "components/update_client/test/local_update_server.h"

#include <optional>
#include <span>

#include "base/files/file_path.h"
#include "base/strings/string_number_conversions.h"
#include "base/version.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace update_client::test {

LocalUpdateServer::LocalUpdateServer() = default;

LocalUpdateServer::~LocalUpdateServer() {
  // Only a Start that got as far as installing keys has anything to undo.
  if (keys_set_) {
    RequestSender::SetCupKeysForTesting(nullptr);
  }
}

void LocalUpdateServer::Start() {
  server_ = winhttp::test::TestServer::Get();
  // ASSERT macros return from Start alone, not from the test, so a failure here leaves server_
  // null and the URL builders unusable.
  ASSERT_TRUE(server_) << "the test server is not running";
  keys_.default_key = ServerEcdsaKey();
  ASSERT_FALSE(keys_.default_key.empty());
  keys_.default_pq_key = ServerMlDsa44Key();
  // Names under the reserved .invalid domain don't resolve, so these hosts can't match a real one.
  keys_.production_release_host = "prod.invalid";
  keys_.staging_release_host = "staging.invalid";
  RequestSender::SetCupKeysForTesting(&keys_);
  // Set right after the keys are installed, so the destructor's reset pairs with it even if a
  // later step fails.
  keys_set_ = true;
  NewToken();
}

void LocalUpdateServer::NewToken() {
  token_ = winhttp::test::UniqueToken();
}

// `path` must not bring its own query, because "?token=" is appended to it. With token T,
// "/update" and "a=1" give "/update?token=T&a=1"; with empty controls the trailing "&" is left out
// too.
std::string LocalUpdateServer::Path(const std::string& controls,
                                    const std::string& path) const {
  return path + "?token=" + token_ +
         (controls.empty() ? std::string() : std::string("&") + controls);
}

std::string LocalUpdateServer::Https(const std::string& controls,
                                     const std::string& path) const {
  return server_->HttpsUrl(Path(controls, path));
}

std::string LocalUpdateServer::Http(const std::string& controls,
                                    const std::string& path) const {
  return server_->HttpUrl(Path(controls, path));
}

std::vector<base::Value::Dict> LocalUpdateServer::Log() const {
  return ServerLog(token_);
}

namespace {

// `url` as it travels inside the check URL's query.
std::string EscapeForQuery(const std::string& url) {
  std::string escaped;
  for (const char c : url) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (c == ':' || c == '/' || c == '?' || c == '=' || c == '&') {
      escaped += '%';
      escaped += base::HexEncode(std::span(&byte, 1));
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Size 10 and hash "ab" give "update=2.0&update_size=10&update_hash=ab&update_url=" followed by
// the escaped URL. Only the URL is escaped; the hash goes in as given.
std::string OfferControls(const std::string& package_url,
                          int64_t size,
                          const std::string& hash) {
  // Appended piece by piece: GCC 12's restrict check misreads a chain of
  // concatenations here at -O3.
  std::string controls = "update=2.0&update_size=";
  controls += base::NumberToString(size);
  controls += "&update_hash=";
  controls += hash;
  controls += "&update_url=";
  controls += EscapeForQuery(package_url);
  return controls;
}

// Each call makes a new factory, and the returned reference takes ownership of it.
base::SharedRef<updater::NetworkFetcherFactory> RealNetworkFetcherFactory() {
  return base::SharedRef<updater::NetworkFetcherFactory>(
      new updater::NetworkFetcherFactory(std::nullopt, nullptr));
}

void ConfigureForLocalServer(TestConfigurator& config,
                             PrefBackedPersistedData& prefs,
                             const base::FilePath& dir) {
  config.SetBrowserVersion(base::Version("1.2.3.4"));
  config.SetPersistedData(prefs.persisted_data());
  config.SetPrefService(prefs.pref_service());
  config.SetNetworkFetcherFactory(RealNetworkFetcherFactory());
  config.SetCrxCache(base::MakeSharedRef<CrxCache>(dir.Append(L"crx_cache")));
}

// Sets none of the fields that ConfigureForLocalServer sets, so the two can be called in either
// order. The downloader gets a fetcher factory of its own, separate from the configurator's.
void UseRealOperations(TestConfigurator& config) {
  config.SetCrxDownloaderFactory(
      MakeCrxDownloaderFactory(RealNetworkFetcherFactory()));
  config.SetUnzipperFactory(base::MakeSharedRef<InProcessUnzipperFactory>());
  config.SetPatcherFactory(base::MakeSharedRef<InProcessPatcherFactory>());
}

}  // namespace update_client::test
