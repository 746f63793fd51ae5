// Server addresses, delays, time-outs and a few overrides, asked of one
// provider instead of being scattered through the code. A provider may keep
// a next provider; this build has only the defaults, with none.
#ifndef BRISEL_UPDATER_EXTERNAL_CONSTANTS_H_
#define BRISEL_UPDATER_EXTERNAL_CONSTANTS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "url/url.h"

namespace updater {

class ExternalConstants : public base::ThreadSafeRefCounted<ExternalConstants> {
 public:
  explicit ExternalConstants(base::SharedRef<ExternalConstants> next_provider);
  ExternalConstants(const ExternalConstants&) = delete;
  ExternalConstants& operator=(const ExternalConstants&) = delete;

  // Each is answered without blocking and computed anew on every call.
  virtual std::vector<url::Url> UpdateUrls() const = 0;
  virtual url::Url CrashUploadUrl() const = 0;
  virtual url::Url AppLogoUrl() const = 0;
  // Invalid when remote event logging has no endpoint.
  virtual url::Url EventLogEndpoint() const = 0;
  virtual bool EnableCupSigning() const = 0;
  virtual base::TimeDelta InitialDelay() const = 0;
  virtual base::TimeDelta ServerKeepAliveTime() const = 0;
  virtual int32_t CrxFormatRequirement() const = 0;
  virtual std::optional<std::vector<uint8_t>> PublicKeyHashOverride() const = 0;
  virtual base::TimeDelta EventLoggingMinimumCooldown() const = 0;
  virtual std::optional<std::string> EventLoggingProviderAppId() const = 0;
  virtual base::Value::Dict DictionaryPolicies() const = 0;
  virtual base::TimeDelta ServiceProxyTimeout() const = 0;
  virtual base::TimeDelta ServerFirstIdleCheckDelay() const = 0;
  virtual std::optional<bool> IsMachineManaged() const = 0;
  virtual base::TimeDelta PolicyFetchTimeout() const = 0;
  // The IPC frame cipher's settings, the same in every process of the
  // system: the 32-byte default key, the 32-byte mask of per-channel keys
  // and the nonce word.
  virtual std::vector<uint8_t> FrameCipherDefaultKey() const = 0;
  virtual std::vector<uint8_t> FrameCipherKeyMask() const = 0;
  virtual uint32_t FrameCipherNonceWord() const = 0;
  // The feature-flag service: its host (a name, optionally with ":port")
  // and the mobile keys of the "stable" channel and of the "beta" and
  // "nightly" channels. Credentials: never logged.
  virtual std::string FeatureFlagServiceHost() const = 0;
  virtual std::string FeatureFlagStableMobileKey() const = 0;
  virtual std::string FeatureFlagPrereleaseMobileKey() const = 0;
  // The telemetry gateway: its host (a name, optionally with ":port") and
  // its Basic credential. Credential: never logged.
  virtual std::string TelemetryGatewayHost() const = 0;
  virtual std::string TelemetryGatewayCredential() const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<ExternalConstants>;
  virtual ~ExternalConstants();

  const base::SharedRef<ExternalConstants>& next_provider() const {
    return next_provider_;
  }

 private:
  base::SharedRef<ExternalConstants> next_provider_;
};

// A new provider of this build's defaults, with no next provider.
base::SharedRef<ExternalConstants> CreateExternalConstants();

}  // namespace updater

#endif  // BRISEL_UPDATER_EXTERNAL_CONSTANTS_H_
