// The registered preferences: each path's default value, registration
// flags and stored representation. A preference must be registered before
// it is read or written.
#ifndef COMPONENTS_PREFS_PREF_REGISTRY_H_
#define COMPONENTS_PREFS_PREF_REGISTRY_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/prefs/default_value_store.h"

namespace prefs {

class PrefRegistry : public base::RefCounted<PrefRegistry> {
 public:
  // How a preference is held in its stores.
  enum class RegisteredPrefType : int {
    kPlain = 0,
    // A 64-bit integer, as a string holding its signed decimal form.
    kInt64 = 1,
    // A time, as a string holding its microseconds since 1601-01-01 UTC.
    kTime = 2,
  };

  // A lossy preference's changes wait for a flush or commit.
  static constexpr uint32_t kNoRegistrationFlags = 0;
  static constexpr uint32_t kRegisterLossy = 1u << 8;

  PrefRegistry();
  PrefRegistry(const PrefRegistry&) = delete;
  PrefRegistry& operator=(const PrefRegistry&) = delete;

  void RegisterBooleanPref(std::string_view path,
                           bool default_value,
                           uint32_t flags = kNoRegistrationFlags);
  void RegisterIntegerPref(std::string_view path,
                           int default_value,
                           uint32_t flags = kNoRegistrationFlags);
  void RegisterDoublePref(std::string_view path,
                          double default_value,
                          uint32_t flags = kNoRegistrationFlags);
  void RegisterStringPref(std::string_view path,
                          std::string_view default_value,
                          uint32_t flags = kNoRegistrationFlags);
  void RegisterListPref(std::string_view path,
                        base::Value::List default_value,
                        uint32_t flags = kNoRegistrationFlags);
  // With an empty dictionary as the default.
  void RegisterDictionaryPref(std::string_view path,
                              uint32_t flags = kNoRegistrationFlags);
  void RegisterDictionaryPref(std::string_view path,
                              base::Value::Dict default_value,
                              uint32_t flags = kNoRegistrationFlags);
  void RegisterTimePref(std::string_view path,
                        base::Time default_value,
                        uint32_t flags = kNoRegistrationFlags);
  void RegisterInt64Pref(std::string_view path,
                         int64_t default_value,
                         uint32_t flags = kNoRegistrationFlags);

  // A later registration replaces the default and the type; zero flags
  // keep flags recorded earlier.
  void RegisterPreference(std::string_view path,
                          base::Value default_value,
                          uint32_t flags,
                          RegisteredPrefType type);

  // 0 for a path registered without flags or not at all.
  uint32_t GetRegistrationFlags(std::string_view path) const;
  std::optional<RegisteredPrefType> GetRegisteredPrefType(
      std::string_view path) const;
  base::SharedRef<DefaultValueStore> GetDefaults() const;

 protected:
  friend class base::RefCounted<PrefRegistry>;
  virtual ~PrefRegistry();

  virtual void OnPrefRegistered(std::string_view path, uint32_t flags) {}

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  template <typename T>
  using PathMap =
      std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

  base::SharedRef<DefaultValueStore> defaults_;
  // Only non-zero flags are kept.
  PathMap<uint32_t> registration_flags_;
  PathMap<RegisteredPrefType> registered_types_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_REGISTRY_H_
