/*
 * Answers the update client's questions by combining the preferences, the external constants and
 * the policy service, all wired together in the constructor. Build order matters there: persisted
 * data needs the activity service, the policy service needs the persisted data, and the event
 * logger comes last because its settings draw on the others. The network and downloader factories
 * are made on first request and then kept, so they pick up the logger the constructor has already
 * settled. The maker's signing flag passes through one reader that answers 2 whatever is stored,
 * which leaves the external constants to switch signing off.
 */
#include "brisel/updater/configuration/configurator.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/system/sys_info.h"
#include "brisel/updater/configuration/event_logging_delegate.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/usage_stats_permissions.h"
#include "brisel/updater/util/util.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/policy/ferrow_prefs_policy_manager.h"

namespace updater {
namespace {

// The key is allocated on the first call and kept for the life of the process; a later
// configurator only overwrites its value.
void SetManagedCrashKey(bool managed) {
  static base::debug::CrashKeyString* key = nullptr;
  if (!key) {
    key = base::debug::AllocateCrashKey("managed", base::debug::Size32);
  }
  base::debug::SetCrashKey(key, managed ? "true" : "false");
}

base::TimeDelta SaturatedScale(base::TimeDelta delay, double factor) {
  const double micros = static_cast<double>(delay.InMicroseconds()) * factor;
  // Casting a double outside the int64_t range is undefined behaviour, so both ends are tested
  // before the cast. The largest int64_t rounds up to 2^63 as a double, hence >= rather than >. A
  // 60 s delay with factor 0.25 passes both tests and gives 15,000,000 microseconds.
  if (micros >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return base::TimeDelta::Max();
  }
  if (micros <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return base::TimeDelta::Min();
  }
  return base::Microseconds(static_cast<int64_t>(micros));
}

}  // namespace

Configurator::Configurator(
    base::SharedRef<UpdaterPrefs> prefs,
    base::SharedRef<ExternalConstants> external_constants,
    UpdaterScope scope,
    PolicyFetcherFactory policy_fetcher_factory,
    ConfiguratorFactories factories)
    : scope_(scope),
      prefs_(std::move(prefs)),
      external_constants_(std::move(external_constants)),
      factories_(std::move(factories)),
      updater_version_(kUpdaterVersion) {
  CHECK(prefs_);
  CHECK(external_constants_);
  activity_data_service_ = std::make_unique<ActivityDataService>(scope_);
  persisted_data_ = base::MakeSharedRef<PersistedData>(
      scope_, prefs_->GetPrefService(), activity_data_service_.get());
  // Both flags are only the maker's word: the policy service keeps the
  // administrator's group and cloud policy above them.
  const bool skip_group_policy = ferrow::GetBooleanFeatureFlag(
      prefs_->GetPrefService(), ferrow::kSkipGroupPolicyFlag);
  // The skip flag is read once, here: changing the preference later affects only configurators
  // made afterwards.
  policy_service_ = base::MakeSharedRef<PolicyService>(
      external_constants_,
      base::SharedRef<PolicyPersistedData>(persisted_data_.get()),
      base::MakeSharedRef<ferrow::PrefsPolicyManager>(ferrow::kPoliciesPref,
                                                      prefs_),
      skip_group_policy, std::move(policy_fetcher_factory),
      base::MakeSharedRef<ferrow::FeatureFlagPolicyManager>(prefs_));
  crx_cache_ = base::MakeSharedRef<update_client::CrxCache>(
      GetCrxCacheDirectory(scope_));
  // Taken before the event logger, whose metadata reports it.
  is_managed_device_ = base::IsManagedDevice();
  SetManagedCrashKey(*is_managed_device_);
  CreateEventLoggerIfAllowed();
}

// Dependents are released before what they were built on, prefs_ last. activity_data_service_ is
// not reset here; as a member it goes after this body, when persisted_data_ has already dropped
// its reference.
Configurator::~Configurator() {
  // The logger deletes itself on its own sequence.
  event_logger_.reset();
  crx_cache_.reset();
  crx_downloader_factory_.reset();
  network_fetcher_factory_.reset();
  policy_service_.reset();
  persisted_data_.reset();
  external_constants_.reset();
  prefs_.reset();
}

// Runs once, from the constructor, so an application or consent registered later does not bring up
// a logger for this object. When logging is not allowed, event_logger_ stays null.
void Configurator::CreateEventLoggerIfAllowed() {
  if (!IsRemoteEventLoggingAllowed(
          scope_, persisted_data_->GetAppIds(),
          external_constants_->EventLoggingProviderAppId())) {
    return;
  }
  const base::Time next_attempt = persisted_data_->GetNextLoggingAttemptTime();
  EventLoggingDelegate::Settings settings;
  settings.scope = scope_;
  settings.event_logging_url = external_constants_->EventLogEndpoint();
  settings.cloud_managed = IsCloudManaged();
  settings.externally_managed = IsMachineExternallyManaged().value_or(false);
  settings.minimum_cooldown = GetEventLoggingMinimumCooldown();
  settings.os_long_name = GetOSLongName();
  // The delegate is owned by the logger, which this object holds. A strong reference in the
  // callback would close that circle and keep the configurator alive for good; the weak one yields
  // a null factory once the configurator is gone.
  auto delegate = std::make_unique<EventLoggingDelegate>(
      std::move(settings), persisted_data_,
      base::BindRepeating(
          [](base::WeakRef<Configurator> configurator) {
            return configurator ? configurator->GetNetworkFetcherFactory()
                                : base::SharedRef<NetworkFetcherFactory>();
          },
          weak_factory_.GetWeakRef()),
      base::BindRepeating(&base::Time::Now));
  event_logger_ = UpdaterTelemetryLogger::Create(
      std::move(delegate), next_attempt,
      UpdaterTelemetryLogger::AutoTransmission::kOff);
}

// Each call draws a new factor from 0 up to but not including 1, which spreads the first checks
// over the configured delay.
base::TimeDelta Configurator::InitialDelay() const {
  return SaturatedScale(external_constants_->InitialDelay(),
                        base::RandomDouble());
}

// A period of zero is an answer too and comes back as a zero delay, not as the default.
base::TimeDelta Configurator::NextCheckDelay() const {
  const PolicyStatus<base::TimeDelta> period =
      policy_service_->GetLastCheckPeriod();
  // The default source always answers.
  CHECK(period.effective_policy());
  return period.effective_policy()->policy;
}

base::TimeDelta Configurator::UpdateDelay() const {
  return base::TimeDelta();
}

std::vector<url::Url> Configurator::UpdateUrl() const {
  return external_constants_->UpdateUrls();
}

std::vector<url::Url> Configurator::PingUrl() const {
  return external_constants_->UpdateUrls();
}

std::string Configurator::GetProdId() const {
  return "QuorviaUpdater";
}

base::Version Configurator::GetBrowserVersion() const {
  return updater_version_;
}

std::string Configurator::GetChannel() const {
  return std::string();
}

std::string Configurator::GetLang() const {
  return std::string();
}

std::string Configurator::GetOSLongName() const {
  return "Windows";
}

std::map<std::string, std::string> Configurator::ExtraRequestParams() const {
  return ferrow::ComputeDeviceIdAttribute(prefs_->GetPrefService());
}

std::string Configurator::GetDownloadPreference() const {
  const PolicyStatus<std::string> preference =
      policy_service_->GetDownloadPreference();
  return preference.effective_policy() ? preference.effective_policy()->policy
                                       : std::string();
}

base::SharedRef<NetworkFetcherFactory>
Configurator::GetNetworkFetcherFactory() {
  // First use fixes both the proxy configuration and the logger for the lifetime of the factory.
  // The test and the assignment take no lock, so calls belong on the main sequence.
  if (!network_fetcher_factory_) {
    network_fetcher_factory_ = base::MakeSharedRef<NetworkFetcherFactory>(
        GetProxyConfiguration(policy_service_), event_logger_);
  }
  return network_fetcher_factory_;
}

base::SharedRef<update_client::CrxDownloaderFactory>
Configurator::GetCrxDownloaderFactory() {
  if (!crx_downloader_factory_) {
    crx_downloader_factory_ =
        update_client::MakeCrxDownloaderFactory(GetNetworkFetcherFactory());
  }
  return crx_downloader_factory_;
}

base::SharedRef<update_client::UnzipperFactory>
Configurator::GetUnzipperFactory() {
  return factories_.unzipper;
}

base::SharedRef<update_client::PatcherFactory>
Configurator::GetPatcherFactory() {
  return factories_.patcher;
}

bool Configurator::EnabledBackgroundDownloader() const {
  return false;
}

// Reads the stored flag only to report a refused value; the result is 2 in every case. With 0
// stored, the first call logs and sets the atomic, and later ones stay quiet. A stored 2 leaves
// the atomic untouched because && stops first.
int Configurator::CupSigningFlag() const {
  constexpr int kEnforced = 2;
  const int value = ferrow::GetIntegerFeatureFlag(prefs_->GetPrefService(),
                                                  ferrow::kCupSigningFlag);
  if (value != kEnforced && !refused_cup_flag_logged_.exchange(true)) {
    LOG(WARNING) << "The CUP signing flag value " << value
                 << " is refused: update answers stay signed and enforced.";
  }
  return kEnforced;
}

bool Configurator::EnabledCupSigning() const {
  // The first half is true for the fixed answer 2, so the constants decide. It still runs first,
  // which is why a refused flag is logged even when the constants disable signing.
  return CupSigningFlag() != 0 && external_constants_->EnableCupSigning();
}

bool Configurator::IsCupOptional() const {
  return CupSigningFlag() != 2;
}

prefs::PrefService* Configurator::GetPrefService() const {
  return prefs_->GetPrefService();
}

update_client::UpdateClientPersistedData* Configurator::GetPersistedData()
    const {
  return persisted_data_.get();
}

base::SharedRef<update_client::CrxCache> Configurator::GetCrxCache() const {
  return crx_cache_;
}

bool Configurator::IsPerUserInstall() const {
  return scope_ != UpdaterScope::kSystem;
}

std::optional<bool> Configurator::IsMachineExternallyManaged() const {
  const std::optional<bool> managed = external_constants_->IsMachineManaged();
  // Tests whether the constant is present, not whether it is true: a constant of false overrides a
  // managed machine, and only an absent one falls back to the state taken at construction.
  return managed ? managed : is_managed_device_;
}

update_client::UpdaterStateProvider Configurator::GetUpdaterStateProvider()
    const {
  return base::BindRepeating(
      [](bool) { return update_client::UpdaterStateAttributes(); });
}

bool Configurator::IsConnectionMetered() const {
  return false;
}

std::unique_ptr<update_client::ProtocolHandlerFactory>
Configurator::GetProtocolHandlerFactory() const {
  return std::make_unique<update_client::ProtocolHandlerFactoryJson>();
}

url::Url Configurator::GetCrashUploadUrl() const {
  return external_constants_->CrashUploadUrl();
}

base::SharedRef<PersistedData> Configurator::GetUpdaterPersistedData() const {
  return persisted_data_;
}

base::SharedRef<ExternalConstants> Configurator::GetExternalConstants() const {
  return external_constants_;
}

base::SharedRef<PolicyService> Configurator::GetPolicyService() const {
  return policy_service_;
}

base::SharedRef<UpdaterTelemetryLogger> Configurator::GetEventLogger() const {
  return event_logger_;
}

int32_t Configurator::GetExternalConstantInt() const {
  return external_constants_->CrxFormatRequirement();
}

std::optional<std::vector<uint8_t>> Configurator::GetExternalConstantFor()
    const {
  return external_constants_->PublicKeyHashOverride();
}

base::TimeDelta Configurator::GetEventLoggingMinimumCooldown() const {
  return external_constants_->EventLoggingMinimumCooldown();
}

}  // namespace updater
