// Two of the maker's functions that the update service calls: the pull of
// the updater's feature flags (its first periodic task) and the maker of
// the network-fetcher callback handed to the hook object with each served
// service. Their code is the maker's (ferrow/updater) and sits above the
// update service: the program's main function hands them down through
// these slots.
#ifndef BRISEL_UPDATER_APP_MAKER_SERVICE_HOOKS_H_
#define BRISEL_UPDATER_APP_MAKER_SERVICE_HOOKS_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/updater_helper.h"

namespace updater {

class Configurator;

// Runs its callback exactly once, with whether the pull succeeded (or was
// not due).
using FeatureFlagPuller = void (*)(base::SharedRef<Configurator> configurator,
                                   base::OnceCallback<void(bool)> callback);

// The puller in the slot, or null: without one the periodic task ends at
// once and no flag changes.
FeatureFlagPuller GetFeatureFlagPuller();
// Null empties the slot.
void SetFeatureFlagPuller(FeatureFlagPuller puller);

using NetworkFetcherCreateCallbackMaker = NetworkFetcherCreateCallback (*)(
    base::SharedRef<Configurator> configurator);

// The maker in the slot, or null: without one the hook object gets an
// empty callback.
NetworkFetcherCreateCallbackMaker GetNetworkFetcherCreateCallbackMaker();
// Null empties the slot.
void SetNetworkFetcherCreateCallbackMaker(
    NetworkFetcherCreateCallbackMaker maker);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_MAKER_SERVICE_HOOKS_H_
