#include "brisel/updater/external_constants.h"

#include <utility>

namespace updater {
namespace {

// The host names and the crash service's public key are settings of the
// deployment, compiled in from the build configuration.
constexpr char kUpdateServerHost[] = BRISEL_UPDATE_SERVER_HOST;
constexpr char kCrashServiceHost[] = BRISEL_CRASH_SERVICE_HOST;
constexpr char kCrashServicePublicKey[] = BRISEL_CRASH_SERVICE_PUBLIC_KEY;
constexpr char kInstallerContentHost[] = BRISEL_INSTALLER_CONTENT_HOST;

std::string Https(std::string_view host, std::string_view path_and_query) {
  std::string text = "https://";
  text.append(host);
  text.append(path_and_query);
  return text;
}

class DefaultExternalConstants final : public ExternalConstants {
 public:
  DefaultExternalConstants() : ExternalConstants(nullptr) {}

  std::vector<url::Url> UpdateUrls() const override {
    return {url::Url(Https(kUpdateServerHost, "/api/v1/update"))};
  }
  url::Url CrashUploadUrl() const override {
    return url::Url(
        Https(kCrashServiceHost, std::string("/sentry/api/5868561/minidump/"
                                             "?sentry_key=") +
                                     kCrashServicePublicKey));
  }
  url::Url AppLogoUrl() const override {
    return url::Url(Https(kInstallerContentHost, "/icons/"));
  }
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

 private:
  ~DefaultExternalConstants() override = default;
};

}  // namespace

ExternalConstants::ExternalConstants(
    base::SharedRef<ExternalConstants> next_provider)
    : next_provider_(std::move(next_provider)) {}

ExternalConstants::~ExternalConstants() = default;

base::SharedRef<ExternalConstants> CreateExternalConstants() {
  return base::SharedRef<ExternalConstants>(new DefaultExternalConstants());
}

}  // namespace updater
