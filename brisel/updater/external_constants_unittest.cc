/*
 * Checks the default provider value by value, then the ownership rules around it. The first test
 * compares getters with literals or with the deployment settings, and also checks the shape of the
 * keys, so a malformed setting fails here. The other two use HasOneRef to show that each creation
 * yields a separate object and that a provider placed in front holds its successor only as long as
 * it lives itself.
 */
#include "brisel/updater/external_constants.h"

#include <string>

#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/test/test_external_constants.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(ExternalConstantsTest, Defaults) {
  const base::SharedRef<ExternalConstants> constants =
      CreateExternalConstants();
  // The assertions that are fatal guard what follows them: a null provider, an empty list or an
  // invalid URL would make the later lines meaningless or unsafe to run.
  ASSERT_TRUE(constants);

  std::vector<url::Url> urls = constants->UpdateUrls();
  ASSERT_EQ(urls.size(), 1u);
  ASSERT_TRUE(urls[0].IsValid());
  EXPECT_TRUE(urls[0].SchemeIs("https"));
  EXPECT_EQ(urls[0].UrlSpec(), std::string("https://") +
                                   deployment::kUpdateServerHost +
                                   "/api/v1/update");
  // Each call builds a fresh list.
  std::vector<url::Url> again = constants->UpdateUrls();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].UrlEquals(urls[0]));
  // Emptying the first list must leave the second at one element, which shows that the two calls
  // share no storage.
  urls.clear();
  EXPECT_EQ(again.size(), 1u);

  const url::Url crash = constants->CrashUploadUrl();
  ASSERT_TRUE(crash.IsValid());
  EXPECT_EQ(crash.RequestPath(),
            std::string("/sentry/api/5868561/minidump/?sentry_key=") +
                deployment::kCrashServicePublicKey);
  const std::string key = deployment::kCrashServicePublicKey;
  // The key must be exactly 32 lowercase hexadecimal digits; an uppercase "A" would fail the loop
  // below.
  ASSERT_EQ(key.size(), 32u);
  for (char c : key) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << key;
  }

  const url::Url logo = constants->AppLogoUrl();
  ASSERT_TRUE(logo.IsValid());
  EXPECT_EQ(logo.RequestPath(), "/icons/");
  EXPECT_TRUE(logo.SchemeIs("https"));

  EXPECT_FALSE(constants->EventLogEndpoint().IsValid());
  EXPECT_TRUE(constants->EnableCupSigning());
  EXPECT_EQ(constants->InitialDelay(), base::Seconds(1));
  EXPECT_EQ(constants->ServerKeepAliveTime(), base::Seconds(10));
  EXPECT_EQ(constants->CrxFormatRequirement(), 3);
  EXPECT_FALSE(constants->PublicKeyHashOverride());
  // Durations compare by length, not by unit: the provider's 900 seconds equal 15 minutes, as its
  // 300 seconds equal 5 minutes further down.
  EXPECT_EQ(constants->EventLoggingMinimumCooldown(), base::Minutes(15));
  // No provider application: remote event logging stays off.
  EXPECT_FALSE(constants->EventLoggingProviderAppId());
  EXPECT_TRUE(constants->DictionaryPolicies().empty());
  EXPECT_EQ(constants->ServiceProxyTimeout(), base::Seconds(120));
  EXPECT_EQ(constants->ServerFirstIdleCheckDelay(), base::Minutes(5));
  // Comparing with an engaged optional rejects both an empty answer and an engaged false.
  EXPECT_EQ(constants->IsMachineManaged(), std::optional<bool>(true));
  EXPECT_EQ(constants->PolicyFetchTimeout(), base::Seconds(30));
  // Both ends of every channel must agree on these.
  EXPECT_EQ(constants->FrameCipherDefaultKey().size(), 32u);
  EXPECT_EQ(constants->FrameCipherKeyMask().size(), 32u);
  EXPECT_NE(constants->FrameCipherDefaultKey(),
            constants->FrameCipherKeyMask());
  // The deployment's flag-service settings; the two keys differ and each is
  // a prefix word, a dash and a 36-character UUID.
  EXPECT_EQ(constants->FeatureFlagServiceHost(),
            deployment::kFeatureFlagServiceHost);
  EXPECT_EQ(constants->FeatureFlagStableMobileKey(),
            deployment::kFeatureFlagStableMobileKey);
  EXPECT_EQ(constants->FeatureFlagPrereleaseMobileKey(),
            deployment::kFeatureFlagPrereleaseMobileKey);
  EXPECT_NE(constants->FeatureFlagStableMobileKey(),
            constants->FeatureFlagPrereleaseMobileKey());
  for (const std::string& key : {constants->FeatureFlagStableMobileKey(),
                                 constants->FeatureFlagPrereleaseMobileKey()}) {
    // Finds the first dash, because the UUID part has dashes of its own. With a three-letter
    // prefix the key has 40 characters and the dash is at 3, so 40 - 3 - 1 = 36.
    const size_t dash = key.find('-');
    // Must stop the test when there is no dash: npos is the largest size_t, so the subtraction
    // below would wrap round to key.size(), and a bare 36-character key would pass.
    ASSERT_NE(dash, std::string::npos) << key;
    EXPECT_EQ(key.size() - dash - 1, 36u) << key;
  }
  // The telemetry gateway's: a host and a 36-character base64 credential.
  EXPECT_EQ(constants->TelemetryGatewayHost(),
            deployment::kTelemetryGatewayHost);
  EXPECT_EQ(constants->TelemetryGatewayCredential(),
            deployment::kTelemetryGatewayCredential);
  // Checks the length only, not the alphabet; 36 is a multiple of four, as padded base64 requires.
  EXPECT_EQ(constants->TelemetryGatewayCredential().size(), 36u);
}

TEST(ExternalConstantsTest, EachCallMakesANewProvider) {
  const base::SharedRef<ExternalConstants> a = CreateExternalConstants();
  const base::SharedRef<ExternalConstants> b = CreateExternalConstants();
  EXPECT_NE(a.get(), b.get());
  // The returned reference is the sole owner, so creation leaves no extra count behind that would
  // keep the object alive.
  EXPECT_TRUE(a->HasOneRef());
}

TEST(ExternalConstantsTest, LastReleaseReleasesTheNextProvider) {
  base::SharedRef<ExternalConstants> defaults = CreateExternalConstants();
  // A provider in front that answers one thing itself and asks the next
  // one for the rest.
  ExternalConstantsOverrides overrides;
  overrides.enable_cup_signing = false;
  // Passes defaults without moving it, so the test keeps its own reference and can watch the count
  // from outside.
  base::SharedRef<ExternalConstants> front =
      CreateTestExternalConstants(std::move(overrides), defaults);
  EXPECT_FALSE(defaults->HasOneRef());
  EXPECT_FALSE(front->EnableCupSigning());
  // This value was not overridden, so the 3 comes from the defaults behind the front provider.
  EXPECT_EQ(front->CrxFormatRequirement(), 3);
  // Drops the only reference to the front provider. Its destruction releases the one it held on
  // defaults, which brings that count from two back to one.
  front = nullptr;
  EXPECT_TRUE(defaults->HasOneRef());
}

}  // namespace
}  // namespace updater
