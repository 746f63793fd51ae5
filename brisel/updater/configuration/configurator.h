// The updater's answers to the update client's configurator: delays and
// server URLs from the external constants, request signing from the maker's
// feature flags, the device and tenant attributes of every request, the check
// period, download preference and proxy from the policy service, the
// preferences, persisted data, package cache and network factories, and the
// remote event logger when the applications served allow it. One per process,
// made by the modes that run updates; it lives on the main sequence.
#ifndef BRISEL_UPDATER_CONFIGURATION_CONFIGURATOR_H_
#define BRISEL_UPDATER_CONFIGURATION_CONFIGURATOR_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/updater/activity/activity.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/unzipper.h"

namespace updater {

// The unzipper and patcher that the update client takes from the
// configurator; its builder supplies them (the out-of-process ones, which
// this layer cannot reach). Without them the pipeline steps that need them
// fail.
struct ConfiguratorFactories {
  base::SharedRef<update_client::UnzipperFactory> unzipper;
  base::SharedRef<update_client::PatcherFactory> patcher;
};

class Configurator : public update_client::Configurator {
 public:
  // Both references must be set. The policy fetcher factory reaches the
  // enterprise companion over IPC, which lies above this layer: the mode
  // that builds the configurator hands it in; without one a cloud-managed
  // device cannot refresh its policies.
  Configurator(base::SharedRef<UpdaterPrefs> prefs,
               base::SharedRef<ExternalConstants> external_constants,
               UpdaterScope scope,
               PolicyFetcherFactory policy_fetcher_factory = {},
               ConfiguratorFactories factories = {});

  // update_client::Configurator:
  base::TimeDelta InitialDelay() const override;
  base::TimeDelta NextCheckDelay() const override;
  base::TimeDelta UpdateDelay() const override;
  std::vector<url::Url> UpdateUrl() const override;
  std::vector<url::Url> PingUrl() const override;
  std::string GetProdId() const override;
  base::Version GetBrowserVersion() const override;
  std::string GetChannel() const override;
  std::string GetLang() const override;
  std::string GetOSLongName() const override;
  std::map<std::string, std::string> ExtraRequestParams() const override;
  std::string GetDownloadPreference() const override;
  base::SharedRef<NetworkFetcherFactory> GetNetworkFetcherFactory() override;
  base::SharedRef<update_client::CrxDownloaderFactory> GetCrxDownloaderFactory()
      override;
  base::SharedRef<update_client::UnzipperFactory> GetUnzipperFactory() override;
  base::SharedRef<update_client::PatcherFactory> GetPatcherFactory() override;
  bool EnabledBackgroundDownloader() const override;
  bool EnabledCupSigning() const override;
  bool IsCupOptional() const override;
  prefs::PrefService* GetPrefService() const override;
  update_client::UpdateClientPersistedData* GetPersistedData() const override;
  base::SharedRef<update_client::CrxCache> GetCrxCache() const override;
  bool IsPerUserInstall() const override;
  std::optional<bool> IsMachineExternallyManaged() const override;
  update_client::UpdaterStateProvider GetUpdaterStateProvider() const override;
  bool IsConnectionMetered() const override;
  std::unique_ptr<update_client::ProtocolHandlerFactory>
  GetProtocolHandlerFactory() const override;

  url::Url GetCrashUploadUrl() const;
  base::SharedRef<ExternalConstants> GetExternalConstants() const;
  base::SharedRef<PersistedData> GetUpdaterPersistedData() const;
  base::SharedRef<PolicyService> GetPolicyService() const;
  // Null when remote event logging is not allowed.
  base::SharedRef<UpdaterTelemetryLogger> GetEventLogger() const;
  int32_t GetExternalConstantInt() const;
  std::optional<std::vector<uint8_t>> GetExternalConstantFor() const;
  base::TimeDelta GetEventLoggingMinimumCooldown() const;

 protected:
  // Released through its last reference. Tests derive from it to swap a
  // factory the process's builder gives (in-process unpacking).
  ~Configurator() override;

 private:
  void CreateEventLoggerIfAllowed();
  // The maker's signing flag, read as enforced whatever it holds: the flag
  // arrives over TLS alone, which the answer's proof exists not to trust,
  // so a pulled or stored value may never relax the check. Only the
  // external constants can turn signing off.
  int CupSigningFlag() const;

  const UpdaterScope scope_;
  base::SharedRef<UpdaterPrefs> prefs_;
  base::SharedRef<ExternalConstants> external_constants_;
  std::unique_ptr<ActivityDataService> activity_data_service_;
  base::SharedRef<PersistedData> persisted_data_;
  base::SharedRef<PolicyService> policy_service_;
  base::SharedRef<NetworkFetcherFactory> network_fetcher_factory_;
  base::SharedRef<update_client::CrxDownloaderFactory> crx_downloader_factory_;
  base::SharedRef<update_client::CrxCache> crx_cache_;
  const ConfiguratorFactories factories_;
  base::SharedRef<UpdaterTelemetryLogger> event_logger_;
  std::optional<bool> is_managed_device_;
  // Whether a relaxing flag value has been refused (and logged) already.
  mutable std::atomic<bool> refused_cup_flag_logged_{false};
  const base::Version updater_version_;
  // The event logger's delegate reaches the network factory through it.
  base::WeakRefFactory<Configurator> weak_factory_{this};
};

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_CONFIGURATOR_H_
