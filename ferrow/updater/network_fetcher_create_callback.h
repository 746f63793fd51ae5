// The maker hook object's way to make network fetchers like the update
// service's: with the policy proxy settings and the remote event logger of
// the service's configurator, taken once when the callback is made.
#ifndef FERROW_UPDATER_NETWORK_FETCHER_CREATE_CALLBACK_H_
#define FERROW_UPDATER_NETWORK_FETCHER_CREATE_CALLBACK_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/net/network.h"

namespace ferrow {

// A new fetcher on each run (none when the session cannot be opened); the
// factory behind them is made on the first run and shared. Run on one
// sequence. Empty without a configurator.
using NetworkFetcherCreateCallback =
    base::RepeatingCallback<std::unique_ptr<updater::NetworkFetcher>()>;
NetworkFetcherCreateCallback MakeNetworkFetcherCreateCallback(
    base::SharedRef<updater::Configurator> configurator);

// Puts MakeNetworkFetcherCreateCallback into the update service's slot, so
// that each served service hands the hook object such a callback.
void InstallNetworkFetcherCreateCallbackMaker();

}  // namespace ferrow

#endif  // FERROW_UPDATER_NETWORK_FETCHER_CREATE_CALLBACK_H_
