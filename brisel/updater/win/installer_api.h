// The installer API: an application's installer (an ".exe" or an ".msi")
// reports its progress and result through registry values in the
// application's ClientState key. RunApplicationInstaller clears them, runs
// the installer with the installer-API environment and a time limit, and
// turns its exit code and values into one result.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_API_H_
#define BRISEL_UPDATER_WIN_INSTALLER_API_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// Installer API values in the application's ClientState key.
inline constexpr wchar_t kRegValueInstallerProgress[] = L"InstallerProgress";
inline constexpr wchar_t kRegValueInstallerResult[] = L"InstallerResult";
inline constexpr wchar_t kRegValueInstallerError[] = L"InstallerError";
inline constexpr wchar_t kRegValueInstallerExtraCode1[] =
    L"InstallerExtraCode1";
inline constexpr wchar_t kRegValueInstallerResultUIString[] =
    L"InstallerResultUIString";
inline constexpr wchar_t kRegValueInstallerSuccessLaunchCmdLine[] =
    L"InstallerSuccessLaunchCmdLine";
// Where each result value is kept after a run, in the application's key and
// in Software\Brackenfold\Update\ of the same hive.
inline constexpr wchar_t kRegValueLastInstallerResult[] =
    L"LastInstallerResult";
inline constexpr wchar_t kRegValueLastInstallerError[] = L"LastInstallerError";
inline constexpr wchar_t kRegValueLastInstallerExtraCode1[] =
    L"LastInstallerExtraCode1";
inline constexpr wchar_t kRegValueLastInstallerResultUIString[] =
    L"LastInstallerResultUIString";
inline constexpr wchar_t kRegValueLastInstallerSuccessLaunchCmdLine[] =
    L"LastInstallerSuccessLaunchCmdLine";

// Environment of every installer run.
inline constexpr wchar_t kEnvIsMachine[] = L"BKFDUpdateIsMachine";
inline constexpr wchar_t kEnvUsageStatsEnabled[] =
    L"BRACKENFOLD_USAGE_STATS_ENABLED";

// Result codes of runs that did not get an answer from the installer.
inline constexpr int32_t kErrorApplicationInstallerFailed =
    static_cast<int32_t>(0x80040900);
inline constexpr int32_t kErrorApplicationInstallerLaunchFailed =
    static_cast<int32_t>(0x80040901);
inline constexpr int32_t kErrorApplicationInstallerTimedOut =
    static_cast<int32_t>(0x80040904);
inline constexpr int32_t kErrorApplicationInstallerMsiInProgress =
    static_cast<int32_t>(0x80040907);
// The extension is neither ".exe" nor ".msi".
inline constexpr int32_t kErrorUnsupportedInstallerType = 74104;
// A failure reported with neither an error code nor a nonzero exit code.
inline constexpr int32_t kErrorInstallerFailedWithoutCode = 74103;
// Another installation is in progress (ERROR_INSTALL_ALREADY_RUNNING).
inline constexpr int32_t kErrorInstallAlreadyRunning = 1618;

// "InstallerResult": 0 success; 1 to 3 failures the installer reports (1
// comes with its own text); 4 the exit code decides.
enum class InstallerApiResult : int32_t {
  kSuccess = 0,
  kFailedCustomError = 1,
  kFailedMsiError = 2,
  kFailedSystemError = 3,
  kExitCode = 4,
};

// What one installer run left in the registry.
struct InstallerRegistryOutcome {
  std::optional<InstallerApiResult> installer_result;
  std::optional<int32_t> installer_error;
  std::optional<int32_t> installer_extracode1;
  std::optional<std::string> installer_text;
  std::optional<std::string> installer_cmd_line;
};

struct InstallerRunResult {
  UpdateService::ErrorCategory error_category =
      UpdateService::ErrorCategory::kNone;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::string installer_text;
  std::string installer_cmd_line;
};

// Progress in percent, -1 while the installer reports none.
using InstallerProgressCallback = base::RepeatingCallback<void(int)>;

// Runs the installer of `app_id` and waits for it, up to `timeout` in all;
// an installer that answers 1618 is started again, four times at most. Every
// failure is a result. Blocks: call it on a pool sequence that may block.
// `progress_callback` runs on the calling thread.
InstallerRunResult RunApplicationInstaller(
    UpdaterScope scope,
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    bool usage_stats_enabled,
    base::TimeDelta timeout,
    InstallerProgressCallback progress_callback);

// "pv" of the application's Clients key, or `default_version` when it is
// missing or not a valid version.
base::Version ReadRegisteredAppVersion(UpdaterScope scope,
                                       const std::string& app_id,
                                       const base::Version& default_version);

// The steps of a run, open to tests.

// The application's ClientState key (32-bit view) opened with `access`.
std::optional<base::win::RegistryKey> OpenAppClientStateKey(
    UpdaterScope scope,
    const std::string& app_id,
    REGSAM access);
bool AppClientStateKeyExists(UpdaterScope scope, const std::string& app_id);
// Deletes the progress and the five result values; true when none is left.
bool ClearInstallerValues(UpdaterScope scope, const std::string& app_id);
// Reads the result values, moves them to their "Last" names and copies
// those to Software\Brackenfold\Update\. "Last" values that this run did
// not write are removed from both keys, so an older run's result is never
// shown for this one. None when the key cannot be opened.
std::optional<InstallerRegistryOutcome> ReadInstallerValues(
    UpdaterScope scope,
    const std::string& app_id);
InstallerRunResult MakeInstallerRunResult(
    const std::optional<InstallerRegistryOutcome>& outcome,
    int exit_code);
// Copies type and data of one value; false when the source is missing or
// the write fails.
bool CopyRegistryValue(const base::win::RegistryKey& source,
                       const wchar_t* source_name,
                       base::win::RegistryKey& target,
                       const wchar_t* target_name);

// Replaces the sleep between the starts of an installer that answers 1618,
// for tests; null restores it.
using InstallerRetrySleepForTesting = void (*)(base::TimeDelta delay);
void SetInstallerRetrySleepForTesting(InstallerRetrySleepForTesting sleep);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_API_H_
