// Assembles a preference service from its stores: the user store (layer 4)
// and optional further layers, and the callback that hears the user store's
// read error.
#ifndef COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_
#define COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "components/prefs/mutable_pref_store.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_value_store.h"

namespace prefs {

class PrefRegistry;
class PrefStore;

class PrefServiceFactory {
 public:
  PrefServiceFactory();
  PrefServiceFactory(const PrefServiceFactory&) = delete;
  PrefServiceFactory& operator=(const PrefServiceFactory&) = delete;
  ~PrefServiceFactory();

  void set_user_prefs(base::SharedRef<MutablePrefStore> store);
  // Layers 0 to 3 mask the user store; layer 5 masks only the defaults.
  void set_layer_store(int index, base::SharedRef<PrefStore> store);
  // Runs with the user store's read error once it is loaded; does nothing
  // unless replaced.
  void set_read_error_callback(PrefService::ReadErrorCallback callback);

  // Reads the user store (blocking). The user store must be set.
  std::unique_ptr<PrefService> Create(base::SharedRef<PrefRegistry> registry);

 private:
  PrefValueStore::OptionalLayers layers_;
  base::SharedRef<MutablePrefStore> user_prefs_;
  PrefService::ReadErrorCallback read_error_callback_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_
