/*
 * Gathers the stores and the read-error callback, then builds a notifier, a layered value store
 * that reports to it, and a service that takes over both. The user store has to be set before
 * Create, which checks for it; the callback defaults to one that does nothing.
 */
#include "components/prefs/pref_service_factory.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "components/prefs/pref_notifier_impl.h"
#include "components/prefs/pref_registry.h"

namespace prefs {

PrefServiceFactory::PrefServiceFactory()
    : read_error_callback_(base::BindRepeating([](StoreReadError) {})) {}

PrefServiceFactory::~PrefServiceFactory() = default;

void PrefServiceFactory::set_user_prefs(
    base::SharedRef<MutablePrefStore> store) {
  // Kept twice, as the store the service writes to and as a read layer, so the copy has to come
  // before the move.
  user_prefs_ = store;
  layers_[PrefValueStore::kUserLayer] = std::move(store);
}

void PrefServiceFactory::set_layer_store(int index,
                                         base::SharedRef<PrefStore> store) {
  // The user layer is refused because filling it alone would make reads and writes use different
  // stores.
  CHECK(index >= 0 && index < PrefValueStore::kDefaultLayer &&
        index != PrefValueStore::kUserLayer);
  layers_[index] = std::move(store);
}

void PrefServiceFactory::set_read_error_callback(
    PrefService::ReadErrorCallback callback) {
  read_error_callback_ = std::move(callback);
}

std::unique_ptr<PrefService> PrefServiceFactory::Create(
    base::SharedRef<PrefRegistry> registry) {
  CHECK(user_prefs_);
  CHECK(registry);
  auto notifier = std::make_unique<PrefNotifierImpl>();
  // The bare notifier pointer stays valid below, since moving the unique_ptr does not move the
  // object.
  auto value_store = std::make_unique<PrefValueStore>(
      layers_, registry->GetDefaults(), notifier.get());
  return std::make_unique<PrefService>(
      std::move(notifier), std::move(value_store), user_prefs_,
      std::move(registry), read_error_callback_);
}

}  // namespace prefs
