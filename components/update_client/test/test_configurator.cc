/*
 * Supplies the update client's settings and services from fields that a test sets, reading the
 * field at each call, so a setter takes effect from the next read. A few answers do not come from
 * a plain field: the system name is fixed, the protocol handler factory is made anew per call, the
 * updater state is a default one, and the CRX cache is created on first use. The preference
 * service and persisted data are passed through as raw pointers and stay owned by the test.
 */
#include "components/update_client/test/test_configurator.h"

#include <utility>

#include "base/functional/bind.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/protocol_handler.h"

namespace update_client {

// The ping URLs start as a copy of the update URLs, which works because update_urls_ is declared
// first and so is initialized first. The copy is made once: after SetUpdateCheckUrls alone, pings
// still go to the localhost address.
TestConfigurator::TestConfigurator()
    : next_check_delay_(base::Hours(5)),
      update_urls_({url::Url("https://localhost/api/v1/update")}),
      ping_urls_(update_urls_),
      browser_version_("1.0.0.0") {}

TestConfigurator::~TestConfigurator() = default;

base::TimeDelta TestConfigurator::InitialDelay() const {
  return initial_delay_;
}

base::TimeDelta TestConfigurator::NextCheckDelay() const {
  return next_check_delay_;
}

base::TimeDelta TestConfigurator::UpdateDelay() const {
  return update_delay_;
}

std::vector<url::Url> TestConfigurator::UpdateUrl() const {
  return update_urls_;
}

std::vector<url::Url> TestConfigurator::PingUrl() const {
  return ping_urls_;
}

std::string TestConfigurator::GetProdId() const {
  return prod_id_;
}

base::Version TestConfigurator::GetBrowserVersion() const {
  return browser_version_;
}

std::string TestConfigurator::GetChannel() const {
  return channel_;
}

std::string TestConfigurator::GetLang() const {
  return lang_;
}

// There is no setter for this, so requests built in tests carry the same system name whatever
// Windows edition runs them.
std::string TestConfigurator::GetOSLongName() const {
  return "Windows";
}

std::map<std::string, std::string> TestConfigurator::ExtraRequestParams()
    const {
  return extra_request_params_;
}

std::string TestConfigurator::GetDownloadPreference() const {
  return download_preference_;
}

base::SharedRef<updater::NetworkFetcherFactory>
TestConfigurator::GetNetworkFetcherFactory() {
  return network_fetcher_factory_;
}

bool TestConfigurator::EnabledBackgroundDownloader() const {
  return background_downloader_;
}

base::SharedRef<CrxDownloaderFactory>
TestConfigurator::GetCrxDownloaderFactory() {
  return crx_downloader_factory_;
}

base::SharedRef<UnzipperFactory> TestConfigurator::GetUnzipperFactory() {
  return unzipper_factory_;
}

base::SharedRef<PatcherFactory> TestConfigurator::GetPatcherFactory() {
  return patcher_factory_;
}

void TestConfigurator::SetCrxDownloaderFactory(
    base::SharedRef<CrxDownloaderFactory> factory) {
  crx_downloader_factory_ = std::move(factory);
}

void TestConfigurator::SetUnzipperFactory(
    base::SharedRef<UnzipperFactory> factory) {
  unzipper_factory_ = std::move(factory);
}

void TestConfigurator::SetPatcherFactory(
    base::SharedRef<PatcherFactory> factory) {
  patcher_factory_ = std::move(factory);
}

bool TestConfigurator::EnabledCupSigning() const {
  return cup_signing_;
}

bool TestConfigurator::IsCupOptional() const {
  return cup_optional_;
}

prefs::PrefService* TestConfigurator::GetPrefService() const {
  return pref_service_;
}

// The caller owns the factory it gets; a test that needs another protocol handler has to override
// this method.
std::unique_ptr<ProtocolHandlerFactory>
TestConfigurator::GetProtocolHandlerFactory() const {
  return std::make_unique<ProtocolHandlerFactoryJson>();
}

UpdateClientPersistedData* TestConfigurator::GetPersistedData() const {
  return persisted_data_;
}

bool TestConfigurator::IsPerUserInstall() const {
  return per_user_;
}

std::optional<bool> TestConfigurator::IsMachineExternallyManaged() const {
  return externally_managed_;
}

// The provider ignores its is_machine argument and gives default attributes for both scopes. It
// captures nothing, so it may outlive this configurator.
UpdaterStateProvider TestConfigurator::GetUpdaterStateProvider() const {
  return base::BindRepeating(
      [](bool is_machine) { return UpdaterStateAttributes(); });
}

// The first call creates a cache and keeps it, so later calls share that same one instead of each
// getting its own. Creating it inside a const method is why crx_cache_ is mutable. There is no
// lock here, so first calls must not race on several threads.
base::SharedRef<CrxCache> TestConfigurator::GetCrxCache() const {
  if (!crx_cache_) {
    crx_cache_ = base::MakeSharedRef<CrxCache>(std::nullopt);
  }
  return *crx_cache_;
}

// Call this before the code under test asks for the cache: a caller that already took a reference
// keeps using the earlier cache.
void TestConfigurator::SetCrxCache(base::SharedRef<CrxCache> cache) {
  crx_cache_ = std::move(cache);
}

bool TestConfigurator::IsConnectionMetered() const {
  return metered_;
}

void TestConfigurator::SetUpdateCheckUrls(std::vector<url::Url> urls) {
  update_urls_ = std::move(urls);
}

// Replaces the whole list, and an empty one is stored as it is; the update URLs are not used in
// its place.
void TestConfigurator::SetPingUrls(std::vector<url::Url> urls) {
  ping_urls_ = std::move(urls);
}

void TestConfigurator::SetBrowserVersion(base::Version version) {
  browser_version_ = std::move(version);
}

void TestConfigurator::SetExtraRequestParams(
    std::map<std::string, std::string> params) {
  extra_request_params_ = std::move(params);
}

void TestConfigurator::SetDownloadPreference(std::string preference) {
  download_preference_ = std::move(preference);
}

void TestConfigurator::SetNetworkFetcherFactory(
    base::SharedRef<updater::NetworkFetcherFactory> factory) {
  network_fetcher_factory_ = std::move(factory);
}

}  // namespace update_client
