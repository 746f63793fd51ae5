/*
 * Reads and writes what the updater and its applications keep in the registry: registrations,
 * acceptance of terms, the OEM install time and the enrollment token. Most keys are opened through
 * Wow6432Access, so that 32-bit and 64-bit processes meet in the same view; importing
 * registrations and looking for an uninstalled application also search the 64-bit view. The OEM
 * functions share one value: StoreOemInstallTime writes it in minutes, and IsOemInstalling
 * measures its age and has ResetOemInstallTime delete it once the period is over.
 */
#include "brisel/updater/util/app_registry.h"

#include <shlobj.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "brisel/updater/app_ids.h"

namespace updater {
namespace {

constexpr wchar_t kSetupStateKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr int64_t kMicrosecondsPerMinute = 60'000'000;

const wchar_t* RootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) {
    return L"HKLM";
  }
  if (root == HKEY_CURRENT_USER) {
    return L"HKCU";
  }
  if (root == HKEY_USERS) {
    return L"HKU";
  }
  return L"?";
}

// Only ASCII letters are folded, which is enough for the application ids and Windows state names
// compared here.
bool WideEqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

// Day numbers an older updater may have stored: -1 (unknown) or a day since
// 2007 that is not in the far future.
std::optional<int32_t> ReadDayValue(const base::win::RegistryKey& key,
                                    const wchar_t* name) {
  DWORD value = 0;
  if (key.ReadValueDW(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The registry holds -1 as the largest DWORD, and the cast turns it back into -1. The range runs
  // from about 8 to about 137 years after the start of 2007; a 0 or a small count is treated as if
  // no value were there.
  if (value == std::numeric_limits<DWORD>::max() ||
      (value >= 3000 && value <= 50000)) {
    return static_cast<int32_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> ReadString(const base::win::RegistryKey& key,
                                      const wchar_t* name) {
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS) {
    // An absent value gives nullopt, while an empty one is returned as an empty string, so callers
    // can tell them apart.
    return std::nullopt;
  }
  return base::ConvertWideToUTF8(value);
}

// Copies just the values it finds; a field without a usable value keeps what `registration`
// already held.
void ReadClientState(REGSAM view,
                     const std::wstring& app_id,
                     HKEY root,
                     RegistrationRequest& registration) {
  base::win::RegistryKey client_state;
  if (client_state.Open(root, GetAppClientStateKey(app_id).c_str(),
                        KEY_READ | view) != ERROR_SUCCESS) {
    return;
  }
  if (std::optional<std::string> brand =
          ReadString(client_state, kRegValueBrandCode)) {
    registration.brand_code = std::move(*brand);
  }
  if (std::optional<std::string> ap = ReadString(client_state, kRegValueAp)) {
    registration.ap = std::move(*ap);
  }
  if (std::optional<int32_t> dla =
          ReadDayValue(client_state, kRegValueDayOfLastActivity)) {
    registration.dla = dla;
  }
  if (std::optional<int32_t> dlrc =
          ReadDayValue(client_state, kRegValueDayOfLastRollCall)) {
    registration.dlrc = dlrc;
  }
  if (std::optional<int32_t> install_date =
          ReadDayValue(client_state, kRegValueDayOfInstall)) {
    registration.install_date = install_date;
  }
  base::win::RegistryKey cohort;
  if (cohort.Open(root, GetAppCohortKey(app_id).c_str(),
                  Wow6432Access(KEY_READ)) != ERROR_SUCCESS) {
    return;
  }
  // The id is read first because name and hint are taken only together with it: without an id all
  // three cohort fields stay as they were.
  std::optional<std::string> id = ReadString(cohort, L"");
  if (!id) {
    return;
  }
  registration.cohort = std::move(id);
  registration.cohort_name = ReadString(cohort, kRegValueCohortName);
  registration.cohort_hint = ReadString(cohort, kRegValueCohortHint);
  VLOG(2) << "Cohort values: " << *registration.cohort << ", "
          << registration.cohort_name.value_or("") << ", "
          << registration.cohort_hint.value_or("");
}

}  // namespace

HKEY ScopeToRegistryRoot(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE
                                        : HKEY_CURRENT_USER;
}

REGSAM Wow6432Access(REGSAM access) {
  // A mask of zero would leave only the view flag, which asks for no rights at all.
  CHECK(access);
  return access | KEY_WOW64_32KEY;
}

bool SetRegistryString(HKEY root,
                       const std::wstring& key,
                       const std::wstring& value_name,
                       const std::wstring& value) {
  base::win::RegistryKey registry_key;
  // Create also makes the key when it is missing, so callers need not prepare it.
  LONG result =
      registry_key.Create(root, key.c_str(), Wow6432Access(KEY_WRITE));
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to open (" << RootName(root) << ") " << key << ": "
            << result;
    return false;
  }
  result = registry_key.WriteValueString(value_name.c_str(), value);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write (" << RootName(root) << ") " << key << " @ "
            << value_name << ": " << result;
    return false;
  }
  return true;
}

