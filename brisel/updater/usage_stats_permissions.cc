/*
 * Looks consent up in the registry anew for every question. An application's key is a prefix
 * chosen by scope plus its id, and a single value of 1 under one of the prefixes is enough. The
 * broad question lists the subkeys of those prefixes and stops at the first consenting application
 * that is not the updater's own; the narrow one takes the registered ids from its caller and asks
 * only the permission provider.
 */
#include "brisel/updater/usage_stats_permissions.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/util/app_registry.h"

namespace updater {

std::vector<std::wstring> GetUsageStatsKeyPrefixes(UpdaterScope scope) {
  if (scope == UpdaterScope::kSystem) {
    return {kClientStateKey, kClientStateMediumKey};
  }
  return {kClientStateKey};
}

bool AppAllowsUsageStats(HKEY root,
                         const std::vector<std::wstring>& key_prefixes,
                         const std::string& app_id) {
  const std::wstring wide_app_id = base::ConvertUTF8ToWide(app_id);
  for (const std::wstring& prefix : key_prefixes) {
    base::win::RegistryKey key;
    DWORD usage_stats = 0;
    // A missing key or a failed read is no consent, but the search goes on: 0 in ClientState does
    // not outweigh 1 in ClientStateMedium.
    if (key.Open(root, (prefix + wide_app_id).c_str(),
                 Wow6432Access(KEY_READ)) == ERROR_SUCCESS &&
        key.ReadValueDW(kRegValueUsageStats, &usage_stats) == ERROR_SUCCESS &&
        usage_stats == 1) {
      return true;
    }
  }
  return false;
}

bool AnyAppUsageStatsAllowed(UpdaterScope scope) {
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::vector<std::wstring> prefixes = GetUsageStatsKeyPrefixes(scope);
  // An application with keys under both prefixes is listed twice, which only repeats its check.
  std::vector<std::string> app_ids;
  for (const std::wstring& prefix : prefixes) {
    for (base::win::RegistryKeyIterator it(root, prefix.c_str(),
                                           KEY_WOW64_32KEY);
         it.Valid(); it.Advance()) {
      const std::wstring name = it.Name();
      std::string app_id;
      if (!base::ConvertUTF16ToUTF8(name.data(), name.size(), &app_id)) {
        VLOG(1) << "AppId " << name << " from registry is not UTF-8";
        continue;
      }
      app_ids.push_back(std::move(app_id));
    }
  }
  for (const std::string& app_id : app_ids) {
    if (IsUpdaterOrCompanionApp(app_id)) {
      continue;
    }
    if (AppAllowsUsageStats(root, prefixes, app_id)) {
      VLOG(2) << "usage stats enabled by app " << app_id;
      return true;
    }
  }
  VLOG(2) << "no app enables usage stats";
  return false;
}

bool IsRemoteEventLoggingAllowed(
    UpdaterScope scope,
    const std::vector<std::string>& registered_app_ids,
    const std::optional<std::string>& event_logging_permission_provider) {
  if (!event_logging_permission_provider) {
    VLOG(2) << "Event logging disabled by absence of permission provider";
    return false;
  }
  const std::string provider =
      base::ToLowerAscii(*event_logging_permission_provider);
  for (const std::string& app_id : registered_app_ids) {
    // Ids are compared in lower case on both sides, as registrations may spell them differently
    // from the provider. One foreign application is enough to refuse, whatever it consents to.
    if (!IsUpdaterOrHelperApp(app_id) &&
        base::ToLowerAscii(app_id) != provider) {
      VLOG(2) << "Event logging disabled by presence of other apps";
      return false;
    }
  }
  // The provider's original spelling will do here, since registry key names ignore case.
  const bool allowed =
      AppAllowsUsageStats(ScopeToRegistryRoot(scope),
                          GetUsageStatsKeyPrefixes(scope),
                          *event_logging_permission_provider);
  if (!allowed) {
    VLOG(2) << "Event logging disabled; app "
            << *event_logging_permission_provider
            << " does not enable usage stats";
  }
  return allowed;
}

void RunCallbackWithFalse(base::OnceCallback<void(bool)> callback) {
  // A null callback stops the process here, before it is run.
  CHECK(callback);
  std::move(callback).Run(false);
}

}  // namespace updater
