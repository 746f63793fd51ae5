/*
 * An update fetches its value from the service on the first access and keeps the pointer, so
 * repeated accesses work on the same object. The destructor announces the path if that fetch
 * succeeded. If it failed, a crash dump is made with the state of the service and the preference,
 * and the caller gets a local value instead of null.
 */
#include "components/prefs/scoped_user_pref_update.h"

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"
#include "components/prefs/pref_service.h"

namespace prefs {

namespace {

// Allocated on the first call and kept for the life of the process, so nothing is allocated until
// a fallback is needed.
base::debug::CrashKeyString* StatusKey() {
  static base::debug::CrashKeyString* const key = base::debug::AllocateCrashKey(
      "ScopedUserPrefUpdate-PrevServiceStatus", base::debug::Size32);
  return key;
}

base::debug::CrashKeyString* FindPreferenceKey() {
  static base::debug::CrashKeyString* const key = base::debug::AllocateCrashKey(
      "ScopedUserPrefUpdate-FindPreference", base::debug::Size32);
  return key;
}

base::debug::CrashKeyString* TypeKey() {
  static base::debug::CrashKeyString* const key = base::debug::AllocateCrashKey(
      "ScopedUserPrefUpdate-Type", base::debug::Size32);
  return key;
}

}  // namespace

ScopedUserPrefUpdateBase::ScopedUserPrefUpdateBase(PrefService* service,
                                                   std::string_view path)
    : service_(service), path_(path) {
  CHECK(service_);
  CHECK(!path_.empty());
}

ScopedUserPrefUpdateBase::~ScopedUserPrefUpdateBase() {
  // A fallback, or an update never used, changed nothing in the store.
  if (value_) {
    // Access alone counts as a change: a caller that only read through the update is announced
    // too.
    service_->NotifyUserPrefChanged(path_);
  }
}

// At most one of the two members is ever set. Once the fallback exists the service is not asked
// again, so one update dumps at most once.
base::Value* ScopedUserPrefUpdateBase::GetValueOfType(base::Value::Type type) {
  if (value_) {
    return value_;
  }
  if (fallback_) {
    return &*fallback_;
  }
  value_ = service_->GetMutableUserPref(path_, type);
  if (value_) {
    return value_;
  }

  const PrefService::Preference* preference = service_->FindPreference(path_);
  {
    // The keys hold their values only inside this block, so the dump has to be made before it
    // closes. An unregistered path gives "No" and type -1.
    base::debug::ScopedCrashKey status(
        StatusKey(), base::NumberToString(static_cast<int>(
                         service_->GetInitializationStatus())));
    base::debug::ScopedCrashKey found(FindPreferenceKey(),
                                      preference ? "Yes" : "No");
    base::debug::ScopedCrashKey registered_type(
        TypeKey(),
        base::NumberToString(
            preference ? static_cast<int>(preference->GetType()) : -1));
    base::debug::DumpWithoutCrashing(FROM_HERE, base::Days(1));
  }
  // The type must match the request, because Get() calls GetDict() on the result.
  fallback_.emplace(type == base::Value::Type::kDictionary
                        ? base::Value(base::Value::Dict())
                        : base::Value(base::Value::List()));
  return &*fallback_;
}

ScopedDictPrefUpdate::ScopedDictPrefUpdate(PrefService* service,
                                           std::string_view path)
    : ScopedUserPrefUpdateBase(service, path) {}

base::Value::Dict& ScopedDictPrefUpdate::Get() {
  return GetValueOfType(base::Value::Type::kDictionary)->GetDict();
}

}  // namespace prefs
