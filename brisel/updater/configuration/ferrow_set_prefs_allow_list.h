// The preference paths that the maker's FerrowSetPrefs call of the update
// service may write, and the walk over a preference dictionary that checks
// each leaf against them.
#ifndef BRISEL_UPDATER_CONFIGURATION_FERROW_SET_PREFS_ALLOW_LIST_H_
#define BRISEL_UPDATER_CONFIGURATION_FERROW_SET_PREFS_ALLOW_LIST_H_

#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/values.h"

namespace updater {

// Built once and kept for the process.
const std::vector<std::string>& FerrowSetPrefsAllowList();
const std::vector<std::string>& FerrowSetPrefsUpdatePolicyList();

// Runs `callback` with the dotted path and the value of every leaf (every
// value that is not a dictionary) of `dict`, depth first in key order;
// `prefix`, when given, begins every path.
using PrefLeafCallback =
    base::RepeatingCallback<void(const std::string& path,
                                 const base::Value& value)>;
void WalkPrefDictionary(const base::Value::Dict& dict,
                        const std::optional<std::string>& prefix,
                        const PrefLeafCallback& callback);

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_FERROW_SET_PREFS_ALLOW_LIST_H_
