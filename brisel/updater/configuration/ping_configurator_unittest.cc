/*
 * Checks both halves of the ping configurator: the methods that must answer, with their values,
 * and a sample of those that must end the process. The configurators are built over the default
 * external constants, and the results are compared with a second set of constants made by the
 * test. No ping is sent.
 */
#include "brisel/updater/configuration/ping_configurator.h"

#include "base/test/check_death.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"
#include "url/url.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(PingConfiguratorTest, AnswersWhatAPingNeeds) {
  base::SharedRef<update_client::Configurator> configurator =
      CreatePingConfigurator();
  const std::vector<url::Url> pings = configurator->PingUrl();
  const std::vector<url::Url> updates = CreateExternalConstants()->UpdateUrls();
  // Without this check two empty lists would pass the comparison, as the loop would not run.
  ASSERT_FALSE(pings.empty());
  // Stops the test on a difference in size, since the loop uses the index of one list on the
  // other.
  ASSERT_EQ(pings.size(), updates.size());
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].UrlSpec(), updates[i].UrlSpec());
  }
  EXPECT_EQ(configurator->GetProdId(), "QuorviaUpdater");
  // Written out as text, so this line has to change together with kUpdaterVersion.
  EXPECT_EQ(configurator->GetBrowserVersion().GetString(), "152.4.0.30");
  EXPECT_EQ(configurator->GetOSLongName(), "Windows");
  EXPECT_EQ(configurator->GetChannel(), "");
  EXPECT_EQ(configurator->GetLang(), "");
  EXPECT_TRUE(configurator->ExtraRequestParams().empty());
  EXPECT_EQ(configurator->GetDownloadPreference(), "");
  EXPECT_FALSE(configurator->IsCupOptional());
  EXPECT_EQ(configurator->IsMachineExternallyManaged(),
            CreateExternalConstants()->IsMachineManaged());
  EXPECT_TRUE(configurator->GetPersistedData());
  EXPECT_TRUE(configurator->GetProtocolHandlerFactory());
  base::SharedRef<NetworkFetcherFactory> factory =
      configurator->GetNetworkFetcherFactory();
  EXPECT_TRUE(factory);
  // The second call must return the factory of the first and not a new one.
  EXPECT_EQ(factory, configurator->GetNetworkFetcherFactory());
}

TEST(PingConfiguratorTest, EverythingElseIsAProgrammingError) {
  base::SharedRef<update_client::Configurator> configurator =
      CreatePingConfigurator();
  // A death test runs its statement in a child process, so the configurator here is still usable
  // for the next check.
  EXPECT_CHECK_DEATH(configurator->InitialDelay());
  EXPECT_CHECK_DEATH(configurator->GetCrxCache());
  EXPECT_CHECK_DEATH(configurator->GetPrefService());
  EXPECT_CHECK_DEATH(configurator->GetPersistedData()->SetCohort("x", "1"));
  EXPECT_CHECK_DEATH(configurator->GetPersistedData()->GetProductVersion("x"));
}

// What the ping builder reads of an application answers "unknown", so a
// ping can be sent.
TEST(PingConfiguratorTest, PingReadsAnswerUnknown) {
  base::SharedRef<update_client::Configurator> configurator =
      CreatePingConfigurator();
  update_client::UpdateClientPersistedData* data =
      configurator->GetPersistedData();
  EXPECT_EQ(data->GetCohort("x"), "");
  EXPECT_EQ(data->GetCohortHint("x"), "");
  EXPECT_EQ(data->GetCohortName("x"), "");
  // The constant for an unknown date is local to the implementation file, so its value is repeated
  // here.
  EXPECT_EQ(data->GetInstallDate("x"), -2);
  EXPECT_EQ(data->GetInstallId("x"), "");
}

}  // namespace
}  // namespace updater