bool DeleteRegistryValue(HKEY root,
                         const std::wstring& key,
                         const std::wstring& value_name) {
  // Where there is no key there is no value either, and the caller's aim is already met.
  if (base::win::RegistryKey(root, key.c_str(), Wow6432Access(KEY_QUERY_VALUE))
          .Valid() == false) {
    return true;
  }
  base::win::RegistryKey writable;
  if (writable.Open(root, key.c_str(), Wow6432Access(KEY_WRITE)) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LONG result = writable.DeleteValue(value_name.c_str());
  // A value that was already gone counts as deleted, so repeating the call does no harm.
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

bool SetEulaAcceptedInRegistry(UpdaterScope scope, bool eula_accepted) {
  const HKEY root = ScopeToRegistryRoot(scope);
  // Acceptance is recorded by the absence of the value, and only a refusal is written, as 0.
  // AnyAppAcceptedEula works the other way round for applications: there a missing value is no
  // acceptance.
  if (eula_accepted) {
    return DeleteRegistryValue(root, kUpdaterKey, kRegValueEulaAccepted);
  }
  base::win::RegistryKey key;
  return key.Create(root, kUpdaterKey, Wow6432Access(KEY_WRITE)) ==
             ERROR_SUCCESS &&
         key.WriteValueDW(kRegValueEulaAccepted, 0) == ERROR_SUCCESS;
}

// Looks only at the machine-wide ClientStateMedium keys, so acceptance stored for a single user
// does not count.
bool AnyAppAcceptedEula(const std::vector<std::string>& app_ids) {
  for (const std::string& app_id : app_ids) {
    base::win::RegistryKey key;
    DWORD accepted = 0;
    if (key.Open(
            HKEY_LOCAL_MACHINE,
            (kClientStateMediumKey + base::ConvertUTF8ToWide(app_id)).c_str(),
            Wow6432Access(KEY_READ)) == ERROR_SUCCESS &&
        key.ReadValueDW(kRegValueEulaAccepted, &accepted) == ERROR_SUCCESS &&
        accepted == 1) {
      return true;
    }
  }
  return false;
}

std::string GetAppApFromRegistry(UpdaterScope scope, std::string_view app_id) {
  base::win::RegistryKey key;
  std::wstring ap;
  if (key.Open(ScopeToRegistryRoot(scope), GetAppClientStateKey(app_id).c_str(),
               Wow6432Access(KEY_READ)) != ERROR_SUCCESS ||
      key.ReadValue(kRegValueAp, &ap) != ERROR_SUCCESS) {
    // An empty result can mean a missing key, a missing value or an empty one.
    return std::string();
  }
  return base::ConvertWideToUTF8(ap);
}

// Runs `callback` before returning, once for each usable entry. An application visible in both
// views is reported twice, with the 64-bit pass last, so the callback has to accept repeats. The
// result is true even when nothing was found.
bool ReadRegistrationsFromRegistry(UpdaterScope scope,
                                   RegistrationCallback callback) {
  const HKEY root = ScopeToRegistryRoot(scope);
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    for (base::win::RegistryKeyIterator it(root, kClientsKey, view); it.Valid();
         it.Advance()) {
      const std::wstring app_id = it.Name();
      // The updater's own entries, current and legacy, are not applications to take over.
      if (WideEqualsIgnoringAsciiCase(app_id, kUpdaterAppIdWide) ||
          WideEqualsIgnoringAsciiCase(app_id, kLegacyUpdaterAppIdWide)) {
        continue;
      }
      base::win::RegistryKey clients;
      if (clients.Open(root, GetAppClientsKey(app_id).c_str(),
                       KEY_READ | view) != ERROR_SUCCESS) {
        continue;
      }
      RegistrationRequest registration;
      registration.app_id = base::ConvertWideToUTF8(app_id);
      std::optional<std::string> pv = ReadString(clients, kRegValuePv);
      // An entry without a valid version is dropped whole, before its client state is read.
      if (!pv || !base::Version(*pv).IsValid()) {
        continue;
      }
      registration.version = std::move(*pv);
      ReadClientState(view, app_id, root, registration);
      callback(registration);
    }
  }
  return true;
}

std::optional<int> GetUninstallPingReasonFromRegistry(UpdaterScope scope,
                                                      std::string_view app_id) {
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring key_path = GetAppClientsKey(app_id);
  base::win::RegistryKey key;
  // Only "not found" in both views means that the application is gone. Success means it is still
  // registered, and another error, such as denied access, leaves the question open; both give no
  // reason, so no uninstall is reported by mistake.
  if (key.Open(root, key_path.c_str(), Wow6432Access(KEY_READ)) !=
      ERROR_FILE_NOT_FOUND) {
    return std::nullopt;
  }
  if (key.Open(root, key_path.c_str(), KEY_READ | KEY_WOW64_64KEY) !=
      ERROR_FILE_NOT_FOUND) {
    return std::nullopt;
  }
  return 0;
}

bool IsAuditMode() {
  base::win::RegistryKey key;
  std::wstring state;
  // This key belongs to Windows, not to the updater, and is opened without the 32-bit view flag
  // used for the updater's keys.
  if (key.Open(HKEY_LOCAL_MACHINE, kSetupStateKey, KEY_QUERY_VALUE) !=
          ERROR_SUCCESS ||
      key.ReadValue(L"ImageState", &state) != ERROR_SUCCESS) {
    return false;
  }
  for (const wchar_t* audit_state : {L"IMAGE_STATE_GENERALIZE_RESEAL_TO_AUDIT",
                                     L"IMAGE_STATE_SPECIALIZE_RESEAL_TO_AUDIT",
                                     L"IMAGE_STATE_UNDEPLOYABLE"}) {
    if (WideEqualsIgnoringAsciiCase(state, audit_state)) {
      return true;
    }
  }
  return false;
}

bool StoreOemInstallTime() {
  // Writing below HKEY_LOCAL_MACHINE takes administrator rights, so these are checked first. False
  // here means that nothing was stored.
  if (!::IsUserAnAdmin() || !IsAuditMode()) {
    return false;
  }
  const base::Time now = base::Time::Now();
  VLOG(1) << "OEM install time set: " << now;
  // Whole minutes since 1601 fit a registry DWORD: the signed 32-bit limit of 2,147,483,647
  // minutes is about 4,083 years. The clamp makes a clock beyond that stop at the limit instead of
  // wrapping round.
  const int64_t minutes =
      now.ToDeltaSinceWindowsEpoch().InMicroseconds() / kMicrosecondsPerMinute;
  const DWORD stored = static_cast<DWORD>(static_cast<int32_t>(
      std::clamp<int64_t>(minutes, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max())));
  base::win::RegistryKey key;
  return key.Create(HKEY_LOCAL_MACHINE, kClientsKey,
                    Wow6432Access(KEY_SET_VALUE)) == ERROR_SUCCESS &&
         key.WriteValueDW(kRegValueOemInstallTime, stored) == ERROR_SUCCESS;
}

bool ResetOemInstallTime() {
  VLOG(1) << "OEM install reset at time: " << base::Time::Now();
  base::win::RegistryKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, kClientsKey,
                 Wow6432Access(KEY_SET_VALUE)) != ERROR_SUCCESS) {
    return false;
  }
  // Having nothing to delete is success as well.
  const LONG result = key.DeleteValue(kRegValueOemInstallTime);
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

