// Carries preference changes, the end of loading and the end of the service
// to the observers of one preference service: all-preference observers
// first, then those of the changed path, each group in the order it was
// added.
#ifndef COMPONENTS_PREFS_PREF_NOTIFIER_IMPL_H_
#define COMPONENTS_PREFS_PREF_NOTIFIER_IMPL_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/functional/callback.h"
#include "base/observer_list.h"
#include "components/prefs/pref_observer.h"

namespace prefs {

class PrefService;

class PrefNotifierImpl {
 public:
  using LoadCallback = base::OnceCallback<void(bool succeeded)>;

  PrefNotifierImpl();
  PrefNotifierImpl(const PrefNotifierImpl&) = delete;
  PrefNotifierImpl& operator=(const PrefNotifierImpl&) = delete;
  virtual ~PrefNotifierImpl();

  virtual void NotifyPrefChanged(std::string_view path);
  virtual void NotifyStoresLoaded(bool succeeded);
  // Registered paths only; an unregistered one reaches nobody.
  virtual void FirePrefObservers(std::string_view path);

  // Set once, by the service that owns this notifier.
  void SetPrefService(PrefService* service);

  void AddPrefObserver(std::string_view path, PrefObserver* observer);
  void RemovePrefObserver(std::string_view path, PrefObserver* observer);
  void AddAllPrefsObserver(PrefObserver* observer);
  void RemoveAllPrefsObserver(PrefObserver* observer);
  // Runs once, with the outcome, at the next announcement of loading.
  void AddLoadCallback(LoadCallback callback);

  // Every observer, all-preference ones first, hears that the service ends.
  void NotifyServiceDestroyed();

 private:
  using PrefObserverList = base::ObserverList<PrefObserver>;
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  PrefService* pref_service_ = nullptr;
  // A path keeps its list once made, even when it becomes empty. Declared
  // before the all-preference list so that list is destroyed first.
  std::unordered_map<std::string,
                     std::unique_ptr<PrefObserverList>,
                     StringHash,
                     std::equal_to<>>
      pref_observers_;
  // Observers must be gone when the notifier goes; a forgotten one is
  // reported and the process goes on.
  base::ObserverList<PrefObserver, /*check_empty=*/true> all_prefs_observers_;
  std::vector<LoadCallback> load_callbacks_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_NOTIFIER_IMPL_H_
