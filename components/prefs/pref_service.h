// Typed preferences over layered stores: reads take the first value of the
// registered type from the layers, writes go to the user store and are
// checked against the registration. Everything runs on the sequence that
// built the service.
//
//   auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
//   registry->RegisterIntegerPref("count", 0);
//   prefs::PrefServiceFactory factory;
//   factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
//       dir.Append(L"prefs.json"), file_task_runner));
//   std::unique_ptr<prefs::PrefService> service = factory.Create(registry);
//   service->SetInteger("count", service->GetInteger("count") + 1);
#ifndef COMPONENTS_PREFS_PREF_SERVICE_H_
#define COMPONENTS_PREFS_PREF_SERVICE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/prefs/mutable_pref_store.h"
#include "components/prefs/pref_registry.h"

namespace prefs {

class PrefNotifierImpl;
class PrefObserver;
class PrefStore;
class PrefValueStore;

class PrefService {
 public:
  // Where loading of the user store stands.
  enum class StoreLoadStatus : int {
    kWaiting = 0,
    kLoaded = 1,
    kCreatedNew = 2,
    kFailed = 3,
  };

  using ReadErrorCallback = base::RepeatingCallback<void(StoreReadError)>;

  // The service's record of one registered preference.
  class Preference {
   public:
    Preference(const PrefService* service,
               std::string path,
               base::Value::Type type,
               uint32_t registration_flags);
    Preference(const Preference&) = delete;
    Preference& operator=(const Preference&) = delete;

    const std::string& name() const { return path_; }
    // The type of the default when the record was made.
    base::Value::Type GetType() const { return type_; }
    uint32_t registration_flags() const { return registration_flags_; }
    // No layer above the defaults holds a value.
    bool IsDefaultOnly() const;

   private:
    const std::string path_;
    const base::Value::Type type_;
    const uint32_t registration_flags_;
    const PrefService* const service_;
  };

  // Reads the user store (blocking) unless it is loaded already, then runs
  // `read_error_callback`, which must not be empty, with its read error.
  PrefService(std::unique_ptr<PrefNotifierImpl> notifier,
              std::unique_ptr<PrefValueStore> value_store,
              base::SharedRef<MutablePrefStore> user_prefs,
              base::SharedRef<PrefRegistry> registry,
              ReadErrorCallback read_error_callback);
  PrefService(const PrefService&) = delete;
  PrefService& operator=(const PrefService&) = delete;
  // Observers hear OnServiceDestroyed; the user store writes what is
  // pending when its last reference goes.
  virtual ~PrefService();

  // Null for a path that is not registered.
  const Preference* FindPreference(std::string_view path) const;

  // Reading a path that is not registered is a programming error.
  bool GetBoolean(std::string_view path) const;
  int GetInteger(std::string_view path) const;
  double GetDouble(std::string_view path) const;
  const std::string& GetString(std::string_view path) const;
  const base::Value::Dict& GetDict(std::string_view path) const;
  const base::Value::List& GetList(std::string_view path) const;
  const base::Value& GetEffectiveValue(std::string_view path) const;
  // The null time for a stored text that is not a number.
  base::Time GetTime(std::string_view path) const;
  // 0 for a stored text that is not a number.
  int64_t GetInt64(std::string_view path) const;
  // The user store's own value, or null.
  const base::Value* GetUserPrefValue(std::string_view path) const;
  bool HasNonDefaultValue(std::string_view path) const;
  StoreLoadStatus GetInitializationStatus() const;

  // A write to a path that is not registered, or of a value of another type
  // than the registered one, is reported and dropped.
  void SetBoolean(std::string_view path, bool value);
  void SetInteger(std::string_view path, int value);
  void SetString(std::string_view path, std::string_view value);
  void SetDict(std::string_view path, base::Value::Dict value);
  void SetValue(std::string_view path, const base::Value& value);
  void SetTime(std::string_view path, base::Time value);
  void SetInt64(std::string_view path, int64_t value);
  void SetUserPrefValue(std::string_view path, base::Value value);
  // The effective value falls back to the next layer, normally the default.
  void ClearPref(std::string_view path);
  // The user store's dictionary or list at `path`, made from the default
  // when missing; null when it cannot be made. Changes made through it are
  // announced with NotifyUserPrefChanged.
  base::Value* GetMutableUserPref(std::string_view path,
                                  base::Value::Type type);
  void NotifyUserPrefChanged(std::string_view path);

  void CommitPendingWrite(base::OnceClosure reply = base::OnceClosure(),
                          base::OnceClosure done = base::OnceClosure());
  void FlushLossyWrites();

  virtual void ReplaceLayer3Store(base::SharedRef<PrefStore> store);
  virtual void AddPrefObserver(std::string_view path, PrefObserver* observer);
  virtual void RemovePrefObserver(std::string_view path,
                                  PrefObserver* observer);
  void AddAllPrefsObserver(PrefObserver* observer);
  void RemoveAllPrefsObserver(PrefObserver* observer);

  // Write flags for the user store, from the registration.
  uint32_t GetWriteFlags(const Preference* preference) const;

  PrefRegistry* registry() const { return pref_registry_.get(); }
  MutablePrefStore* user_pref_store() const { return user_pref_store_.get(); }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  void LoadUserStore();
  const base::Value& GetTypedPrefValue(std::string_view path) const;
  void CheckIsTimePref(std::string_view path) const;

  std::unique_ptr<PrefNotifierImpl> pref_notifier_;
  std::unique_ptr<PrefValueStore> pref_value_store_;
  base::SharedRef<MutablePrefStore> user_pref_store_;
  ReadErrorCallback read_error_callback_;
  base::SharedRef<PrefRegistry> pref_registry_;
  // Made on first lookup, never removed.
  mutable std::unordered_map<std::string,
                             std::unique_ptr<Preference>,
                             StringHash,
                             std::equal_to<>>
      preferences_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_SERVICE_H_