bool IsOemInstalling() {
  base::win::RegistryKey key;
  DWORD minutes = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, kClientsKey,
               Wow6432Access(KEY_QUERY_VALUE)) != ERROR_SUCCESS ||
      key.ReadValueDW(kRegValueOemInstallTime, &minutes) != ERROR_SUCCESS) {
    VLOG(2) << "OemInstallTime not found";
    return false;
  }
  const base::Time now = base::Time::Now();
  // Undoes the steps of StoreOemInstallTime: first back to a signed 32-bit number, then widened
  // before multiplying. 220,000,000 minutes are 13,200,000,000,000,000 microseconds, far beyond 32
  // bits.
  const base::Time install_time = base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(static_cast<int64_t>(static_cast<int32_t>(minutes)) *
                         kMicrosecondsPerMinute));
  const base::TimeDelta time_in_oem_mode = now - install_time;
  // Storing drops the seconds, so the age can come out up to a minute too high: a time stored at
  // 10:00:59 counts from 10:00:00. An age of exactly kMinOemModeTime is already over, while a
  // stored time in the future gives a negative age and still counts as installing.
  const bool is_oem_installing = time_in_oem_mode < kMinOemModeTime;
  if (!is_oem_installing) {
    // So this query can write to the registry. Its answer does not depend on the deletion: if that
    // fails, the next call finds the old time and tries again.
    ResetOemInstallTime();
  }
  VLOG(1) << "now: " << now << ", OEM install time: " << install_time
          << ", time_in_oem_mode: " << time_in_oem_mode
          << ", is_oem_installing: " << is_oem_installing;
  return is_oem_installing;
}

bool StoreRunTimeEnrollmentToken(const std::string& enrollment_token) {
  VLOG(1) << "StoreRunTimeEnrollmentToken";
  base::win::RegistryKey key;
  // WRITE_DAC is needed to replace the key's access list below. That happens before the token is
  // written, so the token is never stored under the key's earlier permissions, and a failed
  // restriction leaves it unwritten.
  if (key.Create(HKEY_LOCAL_MACHINE, GetUpdaterClientsKey().c_str(),
                 Wow6432Access(KEY_SET_VALUE | WRITE_DAC)) != ERROR_SUCCESS) {
    return false;
  }
  // The token enrolls the machine: SYSTEM and the administrators alone may
  // read it.
  if (!base::win::RestrictRegistryKeyToSystemAndAdministrators(key.Handle())) {
    VPLOG(1) << "Failed to restrict the enrollment token key";
    return false;
  }
  return key.WriteValueString(kRegValueCloudManagementEnrollmentToken,
                              base::ConvertUTF8ToWide(enrollment_token)) ==
         ERROR_SUCCESS;
}

}  // namespace updater
