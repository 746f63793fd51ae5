/*
 * Gives the update client just enough configuration to send a ping. The URLs and the managed state
 * come from the external constants, the identity is fixed, and the network fetcher factory is made
 * on demand. A PingConfigurator owns a CrashingPersistedData, which answers the few reads a ping
 * makes. Calls outside that set end the process at once, so a path that starts to need more shows
 * itself at its first call and does not run on with an invented value. Both CreatePingConfigurator
 * functions build the same class; the one without arguments creates the external constants first.
 */
#include "brisel/updater/configuration/ping_configurator.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/immediate_crash.h"
#include "base/version.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"

namespace updater {
namespace {

// The update client's value for a date it does not know.
constexpr int kDateUnknown = -2;

// A ping-only mode keeps no persisted data. The ping builder reads an
// application's cohort, install date and install id: those answer
// "unknown", as for an application never seen. Every other operation is a
// programming error.
class CrashingPersistedData : public update_client::UpdateClientPersistedData {
 public:
  void SetLastUpdateCheckError(
      const update_client::CategorizedError&) override {
    base::ImmediateCrash();
  }
  // ImmediateCrash does not return, which is why methods with a result need no return statement
  // after it.
  int GetDateLastRollCall(const std::string&) const override {
    base::ImmediateCrash();
  }
  int GetDateLastActive(const std::string&) const override {
    base::ImmediateCrash();
  }
  std::string GetPingFreshness(const std::string&) const override {
    base::ImmediateCrash();
  }
  // The closure is never run: the process ends before a caller could wait for it.
  void SetDateLastData(const std::vector<std::string>&,
                       int,
                       base::OnceClosure) override {
    base::ImmediateCrash();
  }
  void SetDateLastActive(const std::string&, int) override {
    base::ImmediateCrash();
  }
  void SetDateLastRollCall(const std::string&, int) override {
    base::ImmediateCrash();
  }
  // Answers the same for every id, since nothing is looked up. The setter below still crashes,
  // because a date stored here could not be read back.
  int GetInstallDate(const std::string&) const override { return kDateUnknown; }
  void SetInstallDate(const std::string&, int) override {
    base::ImmediateCrash();
  }
  std::string GetInstallId(const std::string&) const override {
    return std::string();
  }
  void SetInstallId(const std::string&, const std::string&) override {
    base::ImmediateCrash();
  }
  // The three cohort getters answer, while their setters crash. Before allowing a setter, this
  // class would need somewhere to keep the value.
  std::string GetCohort(const std::string&) const override {
    return std::string();
  }
  std::string GetCohortHint(const std::string&) const override {
    return std::string();
  }
  std::string GetCohortName(const std::string&) const override {
    return std::string();
  }
  void SetCohort(const std::string&, const std::string&) override {
    base::ImmediateCrash();
  }
  void SetCohortHint(const std::string&, const std::string&) override {
    base::ImmediateCrash();
  }
  void SetCohortName(const std::string&, const std::string&) override {
    base::ImmediateCrash();
  }
  void GetActiveBits(const std::vector<std::string>&,
                     ActiveBitsCallback) const override {
    base::ImmediateCrash();
  }
  int GetDaysSinceLastRollCall(const std::string&) const override {
    base::ImmediateCrash();
  }
  int GetDaysSinceLastActive(const std::string&) const override {
    base::ImmediateCrash();
  }
  // The version is not among the reads that are answered, so code that sends a ping cannot obtain
  // the application's version from here.
  base::Version GetProductVersion(const std::string&) const override {
    base::ImmediateCrash();
  }
  void SetProductVersion(const std::string&, const base::Version&) override {
    base::ImmediateCrash();
  }
  base::Version GetMaxPreviousProductVersion(
      const std::string&) const override {
    base::ImmediateCrash();
  }
  void SetMaxPreviousProductVersion(const std::string&,
                                    const base::Version&) override {
    base::ImmediateCrash();
  }
  std::string GetFingerprint(const std::string&) const override {
    base::ImmediateCrash();
  }
  void SetFingerprint(const std::string&, const std::string&) override {
    base::ImmediateCrash();
  }
  base::Time GetThrottleUpdatesUntil() const override {
    base::ImmediateCrash();
  }
  void SetThrottleUpdatesUntil(base::Time) override { base::ImmediateCrash(); }
};

// Mixes two kinds of override: those a ping needs return a value, the rest crash. When the update
// client begins to call another one while sending pings, that method has to move to the first
// kind.
class PingConfigurator : public update_client::Configurator {
 public:
  // The persisted data is made at once, so GetPersistedData has an object to return from the
  // start. The fetcher factory stays empty until it is first asked for.
  explicit PingConfigurator(
      base::SharedRef<ExternalConstants> external_constants)
      : external_constants_(std::move(external_constants)),
        persisted_data_(std::make_unique<CrashingPersistedData>()) {}

