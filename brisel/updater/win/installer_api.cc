/*
 * Runs an application's .msi or .exe installer within a time limit and turns its exit code and the
 * values it leaves in the registry into one InstallerRunResult. RunApplicationInstaller drives the
 * sequence: it clears old values, starts the process, passes on progress while output arrives,
 * then has ReadInstallerValues collect the values and MakeInstallerRunResult weigh them against
 * the exit code. The registry is the state shared with the installer, so clearing must come before
 * the start and reading after the end. Reading also moves the values to their "Last" names and
 * copies those to the updater's own key. A run that finds another installation in progress is
 * tried again after a growing delay.
 */
#include "brisel/updater/win/installer_api.h"

#include <windows.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/elapsed_timer.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/installer_command_line.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

using ErrorCategory = UpdateService::ErrorCategory;

// Null means a real sleep. This is a plain global without a lock, so set it before a run starts on
// another thread.
InstallerRetrySleepForTesting g_retry_sleep_for_testing = nullptr;

// Five tries at most: the first start and up to three retries.
constexpr int kInstallerAttempts = 4;
// RunApplicationInstaller doubles this after each wait, so the waits are 5, 10 and 20 seconds, 35
// in total, if the time limit allows them.
constexpr base::TimeDelta kFirstRetryDelay = base::Seconds(5);

// Each result value and the name it is kept under after a run.
struct LastValueName {
  const wchar_t* name;
  const wchar_t* last_name;
};
// InstallerProgress has no entry: it matters only while the installer runs, so it is not kept and
// is removed by ClearInstallerValues instead.
constexpr LastValueName kLastValueNames[] = {
    {kRegValueInstallerResult, kRegValueLastInstallerResult},
    {kRegValueInstallerError, kRegValueLastInstallerError},
    {kRegValueInstallerExtraCode1, kRegValueLastInstallerExtraCode1},
    {kRegValueInstallerResultUIString, kRegValueLastInstallerResultUIString},
    {kRegValueInstallerSuccessLaunchCmdLine,
     kRegValueLastInstallerSuccessLaunchCmdLine},
};

// The extension includes its dot, and case is ignored: "setup.EXE" matches L".exe", while a file
// without an extension matches neither type.
bool HasExtension(const base::FilePath& path, std::wstring_view extension) {
  const std::wstring actual = path.GetFinalExtension();
  return actual.size() == extension.size() &&
         base::FilePath::CompareCaseFolded(actual, extension) == 0;
}

void SleepBeforeRetry(base::TimeDelta delay) {
  if (g_retry_sleep_for_testing) {
    g_retry_sleep_for_testing(delay);
    return;
  }
  base::PlatformThread::Sleep(delay);
}

// A missing value and a failed read both give nullopt, so a stored 0 stays distinct from no value.
std::optional<DWORD> ReadDword(const base::win::RegistryKey& key,
                               const wchar_t* name) {
  DWORD value = 0;
  if (key.ReadValueDW(name, &value) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// Text that does not convert cleanly to UTF-8 counts as absent, so no half-converted string
// reaches the result.
std::optional<std::string> ReadUtf8String(const base::win::RegistryKey& key,
                                          const wchar_t* name) {
  std::wstring wide;
  if (key.ReadValue(name, &wide) != ERROR_SUCCESS)
    return std::nullopt;
  std::string utf8;
  if (!base::ConvertUTF16ToUTF8(wide.data(), wide.size(), &utf8))
    return std::nullopt;
  return utf8;
}

// Logs a registry call that failed with `result`, naming what it was for.
void LogRegistryFailure(LONG result, std::string_view what) {
  ::logging::WindowsErrorLogMessage(__FILE__, __LINE__,
                                    ::logging::LOGGING_WARNING,
                                    static_cast<DWORD>(result))
          .stream()
      << what;
}

// Removes the "Last" value `name` of `key`. One that is not there is gone
// already; any other failure leaves an older result standing, so it is
// logged.
void DeleteLastValue(base::win::RegistryKey& key, const wchar_t* name) {
  const LONG result = key.DeleteValue(name);
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    LogRegistryFailure(result,
                       "could not delete: " + base::ConvertWideToUTF8(name));
  }
}

// Removes the "Last" values from the updater's key of the scope, for a run
// whose values cannot be moved there: what stays would be an earlier
// application's result.
void ClearUpdaterLastValues(UpdaterScope scope) {
  base::win::RegistryKey updater_key;
  // Opened rather than created, so that clearing never makes a key that was not there.
  const LONG opened = updater_key.Open(ScopeToRegistryRoot(scope), kUpdaterKey,
                                       Wow6432Access(KEY_SET_VALUE));
  // Without the key there is nothing to clear.
  if (opened == ERROR_FILE_NOT_FOUND)
    return;
  if (opened != ERROR_SUCCESS) {
    LogRegistryFailure(opened,
                       "could not open the updater's key to clear the last "
                       "installer result");
    return;
  }
  for (const LastValueName& names : kLastValueNames)
    DeleteLastValue(updater_key, names.last_name);
}

// Runs through the observer while the installer is still working. Output serves as the occasion to
// read the progress value, and an empty span still leads to a read and a callback.
void OnInstallerOutput(UpdaterScope scope,
                       const std::string& app_id,
                       const InstallerProgressCallback& progress_callback,
                       const base::Process& process,
                       std::span<const char> output) {
  if (!output.empty()) {
    VLOG(1) << "Installer pid: " << process.Pid()
            << ", output: " << std::string_view(output.data(), output.size());
  }
  // Stays -1 when the key or the value cannot be read, which lets the callback tell unknown
  // progress from 0 percent.
  int progress = -1;
  if (std::optional<base::win::RegistryKey> key =
          OpenAppClientStateKey(scope, app_id, KEY_READ)) {
    if (std::optional<DWORD> value =
            ReadDword(*key, kRegValueInstallerProgress)) {
      // The comparison is made on the unsigned value before the cast: 37 stays 37, 250 becomes
      // 100, and 0xFFFFFFFF also becomes 100 instead of turning into -1.
      progress = *value < 100 ? static_cast<int>(*value) : 100;
    }
  }
  VLOG(1) << "Installer pid: " << process.Pid()
          << ", installer progress: " << progress;
  if (!progress_callback.is_null())
    progress_callback.Run(progress);
}

}  // namespace

