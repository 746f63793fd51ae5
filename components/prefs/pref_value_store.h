// Merges seven layers of preference stores into one effective value per
// path: the first layer, from 0 down to 6, that holds a value of the wanted
// type wins. Layer 4 is the user's persistent store and layer 6 the
// registered defaults; the others are optional. It forwards every change of
// every layer, and the end of loading of all of them, to the notifier.
#ifndef COMPONENTS_PREFS_PREF_VALUE_STORE_H_
#define COMPONENTS_PREFS_PREF_VALUE_STORE_H_

#include <array>
#include <string_view>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "components/prefs/pref_store.h"

namespace prefs {

class PrefNotifierImpl;

class PrefValueStore {
 public:
  static constexpr int kUserLayer = 4;
  static constexpr int kDefaultLayer = 6;
  static constexpr int kLayerCount = 7;

  // The stores of layers 0 to 5, each of which may be empty.
  using OptionalLayers = std::array<base::SharedRef<PrefStore>, kDefaultLayer>;

  // Announces loading at once when every present store is already loaded.
  PrefValueStore(OptionalLayers layers,
                 base::SharedRef<PrefStore> default_store,
                 PrefNotifierImpl* notifier);
  PrefValueStore(const PrefValueStore&) = delete;
  PrefValueStore& operator=(const PrefValueStore&) = delete;
  ~PrefValueStore();

  // The first value of `type` at `path`; a value of another type is logged
  // and passed over. False, and `result` null, when no layer has one.
  bool GetTypedValue(std::string_view path,
                     base::Value::Type type,
                     const base::Value** result) const;
  // No layer above the defaults holds the path, and the defaults do.
  bool HasOnlyDefault(std::string_view path) const;

  // Puts `store` (may be empty) into the layer, in place of its store.
  void ReplaceLayer(int index, base::SharedRef<PrefStore> store);
  // Announces success once no present store is still loading.
  void CheckAllLoaded();

  PrefStore* GetLayerStore(int index) const;

 private:
  // One layer's store; it observes that store for the value store.
  class LayerSlot : public PrefStore::Observer {
   public:
    LayerSlot() = default;
    LayerSlot(const LayerSlot&) = delete;
    LayerSlot& operator=(const LayerSlot&) = delete;
    ~LayerSlot() override;

    void Initialize(PrefValueStore* owner,
                    int index,
                    base::SharedRef<PrefStore> store);
    PrefStore* store() const { return store_.get(); }

    void OnValueChanged(std::string_view path) override;
    void OnStoreLoaded(bool succeeded) override;

   private:
    int index_ = -1;
    base::SharedRef<PrefStore> store_;
    PrefValueStore* owner_ = nullptr;
  };

  void OnLayerLoaded(int index, bool succeeded);
  void OnLayerValueChanged(std::string_view path);

  // Released first at destruction; then the slots, from layer 6 down.
  std::array<LayerSlot, kLayerCount> slots_;
  PrefNotifierImpl* notifier_;
  bool loading_failed_ = false;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_VALUE_STORE_H_
