// The updater's two preference files, both "prefs.json": the global
// preferences of a scope (its install directory; which version is active),
// opened only under the scope's global-preferences lock, and the local
// preferences of one version (its versioned directory; whether it has
// qualified). Both also carry the update client's preferences, the persisted
// data, the maker's and the feature-flag preferences.
#ifndef BRISEL_UPDATER_CONFIGURATION_UPDATER_PREFS_H_
#define BRISEL_UPDATER_CONFIGURATION_UPDATER_PREFS_H_

#include <functional>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/updater_prefs.h"
#include "brisel/updater/updater_scope.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace updater {

class LocalPrefs : public virtual UpdaterPrefs {
 public:
  virtual bool GetQualified() const = 0;
  virtual void SetQualified(bool value) = 0;
};

class GlobalPrefs : public virtual UpdaterPrefs {
 public:
  virtual std::string GetActiveVersion() const = 0;
  virtual void SetActiveVersion(const std::string& value) = 0;
  virtual bool GetSwapping() const = 0;
  virtual void SetSwapping(bool value) = 0;
  virtual bool GetMigratedLegacyUpdaters() const = 0;
  // There is no way back.
  virtual void SetMigratedLegacyUpdaters() = 0;
  // Counts this start and answers the count, which stops at 25.
  virtual int CountServerStarts() = 0;
};

// Whether the user running this process cannot work in `scope`.
using IncompatibleUserTest = std::function<bool(UpdaterScope)>;

inline constexpr base::TimeDelta kGlobalPrefsLockWait = base::Seconds(120);

// Null when the user cannot use the scope, the lock is not acquired within
// `lock_wait`, or the file cannot be opened in what is left of the wait.
base::SharedRef<GlobalPrefs> CreateGlobalPrefs(UpdaterScope scope);
base::SharedRef<GlobalPrefs> CreateGlobalPrefsInternal(
    UpdaterScope scope,
    const IncompatibleUserTest& incompatible,
    base::TimeDelta lock_wait = kGlobalPrefsLockWait);

base::SharedRef<LocalPrefs> CreateLocalPrefs(UpdaterScope scope);

// Opens "prefs.json" in `directory`, trying again every 10 ms while the
// store fails to load and `wait` has not passed; at least one attempt.
std::unique_ptr<prefs::PrefService> CreateUpdaterPrefService(
    const base::FilePath& directory,
    base::SharedRef<prefs::PrefRegistry> registry,
    base::TimeDelta wait);

// Returns only when the pending changes are on disk. Never on the store's
// own file sequence.
void PrefsCommitPendingWrites(prefs::PrefService* pref_service);

// The maker's "zel_" preferences.
void RegisterMakerPrefs(prefs::PrefRegistry* registry);

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_UPDATER_PREFS_H_
