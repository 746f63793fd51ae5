/*
 * Keeps two function pointers in process-wide atomic slots, so one thread may store while another
 * loads. Both start null and a getter returns what was stored last, so its caller must test for
 * null before calling.
 */
#include "brisel/updater/app/maker_service_hooks.h"

#include <atomic>

namespace updater {
namespace {

std::atomic<FeatureFlagPuller> g_feature_flag_puller{nullptr};
std::atomic<NetworkFetcherCreateCallbackMaker>
    g_network_fetcher_create_callback_maker{nullptr};

}  // namespace

FeatureFlagPuller GetFeatureFlagPuller() {
  return g_feature_flag_puller.load();
}

void SetFeatureFlagPuller(FeatureFlagPuller puller) {
  g_feature_flag_puller.store(puller);
}

NetworkFetcherCreateCallbackMaker GetNetworkFetcherCreateCallbackMaker() {
  return g_network_fetcher_create_callback_maker.load();
}

void SetNetworkFetcherCreateCallbackMaker(
    NetworkFetcherCreateCallbackMaker maker) {
  g_network_fetcher_create_callback_maker.store(maker);
}

}  // namespace updater
