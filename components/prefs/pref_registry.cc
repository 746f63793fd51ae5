/*
 * Turns each typed registration into a base::Value and records it by path: the default in a shared
 * store, the type and any flags in maps. The typed methods all end in RegisterPreference, so
 * registering a path again has the same effect whichever of them is used. The type of the default
 * decides what type the preference service accepts for the path, which is string for 64-bit
 * integers and times.
 */
#include "components/prefs/pref_registry.h"

#include <utility>

#include "base/strings/string_number_conversions.h"

namespace prefs {

PrefRegistry::PrefRegistry()
    : defaults_(base::MakeSharedRef<DefaultValueStore>()) {}

PrefRegistry::~PrefRegistry() = default;

void PrefRegistry::RegisterBooleanPref(std::string_view path,
                                       bool default_value,
                                       uint32_t flags) {
  RegisterPreference(path, base::Value(default_value), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterIntegerPref(std::string_view path,
                                       int default_value,
                                       uint32_t flags) {
  RegisterPreference(path, base::Value(default_value), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterDoublePref(std::string_view path,
                                      double default_value,
                                      uint32_t flags) {
  RegisterPreference(path, base::Value(default_value), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterStringPref(std::string_view path,
                                      std::string_view default_value,
                                      uint32_t flags) {
  RegisterPreference(path, base::Value(default_value), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterListPref(std::string_view path,
                                    base::Value::List default_value,
                                    uint32_t flags) {
  RegisterPreference(path, base::Value(std::move(default_value)), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterDictionaryPref(std::string_view path,
                                          uint32_t flags) {
  RegisterDictionaryPref(path, base::Value::Dict(), flags);
}

void PrefRegistry::RegisterDictionaryPref(std::string_view path,
                                          base::Value::Dict default_value,
                                          uint32_t flags) {
  RegisterPreference(path, base::Value(std::move(default_value)), flags,
                     RegisteredPrefType::kPlain);
}

void PrefRegistry::RegisterTimePref(std::string_view path,
                                    base::Time default_value,
                                    uint32_t flags) {
  // Text is used because a base::Value integer is only an int. A default one second after the
  // start of 1601 is kept as the string "1000000".
  RegisterPreference(
      path,
      base::Value(base::NumberToString(
          default_value.ToDeltaSinceWindowsEpoch().InMicroseconds())),
      flags, RegisteredPrefType::kTime);
}

void PrefRegistry::RegisterInt64Pref(std::string_view path,
                                     int64_t default_value,
                                     uint32_t flags) {
  // For example 5000000000, too large for a 32-bit int, is kept as the string "5000000000". The
  // default is then of type string, and values written later must be strings too.
  RegisterPreference(path, base::Value(base::NumberToString(default_value)),
                     flags, RegisteredPrefType::kInt64);
}

void PrefRegistry::RegisterPreference(std::string_view path,
                                      base::Value default_value,
                                      uint32_t flags,
                                      RegisteredPrefType type) {
  defaults_->SetDefault(path, std::move(default_value));
  // Non-zero flags replace those recorded earlier as a whole; they are not merged with them.
  if (flags != kNoRegistrationFlags) {
    registration_flags_.insert_or_assign(std::string(path), flags);
  }
  registered_types_.insert_or_assign(std::string(path), type);
  // Called last, so an override can already look up the default and the type. It gets the flags of
  // this call alone: after a registration with kRegisterLossy, a second one with 0 passes 0 here
  // while GetRegistrationFlags still returns 256.
  OnPrefRegistered(path, flags);
}

uint32_t PrefRegistry::GetRegistrationFlags(std::string_view path) const {
  auto it = registration_flags_.find(path);
  return it == registration_flags_.end() ? kNoRegistrationFlags : it->second;
}

std::optional<PrefRegistry::RegisteredPrefType>
PrefRegistry::GetRegisteredPrefType(std::string_view path) const {
  auto it = registered_types_.find(path);
  if (it == registered_types_.end()) {
    // Lets a caller tell an unregistered path from a plain one, which GetRegistrationFlags cannot
    // do as it returns 0 for both.
    return std::nullopt;
  }
  return it->second;
}

base::SharedRef<DefaultValueStore> PrefRegistry::GetDefaults() const {
  // Hands out the live store, not a copy, so a preference registered later also shows up for a
  // holder that fetched the store earlier.
  return defaults_;
}

}  // namespace prefs
