/*
 * Each slot registers itself as an observer of the store it holds and passes what it hears to its
 * owner, which turns it into calls on the notifier. Lookups ask the slots in order on every call
 * and cache nothing, so a replaced store counts from the next lookup on. A failed load is
 * remembered for good and silences later loading news, while value changes are still forwarded.
 */
#include "components/prefs/pref_value_store.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "components/prefs/pref_notifier_impl.h"

namespace prefs {

PrefValueStore::LayerSlot::~LayerSlot() {
  if (store_) {
    store_->RemoveObserver(this);
  }
}

void PrefValueStore::LayerSlot::Initialize(PrefValueStore* owner,
                                           int index,
                                           base::SharedRef<PrefStore> store) {
  // The old store is left before its reference is overwritten, since that may free it. Passing the
  // same store again ends with one registration, not two.
  if (store_) {
    store_->RemoveObserver(this);
  }
  owner_ = owner;
  index_ = index;
  store_ = std::move(store);
  if (store_) {
    store_->AddObserver(this);
  }
}

void PrefValueStore::LayerSlot::OnValueChanged(std::string_view path) {
  owner_->OnLayerValueChanged(path);
}

void PrefValueStore::LayerSlot::OnStoreLoaded(bool succeeded) {
  owner_->OnLayerLoaded(index_, succeeded);
}

PrefValueStore::PrefValueStore(OptionalLayers layers,
                               base::SharedRef<PrefStore> default_store,
                               PrefNotifierImpl* notifier)
    : notifier_(notifier) {
  CHECK(notifier_);
  for (int index = 0; index < kDefaultLayer; ++index) {
    ReplaceLayer(index, std::move(layers[index]));
  }
  ReplaceLayer(kDefaultLayer, std::move(default_store));
  // A store that loaded before it was attached was not heard, so the state is asked for here. The
  // notifier can thus be called before the constructor returns.
  CheckAllLoaded();
}

PrefValueStore::~PrefValueStore() {
  notifier_ = nullptr;
}

bool PrefValueStore::GetTypedValue(std::string_view path,
                                   base::Value::Type type,
                                   const base::Value** result) const {
  for (int index = 0; index < kLayerCount; ++index) {
    const PrefStore* store = slots_[index].store();
    const base::Value* value = nullptr;
    if (!store || !store->GetValue(path, &value)) {
      continue;
    }
    if (value->type() == type) {
      *result = value;
      return true;
    }
    LOG(WARNING) << "Expected type for " << path << " is " << type
                 << " but got " << value->type() << " in store " << index;
  }
  *result = nullptr;
  return false;
}

bool PrefValueStore::HasOnlyDefault(std::string_view path) const {
  for (int index = 0; index < kDefaultLayer; ++index) {
    const PrefStore* store = slots_[index].store();
    // Only presence is asked, whatever the type: a string in layer 4 gives false here even when an
    // integer lookup passes it over.
    if (store && store->GetValue(path, nullptr)) {
      return false;
    }
  }
  const PrefStore* defaults = slots_[kDefaultLayer].store();
  return defaults && defaults->GetValue(path, nullptr);
}

// The swap itself announces neither a change nor the end of loading.
void PrefValueStore::ReplaceLayer(int index, base::SharedRef<PrefStore> store) {
  CHECK(index >= 0 && index < kLayerCount);
  slots_[index].Initialize(this, index, std::move(store));
}

PrefStore* PrefValueStore::GetLayerStore(int index) const {
  CHECK(index >= 0 && index < kLayerCount);
  return slots_[index].store();
}

void PrefValueStore::CheckAllLoaded() {
  if (loading_failed_) {
    return;
  }
  for (const LayerSlot& slot : slots_) {
    if (slot.store() && !slot.store()->IsInitialized()) {
      return;
    }
  }
  notifier_->NotifyStoresLoaded(true);
}

void PrefValueStore::OnLayerLoaded(int index, bool succeeded) {
  if (loading_failed_) {
    return;
  }
  if (succeeded) {
    CheckAllLoaded();
    return;
  }
  // Set before the notifier is told, so a call back into CheckAllLoaded() from there announces
  // nothing.
  loading_failed_ = true;
  notifier_->NotifyStoresLoaded(false);
}

void PrefValueStore::OnLayerValueChanged(std::string_view path) {
  // Every change is told, even one a higher layer masks.
  notifier_->NotifyPrefChanged(path);
}

}  // namespace prefs
