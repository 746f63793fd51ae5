/*
 * Answers reads from layered stores and sends writes to the user store, with the registry's
 * defaults fixing which paths exist and what type each has. A read takes the type of the default
 * and asks the value store for a value of that type. A write finds the preference, checks the type
 * and passes the value on with flags derived from its registration; telling the observers is left
 * to the store and the notifier. The constructor loads the user store before it returns, and the
 * destructor tells the observers that the service ends.
 */
#include "components/prefs/pref_service.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/notreached.h"
#include "base/strings/string_number_conversions.h"
#include "components/prefs/default_value_store.h"
#include "components/prefs/pref_notifier_impl.h"
#include "components/prefs/pref_value_store.h"

namespace prefs {

namespace {

// Stored 64-bit integers and times are decimal text; anything else reads
// as 0.
int64_t ParseInt64(const base::Value& value) {
  int64_t result = 0;
  // On failure the literal 0 is returned instead of result, so text such as "12abc" gives 0
  // whatever the conversion left behind.
  if (!value.is_string() || !base::StringToInt64(value.GetString(), &result)) {
    return 0;
  }
  return result;
}

}  // namespace

PrefService::Preference::Preference(const PrefService* service,
                                    std::string path,
                                    base::Value::Type type,
                                    uint32_t registration_flags)
    : path_(std::move(path)),
      type_(type),
      registration_flags_(registration_flags),
      service_(service) {}

// Asked of the layers at each call, so the answer follows later changes, unlike the type and
// flags, which are fixed when the object is made.
bool PrefService::Preference::IsDefaultOnly() const {
  return service_->pref_value_store_->HasOnlyDefault(path_);
}

PrefService::PrefService(std::unique_ptr<PrefNotifierImpl> notifier,
                         std::unique_ptr<PrefValueStore> value_store,
                         base::SharedRef<MutablePrefStore> user_prefs,
                         base::SharedRef<PrefRegistry> registry,
                         ReadErrorCallback read_error_callback)
    : pref_notifier_(std::move(notifier)),
      pref_value_store_(std::move(value_store)),
      user_pref_store_(std::move(user_prefs)),
      read_error_callback_(std::move(read_error_callback)),
      pref_registry_(std::move(registry)) {
  // The members are checked, as the parameters have been moved from.
  CHECK(pref_notifier_);
  CHECK(pref_value_store_);
  CHECK(user_pref_store_);
  CHECK(pref_registry_);
  // Must come before the load: a notifier without a service drops the changes announced to it.
  pref_notifier_->SetPrefService(this);
  LoadUserStore();
}

PrefService::~PrefService() {
  // Runs while the members still exist, so an observer can still read preferences through the
  // pointer it is given.
  pref_notifier_->NotifyServiceDestroyed();
}

void PrefService::LoadUserStore() {
  // A store that was loaded earlier is not read again, but its outcome is still reported below.
  if (!user_pref_store_->IsInitialized()) {
    const StoreReadError error = user_pref_store_->ReadPrefs();
    CHECK_NE(error, StoreReadError::kReadPending);
  }
  // A store whose directory is missing stays unloaded, and nobody is told.
  if (user_pref_store_->IsInitialized()) {
    CHECK(!read_error_callback_.is_null());
    // Runs on success as well, with kNone, so the callback has to tell the outcomes apart itself.
    read_error_callback_.Run(user_pref_store_->GetReadError());
  }
}

PrefService::StoreLoadStatus PrefService::GetInitializationStatus() const {
  if (!user_pref_store_->IsInitialized()) {
    return StoreLoadStatus::kWaiting;
  }
  switch (user_pref_store_->GetReadError()) {
    case StoreReadError::kNone:
      return StoreLoadStatus::kLoaded;
    // A missing file is not a failure but a fresh start; a parse error, for example, falls through
    // to kFailed.
    case StoreReadError::kFileMissing:
      return StoreLoadStatus::kCreatedNew;
    default:
      return StoreLoadStatus::kFailed;
  }
}

const PrefService::Preference* PrefService::FindPreference(
    std::string_view path) const {
  // A Preference is made at the first lookup and then reused, with the type and flags registered
  // by that time. Registering the path again later does not update it, so registration belongs
  // before first use.
  auto it = preferences_.find(path);
  if (it != preferences_.end()) {
    return it->second.get();
  }
  const base::Value* default_value = nullptr;
  // The default store decides whether a path is registered, since each registration puts a default
  // there.
  if (!pref_registry_->GetDefaults()->GetValue(path, &default_value)) {
    return nullptr;
  }
  auto preference = std::make_unique<Preference>(
      this, std::string(path), default_value->type(),
      pref_registry_->GetRegistrationFlags(path));
  // The object is held by pointer, so this address stays valid when the map grows.
  const Preference* result = preference.get();
  preferences_.emplace(std::string(path), std::move(preference));
  return result;
}

const base::Value& PrefService::GetTypedPrefValue(std::string_view path) const {
  // The default supplies the wanted type, and fetching by that type is what lets the getters below
  // unwrap the result without handling a mistyped stored value. The reference returned is to a
  // value held in a store, not to a copy.
  const base::Value* default_value = nullptr;
  pref_registry_->GetDefaults()->GetValue(path, &default_value);
  CHECK_NE(default_value, nullptr)
      << "Trying to read an unregistered pref: " << path;
  const base::Value* value = nullptr;
  // The default itself has the wanted type, so something is always found.
  CHECK(pref_value_store_->GetTypedValue(path, default_value->type(), &value));
  return *value;
}

bool PrefService::GetBoolean(std::string_view path) const {
  // Unwrapping a base::Value as the wrong type ends the process, so this and the getters below
  // must match the type the path was registered with.
  return GetTypedPrefValue(path).GetBool();
}

int PrefService::GetInteger(std::string_view path) const {
  return GetTypedPrefValue(path).GetInt();
}

double PrefService::GetDouble(std::string_view path) const {
  return GetTypedPrefValue(path).GetDouble();
}

const std::string& PrefService::GetString(std::string_view path) const {
  return GetTypedPrefValue(path).GetString();
}

const base::Value::Dict& PrefService::GetDict(std::string_view path) const {
  return GetTypedPrefValue(path).GetDict();
}

const base::Value::List& PrefService::GetList(std::string_view path) const {
  return GetTypedPrefValue(path).GetList();
}

const base::Value& PrefService::GetEffectiveValue(std::string_view path) const {
  return GetTypedPrefValue(path);
}

void PrefService::CheckIsTimePref(std::string_view path) const {
  // A path with no registered type passes, because value_or turns it into kTime. It is left to the
  // access that follows: a read ends the process, a write is reported and dropped. A path
  // registered as kInt64 or kPlain fails here, even if its text would parse as a number.
  CHECK_EQ(pref_registry_->GetRegisteredPrefType(path).value_or(
               PrefRegistry::RegisteredPrefType::kTime),
           PrefRegistry::RegisteredPrefType::kTime)
      << path;
}

base::Time PrefService::GetTime(std::string_view path) const {
  CheckIsTimePref(path);
  // The stored "1000000" gives one second after the start of 1601 UTC, and text that does not
  // parse gives that start itself.
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(ParseInt64(GetTypedPrefValue(path))));
}

