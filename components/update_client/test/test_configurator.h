// A configurator for tests: every setting is a plain field with a setter,
// and the services (network fetcher factory, preferences, persisted data)
// are whatever the test hands in, none by default.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "components/update_client/configurator.h"

namespace update_client {

// Getters answer the update client and setters are for the test. A setter changes one field and
// checks nothing, so a test can combine settings freely, but it must also keep related ones
// consistent itself. The fields have no lock, so set them before other threads may read them.
class TestConfigurator : public Configurator {
 public:
  // The product id of the updater itself, so that directory names match
  // what the product makes.
  static constexpr char kProdId[] = "QuorviaUpdater";

  // Gives usable delays, URLs and a version; the services have to be set by a test that reaches
  // them.
  TestConfigurator();

  // Configurator:
  base::TimeDelta InitialDelay() const override;
  // Five hours unless set, while the other two delays start at zero.
  base::TimeDelta NextCheckDelay() const override;
  base::TimeDelta UpdateDelay() const override;
  std::vector<url::Url> UpdateUrl() const override;
  std::vector<url::Url> PingUrl() const override;
  std::string GetProdId() const override;
  base::Version GetBrowserVersion() const override;
  std::string GetChannel() const override;
  std::string GetLang() const override;
  // Fixed text, with no setter to match.
  std::string GetOSLongName() const override;
  std::map<std::string, std::string> ExtraRequestParams() const override;
  std::string GetDownloadPreference() const override;
  base::SharedRef<updater::NetworkFetcherFactory> GetNetworkFetcherFactory()
      override;
  bool EnabledBackgroundDownloader() const override;
  bool EnabledCupSigning() const override;
  bool IsCupOptional() const override;
  prefs::PrefService* GetPrefService() const override;
  UpdateClientPersistedData* GetPersistedData() const override;
  // The JSON parser and serializer.
  std::unique_ptr<ProtocolHandlerFactory> GetProtocolHandlerFactory()
      const override;
  bool IsPerUserInstall() const override;
  // Three answers are possible: managed, not managed, and no value when it is not known, which is
  // the default.
  std::optional<bool> IsMachineExternallyManaged() const override;
  UpdaterStateProvider GetUpdaterStateProvider() const override;
  bool IsConnectionMetered() const override;
  // None unless a test sets them.
  base::SharedRef<CrxDownloaderFactory> GetCrxDownloaderFactory() override;
  base::SharedRef<UnzipperFactory> GetUnzipperFactory() override;
  base::SharedRef<PatcherFactory> GetPatcherFactory() override;
  // A cache without a directory unless a test sets one.
  base::SharedRef<CrxCache> GetCrxCache() const override;

  void SetInitialDelay(base::TimeDelta delay) { initial_delay_ = delay; }
  void SetNextCheckDelay(base::TimeDelta delay) { next_check_delay_ = delay; }
  void SetUpdateDelay(base::TimeDelta delay) { update_delay_ = delay; }
  // Leaves the ping URLs as they are. A test that moves both to its own server calls SetPingUrls
  // too.
  void SetUpdateCheckUrls(std::vector<url::Url> urls);
  void SetPingUrls(std::vector<url::Url> urls);
  // Replaces kProdId, so directory names built from the product id change with it.
  void SetProdId(std::string prod_id) { prod_id_ = std::move(prod_id); }
  void SetBrowserVersion(base::Version version);
  void SetChannel(std::string channel) { channel_ = std::move(channel); }
  void SetLang(std::string lang) { lang_ = std::move(lang); }
  void SetExtraRequestParams(std::map<std::string, std::string> params);
  void SetDownloadPreference(std::string preference);
  void SetNetworkFetcherFactory(
      base::SharedRef<updater::NetworkFetcherFactory> factory);
  void SetCrxDownloaderFactory(base::SharedRef<CrxDownloaderFactory> factory);
  void SetUnzipperFactory(base::SharedRef<UnzipperFactory> factory);
  void SetPatcherFactory(base::SharedRef<PatcherFactory> factory);
  void SetEnabledBackgroundDownloader(bool enabled) {
    background_downloader_ = enabled;
  }
  // Independent of SetCupOptional: turning signing on leaves cup_optional_ true, so a test that
  // wants signing to be mandatory sets both.
  void SetEnabledCupSigning(bool enabled) { cup_signing_ = enabled; }
  void SetCupOptional(bool optional) { cup_optional_ = optional; }
  // The pointer is only stored, not owned. The service must live for as long as anything may ask
  // this configurator for it; null takes it away again.
  void SetPrefService(prefs::PrefService* pref_service) {
    pref_service_ = pref_service;
  }
  // The test keeps `persisted_data` alive as long as this configurator.
  void SetPersistedData(UpdateClientPersistedData* persisted_data) {
    persisted_data_ = persisted_data;
  }
  // Takes the place of the cache that GetCrxCache would otherwise create on first use.
  void SetCrxCache(base::SharedRef<CrxCache> cache);
  void SetPerUserInstall(bool per_user) { per_user_ = per_user; }
  // Passing std::nullopt returns to the unknown state, which is not the same as false.
  void SetMachineExternallyManaged(std::optional<bool> managed) {
    externally_managed_ = managed;
  }
  void SetConnectionMetered(bool metered) { metered_ = metered; }

 protected:
  // Protected, so a test cannot place this object on the stack or delete it directly; it is
  // created on the heap and held by reference.
  ~TestConfigurator() override;

 private:
  base::TimeDelta initial_delay_;
  base::TimeDelta next_check_delay_;
  base::TimeDelta update_delay_;
  // Must stay declared above ping_urls_: the constructor copies this list into that one, and
  // members are initialized in declaration order.
  std::vector<url::Url> update_urls_;
  std::vector<url::Url> ping_urls_;
  // Starts as the constant above, so a test that sets nothing gets the updater's own directory
  // names.
  std::string prod_id_ = kProdId;
  base::Version browser_version_;
  std::string channel_;
  std::string lang_;
  std::map<std::string, std::string> extra_request_params_;
  std::string download_preference_;
  // Holds nothing until the test sets it, like the three factories below; set the ones that the
  // code under test will use.
  base::SharedRef<updater::NetworkFetcherFactory> network_fetcher_factory_;
  base::SharedRef<CrxDownloaderFactory> crx_downloader_factory_;
  base::SharedRef<UnzipperFactory> unzipper_factory_;
  base::SharedRef<PatcherFactory> patcher_factory_;
  bool background_downloader_ = false;
  bool cup_signing_ = false;
  // True by default, unlike the switch for signing itself.
  bool cup_optional_ = true;
  prefs::PrefService* pref_service_ = nullptr;
  UpdateClientPersistedData* persisted_data_ = nullptr;
  // Empty until the first GetCrxCache or SetCrxCache. The optional tells "not made yet" from a
  // cache that is there, and mutable lets the const getter fill it.
  mutable std::optional<base::SharedRef<CrxCache>> crx_cache_;
  // Tests run as a per-user install unless they ask for a machine-wide one.
  bool per_user_ = true;
  std::optional<bool> externally_managed_;
  bool metered_ = false;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_
