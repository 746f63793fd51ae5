// Registry deletions that setup, registration and uninstall call directly,
// and the read of a value that a registry work item keeps for its undo.
#ifndef BRISEL_INSTALLER_UTIL_REGISTRY_UTIL_H_
#define BRISEL_INSTALLER_UTIL_REGISTRY_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"

namespace installer {

// Deletes `key_path` with all its subkeys; a missing key is success.
bool DeleteRegistryKey(HKEY root,
                       const std::wstring& key_path,
                       REGSAM wow64_access);

// Deletes one value; a missing key or value is success.
bool DeleteRegistryValue(HKEY root,
                         const std::wstring& key_path,
                         REGSAM wow64_access,
                         const std::wstring& value_name);

// Reads the type and data of `value_name` of `key`, whose size may change
// between the size query and the read: a grown value is read again with its
// new size. Returns the Windows error code; `type` and `data` are written
// only on success.
LONG ReadRegistryValueForUndo(HKEY key,
                              const std::wstring& value_name,
                              DWORD* type,
                              std::vector<uint8_t>* data);

// Runs `hook` between the size query and the read of
// ReadRegistryValueForUndo, so tests can change the value in between; a
// null hook removes it.
void SetRegistryValueReadHookForTesting(base::RepeatingCallback<void()> hook);

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_REGISTRY_UTIL_H_