int64_t PrefService::GetInt64(std::string_view path) const {
  return ParseInt64(GetTypedPrefValue(path));
}

const base::Value* PrefService::GetUserPrefValue(std::string_view path) const {
  const Preference* preference = FindPreference(path);
  CHECK_NE(preference, nullptr)
      << "Trying to get an unregistered pref: " << path;
  base::Value* value = nullptr;
  // Only the user store is asked, so a value from another layer or the default is not returned;
  // null means there is no usable user value.
  if (!user_pref_store_->GetMutableValue(path, &value)) {
    return nullptr;
  }
  // This read bypasses the lookup by type, so the type has to be compared here. A mismatch is
  // reported and then treated as no value.
  if (value->type() != preference->GetType()) {
    DUMP_WILL_BE_NOTREACHED()
        << "Pref value type doesn't match registered type.";
    return nullptr;
  }
  return value;
}

bool PrefService::HasNonDefaultValue(std::string_view path) const {
  const Preference* preference = FindPreference(path);
  // An unregistered path gives false here, where the getters would end the process.
  return preference && !preference->IsDefaultOnly();
}

uint32_t PrefService::GetWriteFlags(const Preference* preference) const {
  if (!preference) {
    return kNoWriteFlags;
  }
  // Registration flags and write flags are numbered separately, 256 for lossy in the one and 2 in
  // the other, so they must be translated and not passed through.
  return (preference->registration_flags() & PrefRegistry::kRegisterLossy)
             ? kWriteLossy
             : kNoWriteFlags;
}

