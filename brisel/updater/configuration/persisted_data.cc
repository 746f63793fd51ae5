/*
 * Keeps per-application registrations and a few updater-wide values in the preference service, and
 * copies some of them to the registry. The update client's values pass through
 * update_client_data_, while the updater's own strings and paths go through GetAppString and
 * SetAppString into the same "updateclientdata" dictionary. For brand, ap and language the
 * registry is also an input: their getters take a value found there and store it, so these reads
 * can write. RegisterPrefs has to run on the registry before an object is constructed, because the
 * constructor already reads preferences.
 */
#include "brisel/updater/configuration/persisted_data.h"

#include <string.h>

#include <utility>

#include "base/base64.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/util/app_registry.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"

namespace updater {
namespace {

// The names from here to kLastTargetVersionPrefixTime are keys of stored data. Changing one leaves
// the values saved under the old name unread.
constexpr char kPersistedDataPreference[] = "updateclientdata";
constexpr char kApps[] = "apps";

// Unlike the entries below kApps, these are preferences of their own at the top level, and they
// hold one value for the whole updater.
constexpr char kHadApps[] = "had_apps";
constexpr char kEulaRequired[] = "eula_required";
constexpr char kNextLoggingAttemptTime[] = "next_logging_attempt_time";
constexpr char kLastChecked[] = "last_checked";
constexpr char kLastStarted[] = "last_started";
constexpr char kLastOSVersion[] = "last_os_version";
constexpr char kRemoteLoggingCookie[] = "remote_logging_cookie";

// This pair lies in the application's own entry: the prefix last seen, and the time since when it
// has been the same. CheckTargetVersionPrefixExpiry writes the two together when the prefix
// changes, as the time means nothing for another prefix.
constexpr char kLastTargetVersionPrefixValue[] =
    "zel_last_target_version_prefix_value";
constexpr char kLastTargetVersionPrefixTime[] =
    "zel_last_target_version_prefix_time";
// Used when SetTargetVersionPrefixExpiryForTesting has set no other period.
constexpr base::TimeDelta kTargetVersionPrefixExpiry = base::Days(90);

// GetLang looks for this value under both the Clients and the ClientState key, but SetLang writes
// it under ClientState alone.
constexpr wchar_t kRegValueLang[] = L"lang";

// The registry mirrors are for older installers and the applications; a
// failed write is logged by the helper and otherwise ignored.
void MirrorString(UpdaterScope scope,
                  const std::wstring& key,
                  const wchar_t* name,
                  const std::string& value) {
  SetRegistryString(ScopeToRegistryRoot(scope), key, name,
                    base::ConvertUTF8ToWide(value));
}

// Nothing when the key or the value cannot be read.
std::optional<std::string> ReadRegistryValue(UpdaterScope scope,
                                             const std::wstring& key_path,
                                             const wchar_t* name) {
  // Both failures give the same answer, so a caller can't tell a missing key from a missing value.
  // A value that exists but is empty comes back as an empty string, which is why callers test for
  // that too.
  base::win::RegistryKey key;
  std::wstring value;
  if (key.Open(ScopeToRegistryRoot(scope), key_path.c_str(),
               Wow6432Access(KEY_QUERY_VALUE)) != ERROR_SUCCESS ||
      key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return base::ConvertWideToUTF8(value);
}

// Reads the same key and value that GetBrandCode and SetBrandCode write through MirrorString, so
// the brand can travel both ways.
std::optional<std::string> ReadMirroredBrand(UpdaterScope scope,
                                             const std::string& id) {
  return ReadRegistryValue(scope, GetAppClientStateKey(id), kRegValueBrandCode);
}

// Works on the 32-bit registry view, also in a 64-bit process. The outcome isn't reported, so
// RemoveApp's result speaks of the preferences alone.
void DeleteMirrorKey(UpdaterScope scope, const std::wstring& key) {
  base::win::DeleteKeyTree(ScopeToRegistryRoot(scope), key.c_str(),
                           KEY_WOW64_32KEY);
}

// Microseconds since the Windows epoch as decimal text, because base::Value has no 64-bit integer
// type. A time one second after the epoch becomes "1000000", which TextToTime turns back into the
// same time.
std::string TimeToText(base::Time time) {
  return base::NumberToString(time.ToDeltaSinceWindowsEpoch().InMicroseconds());
}

// Takes a pointer so that the result of FindString can be passed straight in: a missing entry and
// text that isn't a whole 64-bit number both give nothing.
std::optional<base::Time> TextToTime(const std::string* text) {
  int64_t microseconds = 0;
  if (!text || !base::StringToInt64(*text, &microseconds)) {
    return std::nullopt;
  }
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(microseconds));
}

// The running system's version record, as the OS reports it.
std::optional<OSVERSIONINFOEXW> QueryOSVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll.dll is loaded in every Windows process, so a handle lookup is enough. It takes no
  // reference, and there is nothing to free.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto rtl_get_version = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                     ::GetProcAddress(ntdll, "RtlGetVersion"))
                               : nullptr;
  if (!rtl_get_version) {
    return std::nullopt;
  }
  OSVERSIONINFOEXW info = {};
  // The size has to be set before the call: it tells RtlGetVersion that the buffer is the longer
  // EX record and not the plain one.
  info.dwOSVersionInfoSize = sizeof(info);
  // The function returns an NTSTATUS, where zero is success.
  if (rtl_get_version(&info) != 0) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

// The update client's data gets a callback that returns the same raw pointer this object holds, so
// both work on one preference service and both depend on it outliving them.
PersistedData::PersistedData(
    UpdaterScope scope,
    prefs::PrefService* pref_service,
    update_client::ActivityDataService* activity_data_service)
    : scope_(scope),
      pref_service_(pref_service),
      update_client_data_(update_client::CreateUpdateClientPersistedData(
          base::BindRepeating(
              [](prefs::PrefService* service) { return service; },
              pref_service),
          activity_data_service)) {
  CHECK(pref_service_);
  PersistedDataEvent record;
  // More than a read: GetBrandCode may store the registry's brand or write the stored one back, so
  // construction also brings the brands into step. GetAppIds returns a copy of the ids, so these
  // writes can't disturb the loop.
  for (const std::string& id : GetAppIds()) {
    record.AddRegisteredApp({id, GetProductVersion(id).GetString(),
                             GetCohort(id), GetBrandCode(id)});
  }
  record.SetEulaRequired(GetEulaRequired())
      .SetLastChecked(GetLastChecked())
      .SetLastStarted(GetLastStarted());
  record.WriteAsync();
}

// Private in the class, with the ref-counting base as a friend, so an object ends through Release
// and not through a plain delete.
PersistedData::~PersistedData() = default;

// static
void PersistedData::RegisterPrefs(prefs::PrefRegistry* registry) {
  // The defaults are what the getters return until a first write: false, the null time, an empty
  // string or an empty dictionary. The constructor already reads the EULA flag and the last
  // checked and last started times.
  registry->RegisterBooleanPref(kHadApps, false);
  registry->RegisterBooleanPref(kEulaRequired, false);
  registry->RegisterTimePref(kNextLoggingAttemptTime, base::Time());
  registry->RegisterTimePref(kLastChecked, base::Time());
  registry->RegisterTimePref(kLastStarted, base::Time());
  registry->RegisterStringPref(kLastOSVersion, "");
  registry->RegisterDictionaryPref(kRemoteLoggingCookie);
}

// From here to SetThrottleUpdatesUntil the overrides hand their arguments to update_client_data_.
// Three of them also write the registry: SetCohort, SetCohortName and SetProductVersion. A new
// setter whose value is read from the registry needs its own MirrorString call.
void PersistedData::SetLastUpdateCheckError(
    const update_client::CategorizedError& error) {
  update_client_data_->SetLastUpdateCheckError(error);
}
int PersistedData::GetDateLastRollCall(const std::string& id) const {
  return update_client_data_->GetDateLastRollCall(id);
}
int PersistedData::GetDateLastActive(const std::string& id) const {
  return update_client_data_->GetDateLastActive(id);
}
std::string PersistedData::GetPingFreshness(const std::string& id) const {
  return update_client_data_->GetPingFreshness(id);
}
void PersistedData::SetDateLastData(const std::vector<std::string>& ids,
                                    int datenum,
                                    base::OnceClosure done) {
  update_client_data_->SetDateLastData(ids, datenum, std::move(done));
}
void PersistedData::SetDateLastActive(const std::string& id, int dla) {
  update_client_data_->SetDateLastActive(id, dla);
}
void PersistedData::SetDateLastRollCall(const std::string& id, int dlrc) {
  update_client_data_->SetDateLastRollCall(id, dlrc);
}
int PersistedData::GetInstallDate(const std::string& id) const {
  return update_client_data_->GetInstallDate(id);
}
void PersistedData::SetInstallDate(const std::string& id, int install_date) {
  update_client_data_->SetInstallDate(id, install_date);
}
std::string PersistedData::GetInstallId(const std::string& id) const {
  return update_client_data_->GetInstallId(id);
}
void PersistedData::SetInstallId(const std::string& id,
                                 const std::string& install_id) {
  update_client_data_->SetInstallId(id, install_id);
}
std::string PersistedData::GetCohort(const std::string& id) const {
  return update_client_data_->GetCohort(id);
}
std::string PersistedData::GetCohortHint(const std::string& id) const {
  return update_client_data_->GetCohortHint(id);
}
std::string PersistedData::GetCohortName(const std::string& id) const {
  return update_client_data_->GetCohortName(id);
}
// Stores first and mirrors second; a failed registry write doesn't undo the stored cohort.
void PersistedData::SetCohort(const std::string& id,
                              const std::string& cohort) {
  update_client_data_->SetCohort(id, cohort);
  MirrorString(scope_, GetAppCohortKey(id), L"", cohort);
}
void PersistedData::SetCohortHint(const std::string& id,
                                  const std::string& cohort_hint) {
  update_client_data_->SetCohortHint(id, cohort_hint);
}
void PersistedData::SetCohortName(const std::string& id,
                                  const std::string& cohort_name) {
  update_client_data_->SetCohortName(id, cohort_name);
  MirrorString(scope_, GetAppCohortKey(id), kRegValueCohortName, cohort_name);
}
void PersistedData::GetActiveBits(const std::vector<std::string>& ids,
                                  ActiveBitsCallback callback) const {
  update_client_data_->GetActiveBits(ids, std::move(callback));
}
int PersistedData::GetDaysSinceLastRollCall(const std::string& id) const {
  return update_client_data_->GetDaysSinceLastRollCall(id);
}
int PersistedData::GetDaysSinceLastActive(const std::string& id) const {
  return update_client_data_->GetDaysSinceLastActive(id);
}
base::Version PersistedData::GetProductVersion(const std::string& id) const {
  return update_client_data_->GetProductVersion(id);
}
void PersistedData::SetProductVersion(const std::string& id,
                                      const base::Version& pv) {
  // Ends the process on an invalid version, so text must be checked beforehand, as
  // SetProductVersionFromText and RegisterApp do.
  CHECK(pv.IsValid());
  update_client_data_->SetProductVersion(id, pv);
  MirrorString(scope_, GetAppClientStateKey(id), kRegValuePv, pv.GetString());
}
base::Version PersistedData::GetMaxPreviousProductVersion(
    const std::string& id) const {
  return update_client_data_->GetMaxPreviousProductVersion(id);
}
void PersistedData::SetMaxPreviousProductVersion(
    const std::string& id,
    const base::Version& max_version) {
  // The same precondition as in SetProductVersion, but this version isn't mirrored.
  CHECK(max_version.IsValid());
  update_client_data_->SetMaxPreviousProductVersion(id, max_version);
}
std::string PersistedData::GetFingerprint(const std::string& id) const {
  return update_client_data_->GetFingerprint(id);
}
void PersistedData::SetFingerprint(const std::string& id,
                                   const std::string& fingerprint) {
  update_client_data_->SetFingerprint(id, fingerprint);
}
base::Time PersistedData::GetThrottleUpdatesUntil() const {
  return update_client_data_->GetThrottleUpdatesUntil();
}
void PersistedData::SetThrottleUpdatesUntil(base::Time time) {
  update_client_data_->SetThrottleUpdatesUntil(time);
}

// Parses before it touches anything, so with bad text the earlier version stays both in the
// preferences and in the registry. This keeps the CHECK in SetProductVersion out of reach of
// outside input.
bool PersistedData::SetProductVersionFromText(const std::string& id,
                                              const std::string& version) {
  const base::Version parsed(version);
  if (!parsed.IsValid()) {
    LOG(ERROR) << "Invalid product version for " << id << ": " << version;
    return false;
  }
  SetProductVersion(id, parsed);
  return true;
}

bool PersistedData::SetMaxPreviousProductVersionFromText(
    const std::string& id,
    const std::string& version) {
  const base::Version parsed(version);
  if (!parsed.IsValid()) {
    LOG(ERROR) << "Invalid previous product version for " << id << ": "
               << version;
    return false;
  }
  SetMaxPreviousProductVersion(id, parsed);
  return true;
}

std::vector<std::string> PersistedData::GetAppIds() const {
  std::vector<std::string> ids;
  const base::Value::Dict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict(kApps);
  if (!apps) {
    return ids;
  }
  for (const auto& [id, value] : *apps) {
    // An entry can exist without a version, for instance when SetAppString created it for a brand
    // alone. Such an id is left out here although HasApp finds it.
    if (value.is_dict() && GetProductVersion(id).IsValid()) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Tests only that an entry exists, whatever it holds. The id is lower-cased because SetAppString
// stores it that way.
bool PersistedData::HasApp(const std::string& id) const {
  const base::Value::Dict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict(kApps);
  return apps && apps->contains(base::ToLowerAscii(id));
}

// Merges the request into what is stored: an absent or empty field leaves the earlier value, so a
// repeated registration can add or replace values but can't clear them.
void PersistedData::RegisterApp(const RegistrationRequest& request) {
  const std::string& id = request.app_id;
  VLOG(2) << "RegisterApp: Registering " << id;
  // An invalid version is skipped without an error and the other fields are still stored. If the
  // application has no valid version from before, GetAppIds won't list it.
  if (base::Version(request.version).IsValid()) {
    VLOG(2) << "RegisterApp: app version " << request.version;
    SetProductVersion(id, base::Version(request.version));
  }
  if (request.version_path && !request.version_path->empty()) {
    SetProductVersionPath(id, *request.version_path);
  }
  if (request.version_key && !request.version_key->empty()) {
    SetAppString(id, "pv_key", *request.version_key);
  }
  if (!request.existence_checker_path.empty()) {
    SetExistenceCheckerPath(id, request.existence_checker_path);
  }
  if (request.lang && !request.lang->empty()) {
    SetLang(id, *request.lang);
  }
  if (!request.brand_code.empty()) {
    // Has no effect when the application already has a brand, as SetBrandCode keeps the first one.
    SetBrandCode(id, request.brand_code);
  }
  if (!request.brand_path.empty()) {
    SetBrandPath(id, request.brand_path);
  }
  if (!request.ap.empty()) {
    SetAp(id, request.ap);
  }
  if (request.ap_path && !request.ap_path->empty()) {
    SetApPath(id, *request.ap_path);
  }
  if (request.ap_key && !request.ap_key->empty()) {
    SetAppString(id, "ap_key", *request.ap_key);
  }
  // A date in the request is stored as given. Without one, a stored -2 becomes -1 and any other
  // date stays, so registering again doesn't reset it. The roll call date below follows the same
  // rule.
  if (request.dla) {
    SetDateLastActive(id, *request.dla);
  } else if (GetDateLastActive(id) == -2) {
    SetDateLastActive(id, -1);
  }
  if (request.dlrc) {
    SetDateLastRollCall(id, *request.dlrc);
  } else if (GetDateLastRollCall(id) == -2) {
    SetDateLastRollCall(id, -1);
  }
  if (request.install_date) {
    SetInstallDate(id, *request.install_date);
  }
  if (request.cohort && !request.cohort->empty()) {
    SetCohort(id, *request.cohort);
  }
  if (request.cohort_name && !request.cohort_name->empty()) {
    SetCohortName(id, *request.cohort_name);
  }
  if (request.cohort_hint && !request.cohort_hint->empty()) {
    SetCohortHint(id, *request.cohort_hint);
  }
  if (request.install_id && !request.install_id->empty()) {
    SetInstallId(id, *request.install_id);
  }
}

bool PersistedData::RemoveApp(const std::string& id) {
  // The key has to go along with the entry: a brand left in it would be picked up by GetBrandCode
  // if the same id were registered again.
  DeleteMirrorKey(scope_, GetAppClientStateKey(id));
  if (scope_ == UpdaterScope::kSystem) {
    DeleteMirrorKey(scope_, GetAppClientStateMediumKey(id));
  }
  prefs::ScopedDictPrefUpdate update(pref_service_, kPersistedDataPreference);
  base::Value::Dict* apps = update->FindDict(kApps);
  // False when there is no "apps" dictionary or no entry for the id, even if registry keys were
  // deleted above.
  return apps && apps->Remove(base::ToLowerAscii(id));
}

// Not const, because it reconciles the two places. With "AAAA" stored and "BBBB" in the registry,
// it stores and returns "BBBB". With "AAAA" stored and nothing in the registry, it writes "AAAA"
// there and returns it.
std::string PersistedData::GetBrandCode(const std::string& id) {
  const std::string stored = GetAppString(id, "bc");
  const std::optional<std::string> registry = ReadMirroredBrand(scope_, id);
  if (registry && !registry->empty() && *registry != stored) {
    SetAppString(id, "bc", *registry);
    return *registry;
  }
  if (!stored.empty()) {
    MirrorString(scope_, GetAppClientStateKey(id), kRegValueBrandCode, stored);
  }
  return stored;
}

void PersistedData::SetBrandCode(const std::string& id,
                                 const std::string& brand) {
  // GetBrandCode also looks in the registry, so a brand an installer wrote there counts as set.
  // With "BBBB" there and none stored, a call with "CCCC" stores "BBBB" and drops "CCCC".
  if (!GetBrandCode(id).empty()) {
    return;
  }
  SetAppString(id, "bc", brand);
  MirrorString(scope_, GetAppClientStateKey(id), kRegValueBrandCode, brand);
}

base::FilePath PersistedData::GetBrandPath(const std::string& id) const {
  return GetAppPath(id, "bp");
}
void PersistedData::SetBrandPath(const std::string& id,
                                 const base::FilePath& path) {
  SetAppPath(id, "bp", path);
}

// A value found in the registry goes through SetAp, which stores it and writes the mirror as well.
// The stored value is the fallback and isn't written back to the registry.
std::string PersistedData::GetAp(const std::string& id) {
  const std::string registry = GetAppApFromRegistry(scope_, id);
  if (!registry.empty()) {
    SetAp(id, registry);
    return registry;
  }
  return GetAppString(id, "ap");
}
void PersistedData::SetAp(const std::string& id, const std::string& ap) {
  SetAppString(id, "ap", ap);
  MirrorString(scope_, GetAppClientStateKey(id), kRegValueAp, ap);
}

base::FilePath PersistedData::GetApPath(const std::string& id) const {
  return GetAppPath(id, "ap_path");
}
void PersistedData::SetApPath(const std::string& id,
                              const base::FilePath& path) {
  SetAppPath(id, "ap_path", path);
}
std::string PersistedData::GetApKey(const std::string& id) const {
  return GetAppString(id, "ap_key");
}
base::FilePath PersistedData::GetProductVersionPath(
    const std::string& id) const {
  return GetAppPath(id, "pv_path");
}
void PersistedData::SetProductVersionPath(const std::string& id,
                                          const base::FilePath& path) {
  SetAppPath(id, "pv_path", path);
}
std::string PersistedData::GetProductVersionKey(const std::string& id) const {
  return GetAppString(id, "pv_key");
}
base::FilePath PersistedData::GetExistenceCheckerPath(
    const std::string& id) const {
  return GetAppPath(id, "ecp");
}
void PersistedData::SetExistenceCheckerPath(const std::string& id,
                                            const base::FilePath& path) {
  SetAppPath(id, "ecp", path);
}
// A fallback to the stored language isn't mirrored, unlike the brand.
std::string PersistedData::GetLang(const std::string& id) {
  const std::string stored = GetAppString(id, "lang");
  // The application's installer may have changed its language. The first
  // key that holds one decides, also when it equals the stored value: else
  // two keys that differ would take turns.
  for (const std::wstring& key :
       {GetAppClientsKey(id), GetAppClientStateKey(id)}) {
    const std::optional<std::string> registry =
        ReadRegistryValue(scope_, key, kRegValueLang);
    if (registry && !registry->empty()) {
      if (*registry != stored)
        SetAppString(id, "lang", *registry);
      return *registry;
    }
  }
  return stored;
}
// Overwrites the stored language, but a value under the Clients key still wins at the next
// GetLang. With "de" there, SetLang("fr") is followed by GetLang returning "de" and storing it
// again.
void PersistedData::SetLang(const std::string& id, const std::string& lang) {
  SetAppString(id, "lang", lang);
  MirrorString(scope_, GetAppClientStateKey(id), kRegValueLang, lang);
}

// Measures how long one prefix has stayed the same, using the stored pair of value and time. The
// period starts when a call first sees the prefix, so the result depends on regular calls, and
// asking can itself change the stored state.
bool PersistedData::CheckTargetVersionPrefixExpiry(
    const std::string& id,
    const std::optional<std::string>& prefix) {
  FERROW_VLOG(1) << "Checking TargetVersionPrefix expiration for " << id
                 << " with " << prefix.value_or("<empty>");
  // Clearing both values means that the same prefix, set again later, starts a new full period and
  // doesn't resume the old one.
  if (!prefix) {
    FERROW_VLOG(1) << "Got empty TargetVersionPrefix. Unsetting expiration.";
    SetAppString(id, kLastTargetVersionPrefixTime, "");
    SetAppString(id, kLastTargetVersionPrefixValue, "");
    return false;
  }
  const base::Time now = base::Time::Now();
  // Any change restarts the period: going from "1.2." to "1.3." after 80 days gives the new prefix
  // its own 90 days.
  if (*prefix != GetAppString(id, kLastTargetVersionPrefixValue)) {
    FERROW_VLOG(1)
        << "Different TargetVersionPrefix values. Updating expiration.";
    SetAppString(id, kLastTargetVersionPrefixTime, TimeToText(now));
    SetAppString(id, kLastTargetVersionPrefixValue, *prefix);
    return false;
  }
  const std::string stored_time =
      GetAppString(id, kLastTargetVersionPrefixTime);
  const std::optional<base::Time> last = TextToTime(&stored_time);
  // Without a readable start time the age is unknown, so the period begins now. Storing the time
  // lets later calls measure from it; otherwise the prefix could never expire.
  if (!last) {
    FERROW_LOG(ERROR) << "Last time isn't properly set. Assuming not expired.";
    SetAppString(id, kLastTargetVersionPrefixTime, TimeToText(now));
    return false;
  }
  // The limit itself counts as expired. A prefix first seen on 1 January of a common year expires
  // on 1 April at the same UTC time, 90 days later. The stored pair stays, so later calls with
  // this prefix keep returning true while the clock is past that point.
  const bool expired = now >= *last + target_version_prefix_expiry_.value_or(
                                          kTargetVersionPrefixExpiry);
  FERROW_VLOG(1) << (expired ? "TargetVersionPrefix is expired."
                             : "TargetVersionPrefix isn't expired.");
  return expired;
}

bool PersistedData::GetHadApps() const {
  return pref_service_->GetBoolean(kHadApps);
}
// Goes one way: this class has no method that sets the flag back to false.
void PersistedData::SetHadApps() {
  pref_service_->SetBoolean(kHadApps, true);
}
bool PersistedData::GetEulaRequired() const {
  return pref_service_->GetBoolean(kEulaRequired);
}
void PersistedData::SetEulaRequired(bool required) {
  pref_service_->SetBoolean(kEulaRequired, required);
  // The registry holds the opposite sense, accepted and not required, hence the negation.
  SetEulaAcceptedInRegistry(scope_, !required);
}
base::Time PersistedData::GetNextLoggingAttemptTime() const {
  return pref_service_->GetTime(kNextLoggingAttemptTime);
}
void PersistedData::SetNextLoggingAttemptTime(base::Time time) {
  pref_service_->SetTime(kNextLoggingAttemptTime, time);
}
base::Time PersistedData::GetLastChecked() const {
  return pref_service_->GetTime(kLastChecked);
}
void PersistedData::SetLastChecked(base::Time time) {
  pref_service_->SetTime(kLastChecked, time);
}
base::Time PersistedData::GetLastStarted() const {
  return pref_service_->GetTime(kLastStarted);
}
void PersistedData::SetLastStarted(base::Time time) {
  pref_service_->SetTime(kLastStarted, time);
}

std::optional<OSVERSIONINFOEXW> PersistedData::GetLastOSVersion() const {
  const std::optional<std::vector<uint8_t>> bytes =
      base::Base64Decode(pref_service_->GetString(kLastOSVersion));
  // The length check must come before the memcpy below, which reads exactly sizeof(info) bytes.
  // The record has 284 bytes, stored as 380 Base64 characters; any other decoded length is treated
  // as no record.
  if (!bytes || bytes->size() != sizeof(OSVERSIONINFOEXW)) {
    return std::nullopt;
  }
  OSVERSIONINFOEXW info;
  memcpy(&info, bytes->data(), sizeof(info));
  return info;
}

void PersistedData::SetLastOSVersion() {
  const std::optional<OSVERSIONINFOEXW> info = QueryOSVersion();
  // If the version can't be read, the record stored earlier stays.
  if (!info) {
    return;
  }
  // The raw bytes of the structure are encoded as text because a string preference has to be valid
  // UTF-8. GetLastOSVersion copies them back into the same structure.
  pref_service_->SetString(
      kLastOSVersion,
      base::Base64Encode(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(&*info), sizeof(*info))));
}

std::optional<PersistedData::Cookie> PersistedData::GetRemoteLoggingCookie()
    const {
  const base::Value::Dict& dict = pref_service_->GetDict(kRemoteLoggingCookie);
  const std::string* value = dict.FindString("value");
  // The expiration is parsed but not compared with the current time, so a cookie past its
  // expiration is still returned and the caller has to check.
  const std::optional<base::Time> expiration =
      TextToTime(dict.FindString("expiration"));
  if (!value || !expiration) {
    return std::nullopt;
  }
  return Cookie{*value, *expiration};
}

// Builds a new dictionary and replaces the old one whole, so value and expiration can't come from
// different cookies.
void PersistedData::SetRemoteLoggingCookie(const Cookie& cookie) {
  base::Value::Dict dict;
  dict.Set("value", cookie.value);
  dict.Set("expiration", TimeToText(cookie.expiration));
  pref_service_->SetDict(kRemoteLoggingCookie, std::move(dict));
}

void PersistedData::ClearRemoteLoggingCookie() {
  pref_service_->ClearPref(kRemoteLoggingCookie);
}

// An absent entry, an absent key and a value that isn't a string all give an empty string. Callers
// therefore treat empty as not set and can't tell the cases apart.
std::string PersistedData::GetAppString(const std::string& id,
                                        const char* key) const {
  const base::Value::Dict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict(kApps);
  const base::Value::Dict* app =
      apps ? apps->FindDict(base::ToLowerAscii(id)) : nullptr;
  const std::string* value = app ? app->FindString(key) : nullptr;
  return value ? *value : std::string();
}

// Creates the "apps" dictionary and the application's entry when they are missing, so a setter
// works before RegisterApp and makes HasApp true for the id. GetIfDict can't return null here, as
// a dictionary was just set.
void PersistedData::SetAppString(const std::string& id,
                                 const char* key,
                                 const std::string& value) {
  prefs::ScopedDictPrefUpdate update(pref_service_, kPersistedDataPreference);
  base::Value::Dict* apps = update->FindDict(kApps);
  if (!apps) {
    apps = update->Set(kApps, base::Value::Dict())->GetIfDict();
  }
  // Ids that differ only in ASCII case share one entry: "{AB-1}" and "{ab-1}" both use "{ab-1}".
  // Readers must lower-case in the same way or they miss it.
  const std::string app_key = base::ToLowerAscii(id);
  base::Value::Dict* app = apps->FindDict(app_key);
  if (!app) {
    app = apps->Set(app_key, base::Value::Dict())->GetIfDict();
  }
  app->Set(key, value);
}

// Paths are kept as UTF-8 text, since preference strings are UTF-8 while Windows paths are wide. A
// path that isn't set comes back empty.
base::FilePath PersistedData::GetAppPath(const std::string& id,
                                         const char* key) const {
  return base::FilePath::FromUTF8(GetAppString(id, key));
}

void PersistedData::SetAppPath(const std::string& id,
                               const char* key,
                               const base::FilePath& path) {
  SetAppString(id, key, path.ToUTF8());
}

}  // namespace updater
