/*
 * Puts a set of optional answers in front of another provider of external constants. Each getter
 * returns the test's answer when the matching field holds a value and otherwise passes the
 * question to next_provider(); getters without a field always pass it on. The overrides are moved
 * in at construction and are const from then on, so a test must fill them in before it calls the
 * factory.
 */
#include "brisel/updater/test/test_external_constants.h"

#include <utility>

namespace updater {
namespace {

class TestExternalConstants final : public ExternalConstants {
 public:
  TestExternalConstants(ExternalConstantsOverrides overrides,
                        base::SharedRef<ExternalConstants> next)
      : ExternalConstants(std::move(next)), overrides_(std::move(overrides)) {}

  std::vector<url::Url> UpdateUrls() const override {
    // Whether the optional holds a value decides, not whether the list has entries: an override
    // set to an empty list is returned as an empty list.
    return overrides_.update_urls ? *overrides_.update_urls
                                  : next_provider()->UpdateUrls();
  }
  url::Url CrashUploadUrl() const override {
    return next_provider()->CrashUploadUrl();
  }
  url::Url AppLogoUrl() const override { return next_provider()->AppLogoUrl(); }
  url::Url EventLogEndpoint() const override {
    return overrides_.event_log_endpoint ? *overrides_.event_log_endpoint
                                         : next_provider()->EventLogEndpoint();
  }
  bool EnableCupSigning() const override {
    // The argument of value_or is evaluated first, so the next provider is asked even when the
    // override is set and its answer is then dropped. The conditional form in the other getters
    // asks it only when the field is unset.
    return overrides_.enable_cup_signing.value_or(
        next_provider()->EnableCupSigning());
  }
  base::TimeDelta InitialDelay() const override {
    return overrides_.initial_delay.value_or(next_provider()->InitialDelay());
  }
  base::TimeDelta ServerKeepAliveTime() const override {
    return overrides_.server_keep_alive_time.value_or(
        next_provider()->ServerKeepAliveTime());
  }
  int32_t CrxFormatRequirement() const override {
    return overrides_.crx_format_requirement.value_or(
        next_provider()->CrxFormatRequirement());
  }
  std::optional<std::vector<uint8_t>> PublicKeyHashOverride() const override {
    // The optional is returned as it is, so an unset field means "ask the next provider"; a test
    // cannot use it to force an empty answer.
    return overrides_.public_key_hash
               ? overrides_.public_key_hash
               : next_provider()->PublicKeyHashOverride();
  }
  base::TimeDelta EventLoggingMinimumCooldown() const override {
    return overrides_.event_logging_minimum_cooldown.value_or(
        next_provider()->EventLoggingMinimumCooldown());
  }
  std::optional<std::string> EventLoggingProviderAppId() const override {
    return overrides_.event_logging_provider_app_id
               ? overrides_.event_logging_provider_app_id
               : next_provider()->EventLoggingProviderAppId();
  }
  base::Value::Dict DictionaryPolicies() const override {
    // Each call hands out a deep copy, as a Dict has no implicit copy and the stored one must stay
    // whole for later calls.
    return overrides_.dictionary_policies
               ? overrides_.dictionary_policies->Clone()
               : next_provider()->DictionaryPolicies();
  }
  base::TimeDelta ServiceProxyTimeout() const override {
    return next_provider()->ServiceProxyTimeout();
  }
  base::TimeDelta ServerFirstIdleCheckDelay() const override {
    return overrides_.server_first_idle_check_delay.value_or(
        next_provider()->ServerFirstIdleCheckDelay());
  }
  std::optional<bool> IsMachineManaged() const override {
    // The outer optional tells whether the test gave an answer, the inner one is that answer. An
    // outer one that holds an empty inner returns nullopt without asking the next provider; an
    // unset outer one asks it.
    return overrides_.is_machine_managed ? *overrides_.is_machine_managed
                                         : next_provider()->IsMachineManaged();
  }
  base::TimeDelta PolicyFetchTimeout() const override {
    return next_provider()->PolicyFetchTimeout();
  }
  std::vector<uint8_t> FrameCipherDefaultKey() const override {
    return next_provider()->FrameCipherDefaultKey();
  }
  std::vector<uint8_t> FrameCipherKeyMask() const override {
    return next_provider()->FrameCipherKeyMask();
  }
  uint32_t FrameCipherNonceWord() const override {
    return next_provider()->FrameCipherNonceWord();
  }
  std::string FeatureFlagServiceHost() const override {
    return overrides_.feature_flag_service_host.value_or(
        next_provider()->FeatureFlagServiceHost());
  }
  std::string FeatureFlagStableMobileKey() const override {
    return overrides_.feature_flag_stable_mobile_key.value_or(
        next_provider()->FeatureFlagStableMobileKey());
  }
  std::string FeatureFlagPrereleaseMobileKey() const override {
    return overrides_.feature_flag_prerelease_mobile_key.value_or(
        next_provider()->FeatureFlagPrereleaseMobileKey());
  }
  std::string TelemetryGatewayHost() const override {
    return overrides_.telemetry_gateway_host.value_or(
        next_provider()->TelemetryGatewayHost());
  }
  std::string TelemetryGatewayCredential() const override {
    return overrides_.telemetry_gateway_credential.value_or(
        next_provider()->TelemetryGatewayCredential());
  }

 private:
  // Private, so that the object ends through its reference count and not by a direct delete or at
  // a scope's end.
  ~TestExternalConstants() override = default;

  const ExternalConstantsOverrides overrides_;
};

}  // namespace

base::SharedRef<ExternalConstants> CreateTestExternalConstants(
    ExternalConstantsOverrides overrides,
    base::SharedRef<ExternalConstants> next) {
  // The build's defaults are created only when `next` is null, so the new object has a provider to
  // fall back on either way.
  return base::SharedRef<ExternalConstants>(new TestExternalConstants(
      std::move(overrides),
      next ? std::move(next) : CreateExternalConstants()));
}

}  // namespace updater
