/*
 * Lower-cases the application id, finds it in a fixed table that pairs ids with flag keys, and
 * checks the value read through GetStringFeatureFlag against the two known tracks.
 */
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

namespace ferrow {
namespace {

constexpr char kStableTrack[] = "stable";

struct RolloutApp {
  const char* app_id;
  const char* flag;
};

constexpr RolloutApp kRolloutApps[] = {
    {"{dfef2477-4f0e-454b-bc0d-03ce61074e4c}", kRolloutTrackFlag1},
    {"{8f14c175-58ba-4ec1-a678-c50ebec2f6ee}", kRolloutTrackFlag2},
    {"{14d1d7f6-c0c8-4c12-bbbc-02a3261150a4}", kRolloutTrackFlag3},
    {"{c797701e-036c-423a-87f0-6a19451a0848}", kRolloutTrackFlag4},
};

}  // namespace

std::optional<std::string> GetGradualRolloutTrack(
    const prefs::PrefService* prefs,
    const std::string& app_id) {
  const std::string id = base::ToLowerAscii(app_id);
  // A braced GUID has 36 characters plus two braces, 38 in all; the bare form is turned away here.
  if (id.size() != 38) {
    return std::nullopt;
  }
  for (const RolloutApp& app : kRolloutApps) {
    // The table's ids must stay lower case, since `id` already is.
    if (id != app.app_id) {
      continue;
    }
    const std::string track = GetStringFeatureFlag(prefs, app.flag);
    // Letter case counts: "Canary" is reported and becomes "stable".
    if (track == "stable" || track == "canary") {
      FERROW_VLOG(2) << "Gradual rollout track for " << id << ": " << track;
      return track;
    }
    FERROW_LOG(WARNING) << "Unexpected gradual rollout track \"" << track
                        << "\" for " << id << ", using " << kStableTrack;
    return kStableTrack;
  }
  return std::nullopt;
}

}  // namespace ferrow