// Gives nullopt for an id that is not valid UTF-8, for a missing key and for refused access alike;
// callers cannot tell these apart. The returned key is owned by the caller.
std::optional<base::win::RegistryKey> OpenAppClientStateKey(
    UpdaterScope scope,
    const std::string& app_id,
    REGSAM access) {
  std::wstring wide_app_id;
  if (!base::ConvertUTF8ToWide(app_id.data(), app_id.size(), &wide_app_id))
    return std::nullopt;
  base::win::RegistryKey key;
  if (key.Open(ScopeToRegistryRoot(scope),
               GetAppClientStateKey(wide_app_id).c_str(),
               Wow6432Access(access)) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return key;
}

// False can also mean that the key exists but may not be queried, since it rests on a successful
// open.
bool AppClientStateKeyExists(UpdaterScope scope, const std::string& app_id) {
  return OpenAppClientStateKey(scope, app_id, KEY_QUERY_VALUE).has_value();
}

// Returns true only if the key could be opened for writing and none of the values is left. An
// application without a key gives false, although it has nothing to clear.
bool ClearInstallerValues(UpdaterScope scope, const std::string& app_id) {
  if (!AppClientStateKeyExists(scope, app_id))
    return false;
  std::optional<base::win::RegistryKey> key =
      OpenAppClientStateKey(scope, app_id, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key)
    return false;
  bool all_absent = true;
  for (const wchar_t* name :
       {kRegValueInstallerProgress, kRegValueInstallerResult,
        kRegValueInstallerError, kRegValueInstallerExtraCode1,
        kRegValueInstallerResultUIString,
        kRegValueInstallerSuccessLaunchCmdLine}) {
    if (key->HasValue(name))
      key->DeleteValue(name);
    // Absence is checked by looking again, not by the result of the deletion, so a value that was
    // never there counts as cleared.
    all_absent = all_absent && !key->HasValue(name);
  }
  return all_absent;
}

// Copies the raw bytes together with their type, so the same code serves numbers and strings.
// Source and target may be the same key under different names, which is how ReadInstallerValues
// renames a value.
bool CopyRegistryValue(const base::win::RegistryKey& source,
                       const wchar_t* source_name,
                       base::win::RegistryKey& target,
                       const wchar_t* target_name) {
  DWORD size = 0;
  DWORD type = REG_NONE;
  // The first query has no buffer and only fetches the size. If the value grows before the second
  // query, that one fails and nothing is written.
  if (source.QueryValueRaw(source_name, nullptr, &size, &type) !=
      ERROR_SUCCESS) {
    return false;
  }
  std::vector<uint8_t> data(size);
  if (source.QueryValueRaw(source_name, data.data(), &size, &type) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LONG result = target.WriteValue(target_name, data.data(), size, type);
  if (result != ERROR_SUCCESS) {
    LogRegistryFailure(
        result, "could not write: " + base::ConvertWideToUTF8(target_name));
    return false;
  }
  return true;
}

// Reading consumes the values: they are moved away, so a second call for the same run would find
// no result. Nullopt means the key could not be opened; an outcome with empty fields means it
// could, but held nothing usable.
std::optional<InstallerRegistryOutcome> ReadInstallerValues(
    UpdaterScope scope,
    const std::string& app_id) {
  // Opened for reading alone first, so that the outcome can still be returned when write access is
  // refused further down.
  std::optional<base::win::RegistryKey> key =
      OpenAppClientStateKey(scope, app_id, KEY_READ);
  if (!key) {
    ClearUpdaterLastValues(scope);
    return std::nullopt;
  }

  InstallerRegistryOutcome outcome;
  if (std::optional<DWORD> result = ReadDword(*key, kRegValueInstallerResult)) {
    if (*result <= static_cast<DWORD>(InstallerApiResult::kExitCode)) {
      outcome.installer_result = static_cast<InstallerApiResult>(*result);
    } else {
      // Only 0 to 4 are defined; another value is no result at all.
      LOG(WARNING) << "Invalid `InstallerResult` in the registry, ignored: "
                   << *result;
    }
  }
  const bool has_result = outcome.installer_result.has_value();
  if (std::optional<DWORD> error = ReadDword(*key, kRegValueInstallerError)) {
    // Registry numbers are unsigned, while error codes are signed: 0x80070643 is kept as
    // -2147023293.
    outcome.installer_error = static_cast<int32_t>(*error);
    VLOG_IF(1, !has_result) << "No `InstallerResult` found in the registry. "
                               "`InstallerError` will be ignored: "
                            << *outcome.installer_error;
  }
  if (std::optional<DWORD> extra =
          ReadDword(*key, kRegValueInstallerExtraCode1)) {
    outcome.installer_extracode1 = static_cast<int32_t>(*extra);
    VLOG_IF(1, !has_result) << "No `InstallerResult` found in the registry. "
                               "`InstallerExtraCode1` will be ignored: "
                            << *outcome.installer_extracode1;
  }
  outcome.installer_text =
      ReadUtf8String(*key, kRegValueInstallerResultUIString);
  // The condition also tests the text itself, because the message dereferences it.
  VLOG_IF(1, !has_result && outcome.installer_text)
      << "No `InstallerResult` found in the registry. "
         "`InstallerResultUIString` will be ignored: "
      << *outcome.installer_text;
  outcome.installer_cmd_line =
      ReadUtf8String(*key, kRegValueInstallerSuccessLaunchCmdLine);
  VLOG_IF(1, !has_result && outcome.installer_cmd_line)
      << "No `InstallerResult` found in the registry. "
         "`InstallerSuccessLaunchCmdLine` will be ignored: "
      << *outcome.installer_cmd_line;

  // Move this run's values to their "Last" names. A "Last" value that this
  // run did not write would show an older run's result as this one's, so it
  // goes. An invalid result is not passed on to the readers of "Last".
  std::optional<base::win::RegistryKey> app_key = OpenAppClientStateKey(
      scope, app_id, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  if (!app_key) {
    // The outcome is still valid for this run; only the record of it cannot be updated, so the
    // updater's key must not go on showing an earlier one.
    ClearUpdaterLastValues(scope);
    return outcome;
  }
  for (const LastValueName& names : kLastValueNames) {
    // Compares pointers, not text. This works because the table entry was initialized from the
    // same constant.
    const bool is_result = names.name == kRegValueInstallerResult;
    if ((!is_result || has_result) &&
        CopyRegistryValue(*app_key, names.name, *app_key, names.last_name)) {
      app_key->DeleteValue(names.name);
      continue;
    }
    DeleteLastValue(*app_key, names.last_name);
    // Reached for the result when it was invalid, missing or could not be copied. Deleting the
    // source keeps it from being read as the result of a later attempt.
    if (is_result)
      app_key->DeleteValue(names.name);
  }

  base::win::RegistryKey updater_key;
  const LONG created =
      updater_key.Create(ScopeToRegistryRoot(scope), kUpdaterKey,
                         Wow6432Access(KEY_SET_VALUE | KEY_CREATE_SUB_KEY));
  if (created != ERROR_SUCCESS) {
    LogRegistryFailure(created,
                       "could not open the updater's key to copy the last "
                       "installer result");
    return outcome;
  }
  for (const LastValueName& names : kLastValueNames) {
    // Copies from the "Last" names, since the loop above has already moved the values there. If
    // this run wrote no text, for example, the copy fails and the updater's older text is deleted,
    // so both keys describe the same run.
    if (!CopyRegistryValue(*app_key, names.last_name, updater_key,
                           names.last_name)) {
      DeleteLastValue(updater_key, names.last_name);
    }
  }
  return outcome;
}

// The registry result wins over the exit code, but only if there is one. With InstallerError 7, no
// InstallerResult and exit code 0, the outcome is dropped and the run is a success.
InstallerRunResult MakeInstallerRunResult(
    const std::optional<InstallerRegistryOutcome>& outcome,
    int exit_code) {
  // Every branch below sets installer_result, which the dereference after them relies on.
  InstallerRegistryOutcome used;
  if (outcome && outcome->installer_result) {
    used = *outcome;
    // An installer that defers to its exit code and exits with 0 has succeeded; without this
    // change it would end up as a failure without a code.
    if (*used.installer_result == InstallerApiResult::kExitCode &&
        exit_code == 0) {
      used.installer_result = InstallerApiResult::kSuccess;
    }
  } else if (exit_code != 0) {
    used.installer_result = InstallerApiResult::kExitCode;
    used.installer_error = exit_code;
  } else {
    used.installer_result = InstallerApiResult::kSuccess;
  }

  InstallerRunResult result;
  // Set before the success return, so the extra code is passed on for successes and failures
  // alike.
  result.extra_code1 = used.installer_extracode1.value_or(0);
  if (*used.installer_result == InstallerApiResult::kSuccess) {
    result.error_category = ErrorCategory::kNone;
    result.error_code = 0;
    result.installer_cmd_line = used.installer_cmd_line.value_or("");
    return result;
  }
  // The installer's own error comes first, then the exit code. Exit code 1603 without registry
  // values gives 1603; a reported failure where both are 0 gets a substitute code, so that a
  // failure never carries 0.
  int32_t code = used.installer_error.value_or(exit_code);
  if (code == 0)
    code = kErrorInstallerFailedWithoutCode;
  // The code is kept even when the category becomes kNone: exit code 3010 gives kNone with
  // error_code 3010, so callers can still see that a restart is due.
  result.error_code = code;
  // ERROR_SUCCESS_REBOOT_INITIATED, ERROR_SUCCESS_REBOOT_REQUIRED and
  // ERROR_SUCCESS_RESTART_REQUIRED: installed, a restart is due.
  result.error_category = (code == 1641 || code == 3010 || code == 3011)
                              ? ErrorCategory::kNone
                              : ErrorCategory::kInstaller;
  result.installer_text = used.installer_text.value_or("");
  return result;
}

// Blocks the calling thread until the installer ends, the time runs out or the attempts are used
// up. Errors of category kInstall come from this function itself; those the installer reports come
// from MakeInstallerRunResult.
InstallerRunResult RunApplicationInstaller(
    UpdaterScope scope,
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    bool usage_stats_enabled,
    base::TimeDelta timeout,
    InstallerProgressCallback progress_callback) {
  const bool is_msi = HasExtension(installer_path, L".msi");
  if (!is_msi && !HasExtension(installer_path, L".exe")) {
    return {ErrorCategory::kInstall, kErrorApplicationInstallerFailed,
            kErrorUnsupportedInstallerType};
  }

  // Values left by an earlier run, such as one that timed out, would otherwise be read as this
  // run's. A failure to clear does not stop the run.
  ClearInstallerValues(scope, app_id);

  const std::wstring wide_arguments = base::ConvertUTF8ToWide(arguments);
  const std::wstring command_line =
      is_msi ? BuildMsiInstallerCommandLine(wide_arguments, installer_data_file,
                                            installer_path)
             : BuildExeInstallerCommandLine(wide_arguments, installer_data_file,
                                            installer_path);
  VLOG(1) << "Running application installer: "
          << base::ConvertWideToUTF8(command_line);

  base::ProcessLaunchOptions options;
  options.hide_window = true;
  options.environment_changes[kEnvIsMachine] =
      scope == UpdaterScope::kSystem ? L"1" : L"0";
  options.environment_changes[kEnvUsageStatsEnabled] =
      usage_stats_enabled ? L"1" : L"0";

  // Captures by reference, so the observer must not be kept beyond this function.
  const base::AppOutputObserver observer = [&](const base::Process& process,
                                               std::span<const char> output) {
    OnInstallerOutput(scope, app_id, progress_callback, process, output);
  };

  // One timer covers all attempts and the waits between them. With a limit of 60 seconds, a first
  // try of 40 and a wait of 5, the second try gets 15.
  const base::ElapsedTimer timer;
  base::TimeDelta delay = kFirstRetryDelay;
  for (int attempt = 0;
       attempt < kInstallerAttempts && timer.Elapsed() < timeout; ++attempt) {
    if (attempt > 0) {
      VLOG(1) << "Retrying: " << attempt;
      SleepBeforeRetry(delay);
      delay *= 2;
    }
    // The service's own TEMP is the system's shared one, where any user
    // makes and owns entries: an installer running as SYSTEM unpacks into a
    // directory of its own in the secure temporary directory instead.
    std::optional<base::FilePath> temp_dir;
    if (scope == UpdaterScope::kSystem) {
      temp_dir = CreateInstallTempDir();
      if (!temp_dir) {
        // Must directly follow the failed call, before logging or anything else can change the
        // last error.
        const HRESULT error = HResultFromLastError();
        LOG(ERROR) << "No temporary directory for the installer";
        return {ErrorCategory::kInstall, kErrorApplicationInstallerLaunchFailed,
                error};
      }
      // GetTempPath looks at TMP before TEMP, so both have to name the directory. The options
      // outlive the attempt, and each new attempt replaces the path of the directory before it.
      options.environment_changes[L"TEMP"] = temp_dir->value();
      options.environment_changes[L"TMP"] = temp_dir->value();
    }
    int exit_code = -1;
    base::AppOutputStatus status = base::AppOutputStatus::kLaunchFailed;
    base::TimeDelta remaining = timeout - timer.Elapsed();
    // The loop checks the time before the wait, which can use up the rest: 58 of 60 seconds spent
    // plus a wait of 5 leaves -3, which is raised to zero.
    if (remaining.is_negative())
      remaining = base::TimeDelta();
    base::GetAppOutputWithTimeout(command_line, /*include_standard_error=*/true,
                                  nullptr, &exit_code, remaining, options,
                                  observer, &status);
    if (status == base::AppOutputStatus::kStillRunning) {
      // The installer is left running; its values are cleared before the
      // application's next run. Its temporary directory stays with it: the
      // sweep of ended runs' directories takes it once nothing uses it.
      VLOG(1) << "Installer timed out";
      return {ErrorCategory::kInstall, kErrorApplicationInstallerTimedOut, 0};
    }
    // Read before the directory's deletion sets another.
    const HRESULT launch_error = status == base::AppOutputStatus::kLaunchFailed
                                     ? HResultFromLastError()
                                     : S_OK;
    // Comes before the launch check so that a failed start leaves no directory behind. A failed
    // deletion is only logged and does not change the installer's result.
    if (temp_dir && !base::DeletePathRecursively(*temp_dir)) {
      LOG(WARNING) << "Could not delete the installer's temporary directory "
                   << temp_dir->value();
    }
    if (status == base::AppOutputStatus::kLaunchFailed) {
      VLOG(1) << "Installer failed to launch";
      return {ErrorCategory::kInstall, kErrorApplicationInstallerLaunchFailed,
              launch_error};
    }
    InstallerRunResult result =
        MakeInstallerRunResult(ReadInstallerValues(scope, app_id), exit_code);
    VLOG(1) << "Installer exit code: " << result.error_code;
    // Only this code leads to another attempt; any other result, success or failure, is final. The
    // values of the failed attempt have already been moved to their "Last" names, so the next
    // attempt does not read them.
    if (result.error_code != kErrorInstallAlreadyRunning)
      return result;
  }
  // Reached when the last attempt still met another installation, or when the time ran out before
  // a further one could begin.
  return {ErrorCategory::kInstall, kErrorApplicationInstallerMsiInProgress, 0};
}

// Falls back to the default for a missing key, a missing value and a version that does not parse,
// so a valid default guarantees a valid return value.
base::Version ReadRegisteredAppVersion(UpdaterScope scope,
                                       const std::string& app_id,
                                       const base::Version& default_version) {
  base::win::RegistryKey key;
  std::wstring pv;
  if (key.Open(ScopeToRegistryRoot(scope), GetAppClientsKey(app_id).c_str(),
               Wow6432Access(KEY_READ)) != ERROR_SUCCESS ||
      key.ReadValue(kRegValuePv, &pv) != ERROR_SUCCESS) {
    return default_version;
  }
  const base::Version version(base::ConvertWideToUTF8(pv));
  return version.IsValid() ? version : default_version;
}

// Passing null restores the real sleep.
void SetInstallerRetrySleepForTesting(InstallerRetrySleepForTesting sleep) {
  g_retry_sleep_for_testing = sleep;
}

}  // namespace updater
