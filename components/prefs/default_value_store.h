// The registered default of every preference, keyed by its whole path. It is
// always loaded and never announces a change: a default is set before any
// reader may ask for it.
#ifndef COMPONENTS_PREFS_DEFAULT_VALUE_STORE_H_
#define COMPONENTS_PREFS_DEFAULT_VALUE_STORE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/observer_list.h"
#include "base/values.h"
#include "components/prefs/pref_store.h"

namespace prefs {

class DefaultValueStore : public PrefStore {
 public:
  DefaultValueStore();

  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  bool HasObservers() const override;
  bool IsInitialized() const override;
  // The whole path is one key: dotted segments are not walked.
  bool GetValue(std::string_view path,
                const base::Value** result) const override;
  // Each default set at its path read as dotted.
  base::Value::Dict CopyAllValues() const override;

  // Replaces an earlier default; tells nobody.
  void SetDefault(std::string_view path, base::Value value);

 private:
  ~DefaultValueStore() override;

  std::map<std::string, base::Value, std::less<>> defaults_;
  base::ObserverList<Observer> observers_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_DEFAULT_VALUE_STORE_H_
