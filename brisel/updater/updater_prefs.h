// The holder of one of the updater's preference files: what the code below
// the configuration layer (the maker's policy source) needs of the updater
// preferences. The preference files themselves are made by
// brisel/updater/configuration/updater_prefs.h.
#ifndef BRISEL_UPDATER_UPDATER_PREFS_H_
#define BRISEL_UPDATER_UPDATER_PREFS_H_

#include "base/memory/ref_counted.h"

namespace prefs {
class PrefService;
}  // namespace prefs

namespace updater {

class UpdaterPrefs : public base::ThreadSafeRefCounted<UpdaterPrefs> {
 public:
  // Owned by this object.
  virtual prefs::PrefService* GetPrefService() const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdaterPrefs>;
  virtual ~UpdaterPrefs() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_PREFS_H_