void PrefService::SetBoolean(std::string_view path, bool value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetInteger(std::string_view path, int value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetString(std::string_view path, std::string_view value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetDict(std::string_view path, base::Value::Dict value) {
  SetUserPrefValue(path, base::Value(std::move(value)));
}

void PrefService::SetValue(std::string_view path, const base::Value& value) {
  // Cloned because the store takes the value over while the caller keeps its own.
  SetUserPrefValue(path, value.Clone());
}

void PrefService::SetTime(std::string_view path, base::Time value) {
  CheckIsTimePref(path);
  // The same text form that RegisterTimePref gives the default, so GetTime reads both alike.
  SetUserPrefValue(path,
                   base::Value(base::NumberToString(
                       value.ToDeltaSinceWindowsEpoch().InMicroseconds())));
}

void PrefService::SetInt64(std::string_view path, int64_t value) {
  // Has to be a string: the default is one, and an integer value would be turned away by the type
  // check in SetUserPrefValue.
  SetUserPrefValue(path, base::Value(base::NumberToString(value)));
}

void PrefService::SetUserPrefValue(std::string_view path, base::Value value) {
  const Preference* preference = FindPreference(path);
  if (!preference) {
    // This macro can report and carry on, so the return after it is what keeps the value out of
    // the store.
    DUMP_WILL_BE_NOTREACHED()
        << "Trying to write an unregistered pref: " << path;
    return;
  }
  if (value.type() != preference->GetType()) {
    // No conversion between types: a mistyped value never reaches the file.
    DUMP_WILL_BE_NOTREACHED()
        << "Trying to set pref " << path << " of type " << preference->GetType()
        << " to value of type " << value.type();
    return;
  }
  user_pref_store_->SetPrefValue(path, std::move(value),
                                 GetWriteFlags(preference));
}

void PrefService::ClearPref(std::string_view path) {
  const Preference* preference = FindPreference(path);
  CHECK_NE(preference, nullptr)
      << "Trying to clear an unregistered pref: " << path;
  // Removes only the user's value; later reads fall back to what the other layers or the default
  // hold.
  user_pref_store_->RemoveValue(path, GetWriteFlags(preference));
}

// Returns a pointer into the user store for editing in place, trying three things in turn: the
// value already there, a copy of the default put in its place, and that copy again once a blocking
// parent is removed. The store cannot see edits made through the pointer, so the caller must
// report them with NotifyUserPrefChanged.
base::Value* PrefService::GetMutableUserPref(std::string_view path,
                                             base::Value::Type type) {
  CHECK_EQ(type == base::Value::Type::kDictionary ||
               type == base::Value::Type::kList,
           true);
  const Preference* preference = FindPreference(path);
  if (!preference) {
    DUMP_WILL_BE_NOTREACHED() << "Trying to get an unregistered pref: " << path;
    return nullptr;
  }
  CHECK_EQ(preference->GetType(), type);

  const uint32_t flags = GetWriteFlags(preference);
  base::Value* value = nullptr;
  // A stored value of another type is not handed out; the copy of the default below takes its
  // place.
  if (user_pref_store_->GetMutableValue(path, &value) &&
      value->type() == type) {
    return value;
  }

  const base::Value* default_value = nullptr;
  CHECK(pref_registry_->GetDefaults()->GetValue(path, &default_value));
  // Made quietly: nothing changed that an observer could see.
  user_pref_store_->SetValueQuietly(path, default_value->Clone(), flags);
  // Cleared because the first lookup may have left a pointer to a mistyped value that has been
  // replaced since.
  value = nullptr;
  if (user_pref_store_->GetMutableValue(path, &value)) {
    return value;
  }

  // A segment above the path holds something other than a dictionary.
  base::debug::DumpWithoutCrashing(FROM_HERE, base::Days(1));
  // Goes through the parents from the top: for a.b.c it tries a, then a.b. The full path is not
  // tried, as no dot follows it.
  for (size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    const std::string_view prefix = path.substr(0, dot);
    base::Value* prefix_value = nullptr;
    // A parent that is absent or already a dictionary does not block the path, so the search goes
    // one level deeper.
    if (!user_pref_store_->GetMutableValue(prefix, &prefix_value) ||
        prefix_value->is_dict()) {
      continue;
    }
    // Not done quietly, since a value that observers could see disappears. Without the lossy flag
    // the removal schedules a write, even when the preference itself is lossy.
    user_pref_store_->RemoveValue(prefix, kNoWriteFlags);
    // If a.b held 5, nothing could be stored at a.b.c; with a.b gone the default can be placed
    // there.
    user_pref_store_->SetValueQuietly(path, default_value->Clone(), flags);
    value = nullptr;
    user_pref_store_->GetMutableValue(path, &value);
    // One removal is enough, because nothing can lie below a value that is not a dictionary.
    break;
  }
  // Still null if the value could not be placed, so callers have to check the result.
  return value;
}

void PrefService::NotifyUserPrefChanged(std::string_view path) {
  // An unregistered path gives a null preference here, which GetWriteFlags takes as having no
  // flags.
  user_pref_store_->ReportValueChanged(path,
                                       GetWriteFlags(FindPreference(path)));
}

void PrefService::CommitPendingWrite(base::OnceClosure reply,
                                     base::OnceClosure done) {
  user_pref_store_->CommitPendingWrite(std::move(reply), std::move(done));
}

void PrefService::FlushLossyWrites() {
  user_pref_store_->FlushLossyWrites();
}

void PrefService::ReplaceLayer3Store(base::SharedRef<PrefStore> store) {
  // The user store and the registry's defaults, which the service also holds directly, are not
  // touched by this.
  pref_value_store_->ReplaceLayer(3, std::move(store));
}

void PrefService::AddPrefObserver(std::string_view path,
                                  PrefObserver* observer) {
  // Registration is not checked here: an observer of an unregistered path is kept but hears of no
  // change unless the path is registered.
  pref_notifier_->AddPrefObserver(path, observer);
}

void PrefService::RemovePrefObserver(std::string_view path,
                                     PrefObserver* observer) {
  pref_notifier_->RemovePrefObserver(path, observer);
}

void PrefService::AddAllPrefsObserver(PrefObserver* observer) {
  pref_notifier_->AddAllPrefsObserver(observer);
}

void PrefService::RemoveAllPrefsObserver(PrefObserver* observer) {
  // Needed before the service goes, even for an observer that waits for OnServiceDestroyed: one
  // still on this list when the notifier is destroyed is logged as an error.
  pref_notifier_->RemoveAllPrefsObserver(observer);
}

}  // namespace prefs
