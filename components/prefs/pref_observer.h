// What a preference service tells the code that watches its preferences.
#ifndef COMPONENTS_PREFS_PREF_OBSERVER_H_
#define COMPONENTS_PREFS_PREF_OBSERVER_H_

#include <string_view>

namespace prefs {

class PrefService;

// Not owned by the service.
class PrefObserver {
 public:
  virtual void OnPrefChanged(PrefService* service, std::string_view path) = 0;
  virtual void OnServiceDestroyed(PrefService* service) {}

 protected:
  virtual ~PrefObserver() = default;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_OBSERVER_H_
