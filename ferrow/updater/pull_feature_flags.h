// One pull of the updater's feature flags from the flag service: a POST to
// "/msdk/evalx/contexts/" followed by the base64url JSON context that
// identifies the user, the device and the organization, with the channel's
// mobile key; the reply's flag values go into the preferences, with the
// bookkeeping of successes and failures. Runs on the main sequence of the
// server process, as the first of its periodic tasks.
#ifndef FERROW_UPDATER_PULL_FEATURE_FLAGS_H_
#define FERROW_UPDATER_PULL_FEATURE_FLAGS_H_

#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/policy/policy_service.h"

namespace prefs {
class PrefService;
}  // namespace prefs

namespace ferrow {

// Runs `callback` exactly once: true when no pull was due or the reply was
// a JSON dictionary, false on every failure.
void PullFeatureFlags(base::SharedRef<updater::Configurator> configurator,
                      base::OnceCallback<void(bool)> callback);

// Puts PullFeatureFlags into the update service's slot, so that its
// periodic tasks pull the flags first.
void InstallFeatureFlagPuller();

// The effective target channel of the updater's own application, or
// nothing when no policy source sets one.
std::optional<std::string> GetUpdaterTargetChannel(
    base::SharedRef<updater::PolicyService> policy_service);

// The handling of the service's reply (`http_status` -1 when none came):
// stores, keeps or resets each flag; true when the reply was a JSON
// dictionary.
bool HandleFeatureFlagsResponse(prefs::PrefService* prefs,
                                const std::optional<std::string>& body,
                                int net_error,
                                int http_status);

}  // namespace ferrow

#endif  // FERROW_UPDATER_PULL_FEATURE_FLAGS_H_
