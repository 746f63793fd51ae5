// Where the updater keeps its files in each scope, and the names it gives
// itself to the outside (user agent, scheduled tasks, services).
#ifndef BRISEL_UPDATER_UTIL_UTIL_H_
#define BRISEL_UPDATER_UTIL_UTIL_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/process_handle.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"

namespace updater {

inline constexpr char kMakerDirectoryName[] = "Brackenfold";
inline constexpr char kProductUpdaterName[] = "QuorviaUpdater";
inline constexpr wchar_t kExecutableName[] = L"updater.exe";
inline constexpr wchar_t kCrxCacheDirectoryName[] = L"crx_cache";
inline constexpr wchar_t kLogFileName[] = L"updater.log";
inline constexpr wchar_t kHistoryFileName[] = L"updater_history.jsonl";
inline constexpr wchar_t kCrashDatabaseDirectoryName[] = L"Crashpad";
inline constexpr wchar_t kLegacyUpdaterDirectoryName[] = L"Update";
inline constexpr wchar_t kLegacyUpdaterExeName[] = L"BrackenfoldUpdate.exe";

// Markers in the names of temporary directories that earlier runs may have
// left behind, in the order they are looked for; the downloads and unpacked
// packages come first.
inline constexpr const wchar_t* kLeftoverTempDirectoryMarkers[] = {
    L"_brisel_url_fetcher_",
    L"_brisel_Unpacker_BeginUnzipping",
    L"_brisel_BITS_",
};
// Of those, the directories that live only as long as the run that made
// them: a BITS job outlives its run, and a later run takes it up again.
inline constexpr std::span<const wchar_t* const> kRunTempDirectoryMarkers(
    kLeftoverTempDirectoryMarkers,
    2);

// Every path is empty when the scope's base directory cannot be found.
std::optional<base::FilePath> GetInstallDirectory(UpdaterScope scope);
std::optional<base::FilePath> GetVersionedInstallDirectory(
    UpdaterScope scope,
    const base::Version& version = base::Version(kUpdaterVersion));
std::optional<base::FilePath> GetUpdaterExecutablePath(
    UpdaterScope scope,
    const base::Version& version = base::Version(kUpdaterVersion));
// Not created.
std::optional<base::FilePath> GetCrashDatabasePath(UpdaterScope scope);
// Created with its parents; empty when that fails.
std::optional<base::FilePath> EnsureCrashDatabasePath(UpdaterScope scope);
std::optional<base::FilePath> GetCrxCacheDirectory(UpdaterScope scope);
std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope);
std::optional<base::FilePath> GetHistoryFilePath(UpdaterScope scope);
std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope);

base::FilePath GetUpdaterExeName();

// Where CreateInstallTempDir makes its directories: the secure system
// temporary directory for an administrator, else the user's.
std::optional<base::FilePath> GetInstallTempBaseDirectory();
// The process id in the name of a directory that a run made with
// CreateTemporaryDirInDir (`prefix`, the process id, "_", a number); none
// for any other name.
std::optional<base::ProcessId> RunDirectoryOwner(std::wstring_view name,
                                                 std::wstring_view prefix);
// The same for CreateInstallTempDir's directories ("Brackenfold<pid>_<n>").
std::optional<base::ProcessId> InstallTempDirOwner(std::wstring_view name);
// Whether the run that made a directory at `made` as process `pid` may still
// be alive: false when no process has the id, it has exited, or it started
// after the directory was made (the id was reused).
bool RunDirectoryOwnerAlive(base::ProcessId pid, base::Time made);
// Whether a live process runs from a program under `directory`, or another
// process holds the directory or anything under it open, or this process
// made it for one of its runs: then a run of it still lives, whatever
// process made the directory. Asking makes no open of anyone else fail;
// when the answer cannot be had, the directory is in use.
bool IsDirectoryInUse(const base::FilePath& directory);
// Whether the process runs under Wine: its ntdll exports wine_get_version,
// Windows' does not.
bool IsRunningUnderWine();
// Deletes the directories of CreateInstallTempDir in `base_directory` whose
// run has ended (killed runs leave theirs behind): its process is gone, or
// the id now names a process that started after the directory was made,
// and no live process runs from it or holds it open. A directory that a
// failed rollback kept (KeepRollbackBackups) stays.
void DeleteStaleInstallTempDirs(const base::FilePath& base_directory);
// The same for the download and unpack directories that the update client
// makes in `temp_directory` (the secure temporary directory).
void DeleteStaleUpdateClientTempDirs(const base::FilePath& temp_directory);
// Marks `directory`, a directory of CreateInstallTempDir holding what a
// rollback of a setup of `scope` could not put back, so that the sweeps of
// ended runs keep it; false when the mark cannot be made.
bool KeepRollbackBackups(UpdaterScope scope, const base::FilePath& directory);
// Deletes the directories in `base_directory` that failed rollbacks of
// setups of `scope` (by this user, in the user scope) kept, with their
// marks: a later setup of the scope has succeeded.
void DeleteKeptRollbackBackups(UpdaterScope scope,
                               const base::FilePath& base_directory);
// A new private directory for an application installer, named
// "Brackenfold..." in the secure system temporary directory for an
// administrator, else in the user's; the caller deletes it. Deletes the
// directories of earlier runs that have ended first, the update client's
// too.
std::optional<base::FilePath> CreateInstallTempDir();
// The same directory, owned by a scope that deletes it with everything in
// it; null when it cannot be made.
std::unique_ptr<base::TempDirScope> CreateSecureTempDir();

// Seals the UTF-8 byte-order mark and `installer_data` into a new file in
// `directory` for the application's installer, which opens it with the
// built-in envelope key; the caller deletes the file. None when the
// directory is missing, the data is empty or a step fails (a file created
// before the failing step stays). Only the size of the data is logged.
std::optional<base::FilePath> WriteInstallerDataToTempFile(
    const base::FilePath& directory,
    const std::string& installer_data);

// The user agent of every HTTP request: "QuorviaUpdater <version>".
std::string GetUpdaterUserAgent(const base::Version& version);

// "QuorviaUpdater Task System 1.2.3.4" (or "User").
std::wstring GetTaskDescription(UpdaterScope scope,
                                const base::Version& version);
// The display name without whitespace: "QuorviaUpdaterTaskSystem1.2.3.4".
std::wstring GetTaskNamePrefix(UpdaterScope scope,
                               const base::Version& version);
// "QuorviaUpdaterInternalService1.2.3.4" or "QuorviaUpdaterService1.2.3.4".
std::wstring GetServiceName(bool is_internal_service,
                            const base::Version& version);

// Directories in the secure temporary directory that hold the product name
// and one of the leftover markers.
void EnumerateLeftoverTempDirectories(
    const std::function<void(const base::FilePath&)>& visitor);
// The same in `temp_directory`.
void EnumerateLeftoverTempDirectories(
    const base::FilePath& temp_directory,
    const std::function<void(const base::FilePath&)>& visitor);

// Files under `directory` (recursively), in enumeration order, for which
// `predicate` holds; none for an empty path.
std::vector<base::FilePath> FindFilesMatching(
    const base::FilePath& directory,
    const std::function<bool(const base::FilePath&)>& predicate);

// 1 to 256 printable ASCII bytes, without "/" or "\", not starting with ".":
// the id may become a registry key and a directory name.
bool IsValidAppId(std::string_view app_id);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_UTIL_H_
