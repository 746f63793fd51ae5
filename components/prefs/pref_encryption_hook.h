// The process-wide predicate that marks preference files as sealed. Null
// unless an embedding program installs one; the updater installs none, so
// its preference files are plain JSON text.
#ifndef COMPONENTS_PREFS_PREF_ENCRYPTION_HOOK_H_
#define COMPONENTS_PREFS_PREF_ENCRYPTION_HOOK_H_

#include "base/files/file_path.h"

namespace prefs {

class PrefEncryptionHook {
 public:
  virtual ~PrefEncryptionHook() = default;
  // Whether the preference file at `path` is sealed. Called on the store's
  // file sequence as well as on its owning one.
  virtual bool IsEncryptedPrefFile(const base::FilePath& path) const = 0;
};

// The installed hook, or null. The hook (not owned) must outlive every
// preference store; installing null removes it.
const PrefEncryptionHook* GetPrefEncryptionHook();
void SetPrefEncryptionHook(const PrefEncryptionHook* hook);

// Whether the installed hook marks `path`; false without a hook.
bool IsEncryptedPrefFile(const base::FilePath& path);

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_ENCRYPTION_HOOK_H_
