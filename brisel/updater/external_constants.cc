/*
 * Supplies the updater's settings as one reference-counted provider object.
 * CreateExternalConstants hands out the object as its abstract base, and callers reach the values
 * through virtual calls. Hosts and keys come from the deployment settings, while paths, delays and
 * time-outs are literals here. The provider has no mutable state, so calls may come in any order
 * and each builds its result afresh.
 */
#include "brisel/updater/external_constants.h"

#include <utility>

#include "brisel/updater/deployment_settings.h"

namespace updater {
namespace {

using deployment::kCrashServiceHost;
using deployment::kCrashServicePublicKey;
using deployment::kFeatureFlagPrereleaseMobileKey;
using deployment::kFeatureFlagServiceHost;
using deployment::kFeatureFlagStableMobileKey;
using deployment::kInstallerContentHost;
using deployment::kUpdateServerHost;

std::string Https(std::string_view host, std::string_view path_and_query) {
  std::string text = "https://";
  text.append(host);
  text.append(path_and_query);
  return text;
}

class DefaultExternalConstants final : public ExternalConstants {
 public:
  // The defaults end the chain: every getter below answers by itself and none consults
  // next_provider().
  DefaultExternalConstants() : ExternalConstants(nullptr) {}

  std::vector<url::Url> UpdateUrls() const override {
    return {url::Url(Https(kUpdateServerHost, "/api/v1/update"))};
  }
  url::Url CrashUploadUrl() const override {
    // The joined path is a temporary that lives until the whole expression ends, so the
    // string_view passed to Https stays valid while it is copied.
    return url::Url(
        Https(kCrashServiceHost, std::string("/sentry/api/5868561/minidump/"
                                             "?sentry_key=") +
                                     kCrashServicePublicKey));
  }
  url::Url AppLogoUrl() const override {
    return url::Url(Https(kInstallerContentHost, "/icons/"));
  }
  // A default-constructed Url is not valid, which is how callers learn that there is no endpoint.
  url::Url EventLogEndpoint() const override { return url::Url(); }
  bool EnableCupSigning() const override { return true; }
  base::TimeDelta InitialDelay() const override { return base::Seconds(1); }
  base::TimeDelta ServerKeepAliveTime() const override {
    return base::Seconds(10);
  }
  int32_t CrxFormatRequirement() const override { return 3; }
  std::optional<std::vector<uint8_t>> PublicKeyHashOverride() const override {
    return std::nullopt;
  }
  base::TimeDelta EventLoggingMinimumCooldown() const override {
    return base::Seconds(900);
  }
  std::optional<std::string> EventLoggingProviderAppId() const override {
    return std::nullopt;
  }
  base::Value::Dict DictionaryPolicies() const override {
    return base::Value::Dict();
  }
  base::TimeDelta ServiceProxyTimeout() const override {
    return base::Seconds(120);
  }
  base::TimeDelta ServerFirstIdleCheckDelay() const override {
    return base::Seconds(300);
  }
  std::optional<bool> IsMachineManaged() const override { return true; }
  base::TimeDelta PolicyFetchTimeout() const override {
    return base::Seconds(30);
  }
  // Peers must hold identical bytes here and in the mask below, so a change has to reach every
  // process together.
  std::vector<uint8_t> FrameCipherDefaultKey() const override {
    return {0x24, 0xc2, 0x72, 0xc7, 0xf9, 0xb6, 0x2c, 0x27, 0x38, 0x06, 0x90,
            0xa3, 0xd6, 0x0a, 0x76, 0x0a, 0x18, 0x89, 0x1f, 0xfa, 0x31, 0xad,
            0x8f, 0xee, 0xfe, 0x66, 0x2c, 0x1e, 0x29, 0xa0, 0x29, 0xe5};
  }
  std::vector<uint8_t> FrameCipherKeyMask() const override {
    return {0xec, 0x24, 0xa1, 0xbe, 0xe2, 0x4e, 0x8b, 0x52, 0xdb, 0x8d, 0xf5,
            0x84, 0xf1, 0x42, 0xf9, 0x56, 0x23, 0x06, 0x93, 0x55, 0x87, 0xf4,
            0xd4, 0x22, 0xda, 0xa7, 0x98, 0x43, 0x59, 0xe8, 0xd1, 0x3f};
  }
  uint32_t FrameCipherNonceWord() const override { return 0xefa0e9ca; }
  std::string FeatureFlagServiceHost() const override {
    return kFeatureFlagServiceHost;
  }
  std::string FeatureFlagStableMobileKey() const override {
    return kFeatureFlagStableMobileKey;
  }
  std::string FeatureFlagPrereleaseMobileKey() const override {
    return kFeatureFlagPrereleaseMobileKey;
  }
  std::string TelemetryGatewayHost() const override {
    return deployment::kTelemetryGatewayHost;
  }
  std::string TelemetryGatewayCredential() const override {
    return deployment::kTelemetryGatewayCredential;
  }

 private:
  // Private, so the object cannot live on the stack or be deleted directly. The last release
  // deletes it through the base's virtual destructor.
  ~DefaultExternalConstants() override = default;
};

}  // namespace

// Takes the reference by value and moves it in, so this object shares ownership of the next
// provider until it is destroyed.
ExternalConstants::ExternalConstants(
    base::SharedRef<ExternalConstants> next_provider)
    : next_provider_(std::move(next_provider)) {}

ExternalConstants::~ExternalConstants() = default;

base::SharedRef<ExternalConstants> CreateExternalConstants() {
  return base::SharedRef<ExternalConstants>(new DefaultExternalConstants());
}

}  // namespace updater
