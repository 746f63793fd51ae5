// The registry values of an application that older installers and the
// application itself read: its ClientState key (and the ClientStateMedium
// key of the system scope) under Software\Brackenfold\Update\ in the
// scope's root, 32-bit view.
#ifndef BRISEL_UPDATER_CONFIGURATION_APP_REGISTRY_MIRROR_H_
#define BRISEL_UPDATER_CONFIGURATION_APP_REGISTRY_MIRROR_H_

#include <windows.h>

#include <optional>
#include <string>

#include "brisel/updater/updater_scope.h"

namespace updater::mirror {

HKEY RootForScope(UpdaterScope scope);
// Backslashes of the id become underscores; nothing else changes.
std::wstring ClientStateKey(const std::string& app_id);
std::wstring ClientStateMediumKey(const std::string& app_id);
std::wstring CohortKey(const std::string& app_id);

// A failed write is logged and otherwise ignored by the callers.
bool WriteString(UpdaterScope scope,
                 const std::wstring& key,
                 const wchar_t* name,
                 const std::string& value);
// Nothing when the key or value cannot be read.
std::optional<std::string> ReadString(UpdaterScope scope,
                                      const std::wstring& key,
                                      const wchar_t* name);
// "eulaaccepted" = 0 under the updater's key while an agreement is
// required; deleted once accepted.
bool SetEulaAccepted(UpdaterScope scope, bool accepted);
// Deletes the key with its subkeys; true when it is gone.
bool DeleteKeyTree(UpdaterScope scope, const std::wstring& key);

}  // namespace updater::mirror

#endif  // BRISEL_UPDATER_CONFIGURATION_APP_REGISTRY_MIRROR_H_
