// In-place access to a dictionary preference in the user store for the
// length of a scope; the change is announced, and its write scheduled, when
// the scope ends.
//
//   {
//     prefs::ScopedDictPrefUpdate update(service, "apps");
//     update->Set("id", 1);
//   }
#ifndef COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_
#define COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/values.h"

namespace prefs {

class PrefService;

class ScopedUserPrefUpdateBase {
 public:
  ScopedUserPrefUpdateBase(const ScopedUserPrefUpdateBase&) = delete;
  ScopedUserPrefUpdateBase& operator=(const ScopedUserPrefUpdateBase&) = delete;

 protected:
  // The service must outlive the update.
  ScopedUserPrefUpdateBase(PrefService* service, std::string_view path);
  ~ScopedUserPrefUpdateBase();

  // The user store's value, made on first use. When it cannot be made, an
  // empty value of `type` whose changes are dropped with the update.
  base::Value* GetValueOfType(base::Value::Type type);

 private:
  PrefService* const service_;
  const std::string path_;
  base::Value* value_ = nullptr;
  std::optional<base::Value> fallback_;
};

class ScopedDictPrefUpdate : public ScopedUserPrefUpdateBase {
 public:
  ScopedDictPrefUpdate(PrefService* service, std::string_view path);

  base::Value::Dict& Get();
  base::Value::Dict* operator->() { return &Get(); }
  base::Value::Dict& operator*() { return Get(); }
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_
