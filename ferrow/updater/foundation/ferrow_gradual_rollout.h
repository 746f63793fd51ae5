// The gradual rollout of four applications: each is on the track "stable"
// or "canary" that an updater feature flag names, and the update request
// tells the server the track as the installer attribute
// "_zel_gradual_rollout_hint".
#ifndef FERROW_UPDATER_FOUNDATION_FERROW_GRADUAL_ROLLOUT_H_
#define FERROW_UPDATER_FOUNDATION_FERROW_GRADUAL_ROLLOUT_H_

#include <optional>
#include <string>

namespace prefs {
class PrefService;
}  // namespace prefs

namespace ferrow {

inline constexpr char kGradualRolloutHintAttribute[] =
    "_zel_gradual_rollout_hint";

// The track of `app_id` (any letter case); nothing for an application
// outside the rollout. A flag value other than "stable" or "canary" is
// logged and read as "stable".
std::optional<std::string> GetGradualRolloutTrack(
    const prefs::PrefService* prefs,
    const std::string& app_id);

}  // namespace ferrow

#endif  // FERROW_UPDATER_FOUNDATION_FERROW_GRADUAL_ROLLOUT_H_