  base::TimeDelta InitialDelay() const override { base::ImmediateCrash(); }
  base::TimeDelta NextCheckDelay() const override { base::ImmediateCrash(); }
  base::TimeDelta UpdateDelay() const override { base::ImmediateCrash(); }
  std::vector<url::Url> UpdateUrl() const override { base::ImmediateCrash(); }
  // Pings go to the same URLs as update checks. UpdateUrl itself crashes, so this configurator can
  // report but cannot be used to look for an update.
  std::vector<url::Url> PingUrl() const override {
    return external_constants_->UpdateUrls();
  }
  std::string GetProdId() const override { return "QuorviaUpdater"; }
  base::Version GetBrowserVersion() const override {
    return base::Version(kUpdaterVersion);
  }
  std::string GetChannel() const override { return std::string(); }
  std::string GetLang() const override { return std::string(); }
  std::string GetOSLongName() const override { return "Windows"; }
  std::map<std::string, std::string> ExtraRequestParams() const override {
    return {};
  }
  std::string GetDownloadPreference() const override { return std::string(); }
  // Makes the factory on the first call and keeps it, so later calls return the same object. A
  // configurator that is never asked to reach the network creates none.
  base::SharedRef<NetworkFetcherFactory> GetNetworkFetcherFactory() override {
    if (!network_fetcher_factory_) {
      network_fetcher_factory_ = base::SharedRef<NetworkFetcherFactory>(
          new NetworkFetcherFactory(std::nullopt));
    }
    return network_fetcher_factory_;
  }
  bool EnabledBackgroundDownloader() const override { base::ImmediateCrash(); }
  bool EnabledCupSigning() const override { base::ImmediateCrash(); }
  bool IsCupOptional() const override { return false; }
  prefs::PrefService* GetPrefService() const override {
    base::ImmediateCrash();
  }
  // The pointer stays owned by the configurator and is valid only as long as the configurator
  // lives.
  update_client::UpdateClientPersistedData* GetPersistedData() const override {
    return persisted_data_.get();
  }
  base::SharedRef<update_client::CrxCache> GetCrxCache() const override {
    base::ImmediateCrash();
  }
  // Taken from the scope of the process and not from the external constants, so passing other
  // constants does not change it.
  bool IsPerUserInstall() const override { return !IsSystemScope(); }
  std::optional<bool> IsMachineExternallyManaged() const override {
    return external_constants_->IsMachineManaged();
  }
  update_client::UpdaterStateProvider GetUpdaterStateProvider() const override {
    base::ImmediateCrash();
  }
  bool IsConnectionMetered() const override { return false; }
  // Each call makes a new factory, which the caller owns.
  std::unique_ptr<update_client::ProtocolHandlerFactory>
  GetProtocolHandlerFactory() const override {
    return std::make_unique<update_client::ProtocolHandlerFactoryJson>();
  }

 private:
  // Private, so an instance cannot live on the stack or be deleted through this type; reference
  // counting ends it. The resets follow the reverse order of declaration, as the implicit
  // destruction would, and keep that order even if the fields are moved.
  ~PingConfigurator() override {
    network_fetcher_factory_.reset();
    persisted_data_.reset();
    external_constants_.reset();
  }

  base::SharedRef<ExternalConstants> external_constants_;
  std::unique_ptr<CrashingPersistedData> persisted_data_;
  base::SharedRef<NetworkFetcherFactory> network_fetcher_factory_;
};

}  // namespace

base::SharedRef<update_client::Configurator> CreatePingConfigurator() {
  return CreatePingConfigurator(CreateExternalConstants());
}

base::SharedRef<update_client::Configurator> CreatePingConfigurator(
    base::SharedRef<ExternalConstants> external_constants) {
  return base::MakeSharedRef<PingConfigurator>(std::move(external_constants));
}

}  // namespace updater
