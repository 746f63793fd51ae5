/*
 * Builds the registry paths under which an application's state is kept, and reads, writes and
 * deletes values there. The path helpers only join strings; callers hand the result, together with
 * a scope, to the functions that touch the registry, which pick the root key from the scope. Every
 * access asks for the 32-bit view, so 32-bit and 64-bit processes meet the same keys. No state is
 * held between calls.
 */
#include "brisel/updater/configuration/app_registry_mirror.h"

#include <algorithm>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"

namespace updater::mirror {
namespace {

constexpr wchar_t kUpdateKey[] = L"Software\\Brackenfold\\Update\\";

std::wstring KeyName(const std::string& app_id) {
  std::wstring name = base::ConvertUTF8ToWide(app_id);
  // A backslash separates registry keys, so an id such as "a\b" would otherwise name a nested key;
  // it becomes "a_b", one level deep.
  std::replace(name.begin(), name.end(), L'\\', L'_');
  return name;
}

}  // namespace

HKEY RootForScope(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE
                                        : HKEY_CURRENT_USER;
}

std::wstring ClientStateKey(const std::string& app_id) {
  return std::wstring(kUpdateKey) + L"ClientState\\" + KeyName(app_id);
}

std::wstring ClientStateMediumKey(const std::string& app_id) {
  return std::wstring(kUpdateKey) + L"ClientStateMedium\\" + KeyName(app_id);
}

std::wstring CohortKey(const std::string& app_id) {
  // As a subkey of ClientState, the cohort goes too when DeleteKeyTree is given the ClientState
  // key.
  return ClientStateKey(app_id) + L"\\cohort";
}

bool WriteString(UpdaterScope scope,
                 const std::wstring& key,
                 const wchar_t* name,
                 const std::string& value) {
  base::win::RegistryKey registry_key;
  LONG result = registry_key.Create(RootForScope(scope), key.c_str(),
                                    KEY_WRITE | KEY_WOW64_32KEY);
  if (result == ERROR_SUCCESS) {
    result = registry_key.WriteValueString(name, base::ConvertUTF8ToWide(value));
  }
  if (result != ERROR_SUCCESS) {
    // A null name addresses the key's unnamed default value; the view needs a real string in its
    // place.
    VLOG(1) << "Failed to write registry value " << std::wstring_view(name ? name : L"(default)")
            << " under " << key << ": " << result;
    return false;
  }
  return true;
}

std::optional<std::string> ReadString(UpdaterScope scope,
                                      const std::wstring& key,
                                      const wchar_t* name) {
  base::win::RegistryKey registry_key;
  if (registry_key.Open(RootForScope(scope), key.c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value;
  if (registry_key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return base::ConvertWideToUTF8(value);
}

bool SetEulaAccepted(UpdaterScope scope, bool accepted) {
  base::win::RegistryKey registry_key;
  if (accepted) {
    if (registry_key.Open(RootForScope(scope), kUpdateKey,
                          KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_32KEY) !=
        ERROR_SUCCESS) {
      return true;
    }
    // A missing value already means accepted, so repeating the call succeeds; DeleteValue runs
    // only when there is something to delete.
    return !registry_key.HasValue(L"eulaaccepted") ||
           registry_key.DeleteValue(L"eulaaccepted") == ERROR_SUCCESS;
  }
  return registry_key.Create(RootForScope(scope), kUpdateKey,
                             KEY_WRITE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
         registry_key.WriteValueDW(L"eulaaccepted", 0) == ERROR_SUCCESS;
}

bool DeleteKeyTree(UpdaterScope scope, const std::wstring& key) {
  const LONG result =
      base::win::DeleteKeyTree(RootForScope(scope), key.c_str(),
                               KEY_WOW64_32KEY);
  // An absent key counts as deleted, so the call can be repeated.
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace updater::mirror
