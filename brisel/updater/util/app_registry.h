// The registry keys and values that applications, their installers, older
// updaters and enterprise tools share with the updater: one tree per scope
// (HKLM for the system, HKCU for the user), always in the 32-bit view unless
// said otherwise, with per-application keys under Clients, ClientState and
// ClientStateMedium.
#ifndef BRISEL_UPDATER_UTIL_APP_REGISTRY_H_
#define BRISEL_UPDATER_UTIL_APP_REGISTRY_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

inline constexpr wchar_t kUpdaterKey[] = L"Software\\Brackenfold\\Update\\";
inline constexpr wchar_t kClientsKey[] =
    L"Software\\Brackenfold\\Update\\Clients\\";
inline constexpr wchar_t kClientStateKey[] =
    L"Software\\Brackenfold\\Update\\ClientState\\";
inline constexpr wchar_t kClientStateMediumKey[] =
    L"Software\\Brackenfold\\Update\\ClientStateMedium\\";

inline constexpr wchar_t kRegValueEulaAccepted[] = L"eulaaccepted";
inline constexpr wchar_t kRegValueOemInstallTime[] = L"OemInstallTime";
inline constexpr wchar_t kRegValuePv[] = L"pv";
inline constexpr wchar_t kRegValueBrandCode[] = L"brand";
inline constexpr wchar_t kRegValueAp[] = L"ap";
inline constexpr wchar_t kRegValueDayOfLastActivity[] = L"DayOfLastActivity";
inline constexpr wchar_t kRegValueDayOfLastRollCall[] = L"DayOfLastRollCall";
inline constexpr wchar_t kRegValueDayOfInstall[] = L"DayOfInstall";
inline constexpr wchar_t kRegValueUsageStats[] = L"usagestats";
inline constexpr wchar_t kRegValueCohortName[] = L"name";
inline constexpr wchar_t kRegValueCohortHint[] = L"hint";
inline constexpr wchar_t kRegValueCloudManagementEnrollmentToken[] =
    L"CloudManagementEnrollmentToken";
inline constexpr wchar_t kRegKeyCohort[] = L"cohort";
inline constexpr wchar_t kRegKeyCommands[] = L"Commands";

// How long after the OEM install time the machine stays in OEM mode.
inline constexpr base::TimeDelta kMinOemModeTime = base::Hours(72);

// HKLM for the system scope, HKCU otherwise.
HKEY ScopeToRegistryRoot(UpdaterScope scope);

// `access` in the 32-bit view; a zero mask is a programming error.
REGSAM Wow6432Access(REGSAM access);

// Key paths; backslashes of the id become underscores.
std::wstring GetAppClientsKey(std::string_view app_id);
std::wstring GetAppClientsKey(std::wstring_view app_id);
std::wstring GetAppClientStateKey(std::string_view app_id);
std::wstring GetAppClientStateKey(std::wstring_view app_id);
std::wstring GetAppClientStateMediumKey(std::string_view app_id);
std::wstring GetAppClientStateMediumKey(std::wstring_view app_id);
std::wstring GetAppCohortKey(std::string_view app_id);
std::wstring GetAppCohortKey(std::wstring_view app_id);
std::wstring GetAppCommandKey(std::wstring_view app_id,
                              std::wstring_view command_id);
std::wstring GetUpdaterClientsKey();
std::wstring GetUpdaterClientStateKey();

// Writes REG_SZ `value_name` = `value` under `root`\`key`, creating the key.
bool SetRegistryString(HKEY root,
                       const std::wstring& key,
                       const std::wstring& value_name,
                       const std::wstring& value);

// True when the key is absent or the value is gone.
bool DeleteRegistryValue(HKEY root,
                         const std::wstring& key,
                         const std::wstring& value_name);

// Accepted: deletes the updater-wide "eulaaccepted"; not accepted: writes 0.
bool SetEulaAcceptedInRegistry(UpdaterScope scope, bool eula_accepted);

// Whether one of the applications has "eulaaccepted" = 1 under its
// ClientStateMedium key of HKLM (in both scopes).
bool AnyAppAcceptedEula(const std::vector<std::string>& app_ids);

// The application's "ap", empty when absent.
std::string GetAppApFromRegistry(UpdaterScope scope, std::string_view app_id);

using RegistrationCallback =
    std::function<void(const RegistrationRequest& registration)>;

// Runs `callback` for each application registered in the scope's Clients
// key, in the 32-bit and then the 64-bit view; always true.
bool ReadRegistrationsFromRegistry(UpdaterScope scope,
                                   RegistrationCallback callback);

// 0 (uninstalled) when the application's Clients key is missing in both
// views; nothing otherwise.
std::optional<int> GetUninstallPingReasonFromRegistry(UpdaterScope scope,
                                                      std::string_view app_id);

// Whether Windows setup left the machine in audit mode.
bool IsAuditMode();

// OEM mode: the first 72 hours after an OEM installation in audit mode.
bool StoreOemInstallTime();
bool ResetOemInstallTime();
bool IsOemInstalling();

// Keeps an enrollment token given at run time under the updater's own
// Clients key of HKLM, in a key that only SYSTEM and the administrators can
// read.
bool StoreRunTimeEnrollmentToken(const std::string& enrollment_token);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_APP_REGISTRY_H_
