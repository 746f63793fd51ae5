// The read side every preference store offers: values by path, whether the
// store has finished loading, and observers that hear of changes and of the
// end of loading. Stores are shared by reference on one sequence.
#ifndef COMPONENTS_PREFS_PREF_STORE_H_
#define COMPONENTS_PREFS_PREF_STORE_H_

#include <string_view>

#include "base/memory/ref_counted.h"
#include "base/values.h"

namespace prefs {

class PrefStore : public base::RefCounted<PrefStore> {
 public:
  // Not owned by the store.
  class Observer {
   public:
    virtual void OnValueChanged(std::string_view path) = 0;
    virtual void OnStoreLoaded(bool succeeded) = 0;

   protected:
    virtual ~Observer() = default;
  };

  PrefStore() = default;
  PrefStore(const PrefStore&) = delete;
  PrefStore& operator=(const PrefStore&) = delete;

  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;
  virtual bool HasObservers() const = 0;
  virtual bool IsInitialized() const = 0;
  // True when `path` holds a value; `result` then points to it, owned by the
  // store. `result` may be null.
  virtual bool GetValue(std::string_view path,
                        const base::Value** result) const = 0;
  virtual base::Value::Dict CopyAllValues() const = 0;

 protected:
  friend class base::RefCounted<PrefStore>;
  virtual ~PrefStore() = default;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_STORE_H_
