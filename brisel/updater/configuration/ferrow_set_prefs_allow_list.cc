/*
 * Builds two fixed lists of dotted preference paths, and flattens nested dictionaries into paths
 * of the same dotted form. Each list is put together on first use from policy keys and app ids,
 * then shared by later callers. The walker does not consult the lists; its callback sees each
 * leaf.
 */
#include "brisel/updater/configuration/ferrow_set_prefs_allow_list.h"

#include "brisel/updater/app_ids.h"

namespace updater {
namespace {

constexpr const char* kBrowserAppIds[] = {
    "{c797701e-036c-423a-87f0-6a19451a0848}",
    "{14d1d7f6-c0c8-4c12-bbbc-02a3261150a4}",
    "{8f14c175-58ba-4ec1-a678-c50ebec2f6ee}",
    "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}",
    "{00000000-0000-0000-0000-000000000000}",
};

// The id follows the key with no separator, as in
// "zel_policies.zeldelay{c797701e-036c-423a-87f0-6a19451a0848}".
void AppendForEach(std::vector<std::string>& paths, const std::string& key) {
  for (const char* app_id : kBrowserAppIds) {
    paths.push_back(key + app_id);
  }
}

}  // namespace

const std::vector<std::string>& FerrowSetPrefsAllowList() {
  // Initialized once, even with concurrent first calls, and never freed, so the returned reference
  // stays valid until the process ends.
  static const std::vector<std::string>* const list = [] {
    auto* paths = new std::vector<std::string>;
    AppendForEach(*paths, "zel_policies.targetversionprefix");
    paths->push_back(std::string("zel_policies.targetchannel") + kUpdaterAppId);
    paths->push_back(std::string("zel_policies.targetchannel") +
                     kQualificationAppId);
    AppendForEach(*paths, "zel_policies.targetchannel");
    AppendForEach(*paths, "zel_policies.rollbacktotargetversion");
    AppendForEach(*paths, "zel_policies.zeldelay");
    paths->push_back("zel_identifiers.email");
    paths->push_back("zel_identifiers.tenant_id");
    paths->push_back("zel_identifiers.user_id");
    return paths;
  }();
  return *list;
}

const std::vector<std::string>& FerrowSetPrefsUpdatePolicyList() {
  static const std::vector<std::string>* const list = [] {
    auto* paths = new std::vector<std::string>{"zel_policies.updatedefault"};
    paths->push_back(std::string("zel_policies.update") + kUpdaterAppId);
    AppendForEach(*paths, "zel_policies.update");
    return paths;
  }();
  return *list;
}

// Depth first: {"a": {"b": 1}} reports "a.b" with 1. Lists count as leaves, and an empty
// dictionary reports nothing.
void WalkPrefDictionary(const base::Value::Dict& dict,
                        const std::optional<std::string>& prefix,
                        const PrefLeafCallback& callback) {
  for (const auto& [key, value] : dict) {
    const std::string path = prefix ? *prefix + "." + key : key;
    if (value.is_dict()) {
      WalkPrefDictionary(value.GetDict(), path, callback);
    } else {
      callback.Run(path, value);
    }
  }
}

}  // namespace updater
