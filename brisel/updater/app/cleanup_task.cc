/*
 * Removes what old updater versions and killed runs leave on disk. CleanupTask::Run sends CleanUp
 * to a pool thread, which uninstalls and deletes old versions, ends installers that never got
 * going and then sweeps the temporary directories. Installers have to end before the sweep, since
 * Windows does not delete the program file of a process that still exists. The reply returns to
 * the calling sequence to trim the CRX cache and drop the empty application id. Failures along the
 * way are logged or passed over, and the later steps still run.
 */
#include "brisel/updater/app/cleanup_task.h"

#include <windows.h>

#include <tlhelp32.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/utils.h"

namespace updater {
namespace {

constexpr int kDeleteAttempts = 5;

// What unpacking names its directories, before the process id and a number.
constexpr wchar_t kUnpackDirMarker[] = L"_brisel_Unpacker_BeginUnzipping";

// The thread information class that reads a thread's suspend count.
constexpr int kThreadSuspendCount = 35;
using NtQueryInformationThreadFunction = LONG(WINAPI*)(HANDLE thread,
                                                       int information_class,
                                                       void* information,
                                                       ULONG length,
                                                       ULONG* returned);

// Whether the process was created suspended and never resumed: its only
// thread, the first, is still suspended, so none of its code has run. Once
// resumed, a process has started, and ending it could leave its work half
// done.
bool HasNeverStarted(base::ProcessId pid) {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop has to
  // pick out the threads of `pid` itself.
  const base::win::ScopedHandle snapshot(
      ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  // Each failure in this function answers false, which makes the caller leave the process alone.
  if (!snapshot.IsValid()) {
    return false;
  }
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  int threads = 0;
  DWORD first_thread = 0;
  for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
       more = ::Thread32Next(snapshot.Get(), &entry)) {
    // The count rises for each thread of the process, but only the first one's id is kept.
    if (entry.th32OwnerProcessID == pid && threads++ == 0) {
      first_thread = entry.th32ThreadID;
    }
  }
  // None means that the process has gone; several mean that it is no longer as it was created.
  if (threads != 1) {
    return false;
  }
  // Looked up once and kept. ntdll is loaded in every Windows process, so its handle is there
  // without loading it; a failed lookup gives null, which is tested below.
  static const auto query = reinterpret_cast<NtQueryInformationThreadFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                               "NtQueryInformationThread")));
  const base::win::ScopedHandle thread(
      ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, first_thread));
  ULONG suspend_count = 0;
  // A negative status is a failure. A thread created suspended has a count of 1, and resuming it
  // brings that to 0.
  return query && thread.IsValid() &&
         query(thread.Get(), kThreadSuspendCount, &suspend_count,
               sizeof(suspend_count), nullptr) >= 0 &&
         suspend_count > 0;
}

// The unpack directory in `temp_directory` that holds `image`, at any
// depth; empty when there is none.
base::FilePath UnpackDirectoryOf(const base::FilePath& temp_directory,
                                 const base::FilePath& image) {
  // The closing backslash keeps a sibling out: with C:\T as the directory, C:\T2\a.exe does not
  // match.
  const std::wstring prefix =
      temp_directory.StripTrailingSeparators().value() + L"\\";
  const std::wstring& path = image.value();
  // The length test comes first so that the comparison stays within `path`. The comparison ignores
  // case, as Windows file names do.
  if (path.size() <= prefix.size() ||
      ::CompareStringOrdinal(path.c_str(), static_cast<int>(prefix.size()),
                             prefix.c_str(), static_cast<int>(prefix.size()),
                             TRUE) != CSTR_EQUAL) {
    return base::FilePath();
  }
  // For C:\T and C:\T\X1\sub\a.exe the prefix has 5 characters and the next separator is at 7,
  // which gives C:\T\X1. A program lying directly in C:\T has no further separator and so no
  // directory. The name itself is not judged here; EndLeftoverInstallers does that.
  const size_t end = path.find_first_of(L"\\/", prefix.size());
  if (end == std::wstring::npos) {
    return base::FilePath();
  }
  return temp_directory.Append(path.substr(prefix.size(), end - prefix.size()));
}

bool DeleteRecursively(const base::FilePath& path) {
  return base::DeletePathRecursively(path);
}

// Lets the old version's own program uninstall it, then deletes the directory whatever came of
// that. It blocks for as long as the waits in `options` allow.
void CleanUpVersion(UpdaterScope scope,
                    const base::FilePath& directory,
                    const CleanupTask::Options& options) {
  VLOG(1) << "operator()"
          << " cleaning up " << directory;
  const base::CommandLine command_line = MakeUninstallSelfCommandLine(
      scope, directory.Append(GetUpdaterExeName()));
  base::ProcessLaunchOptions launch_options;
  launch_options.hide_window = true;
  const base::Process process =
      base::LaunchProcessWithOptions(command_line, launch_options);
  if (process.IsValid()) {
    int exit_code = 0;
    // On a time-out the wait returns false, so no exit code is reported. The program is not ended,
    // and while it runs its file makes the delete below fail.
    if (process.WaitForExitWithTimeout(options.uninstall_wait, &exit_code) &&
        exit_code != 0) {
      VLOG(1) << "Failed to uninstall " << directory << " with exit code "
              << exit_code;
    }
  } else {
    VLOG(1) << "Failed to launch uninstall process for " << directory;
  }
  // Also reached when the program could not be started, so a version directory without one is
  // still removed.
  base::PlatformThread::Sleep(options.pause_before_delete);
  if (!update_client::RetryFileOperation(
          base::BindRepeating(&DeleteRecursively), directory, kDeleteAttempts,
          options.delete_retry_pause)) {
    VLOG(1) << "Failed to delete " << directory;
  }
}

void CleanUp(UpdaterScope scope, const CleanupTask::Options& options) {
  const base::Version cutoff = CleanupCutoffVersion(
      options.running_version.value_or(base::Version(kUpdaterVersion)));
  const std::optional<base::FilePath> install_directory =
      options.install_directory ? options.install_directory
                                : GetInstallDirectory(scope);
  // An invalid cutoff means that no version is old enough, and this whole step is passed over.
  if (install_directory && cutoff.IsValid()) {
    // Collected first, so that nothing is deleted while the directory is being enumerated.
    std::vector<base::FilePath> old_versions;
    base::FileEnumerator(*install_directory, /*recursive=*/false,
                         base::FileEnumerator::kDirectories)
        .ForEach([&](const base::FilePath& directory) {
          const base::Version version(directory.BaseName().ToUTF8());
          if (version.IsValid() && version.CompareTo(cutoff) <= 0)
            old_versions.push_back(directory);
        });
    for (const base::FilePath& directory : old_versions)
      CleanUpVersion(scope, directory, options);
  }
  // Only where downloads and unpacking make their directories: the process
  // temporary directory of the service is one that every user can write.
  base::FilePath temp_directory;
  if (options.temp_directory) {
    temp_directory = *options.temp_directory;
  } else if (!base::GetSecureTempDirectory(&temp_directory)) {
    // An empty path marks the failed lookup and turns off both steps below.
    temp_directory.clear();
  }
  if (!temp_directory.empty()) {
    // A server killed inside the start of an application's installer leaves
    // it suspended for good, holding its unpack directory.
    EndLeftoverInstallers(temp_directory);
    DeleteStaleTempDirs(temp_directory);
  }
  // What killed installs and setups left of their extraction directories.
  if (const std::optional<base::FilePath> install_temp =
          options.install_temp_directory ? options.install_temp_directory
                                         : GetInstallTempBaseDirectory()) {
    DeleteStaleInstallTempDirs(*install_temp);
  }
}

}  // namespace

// Ends a process only when every test in the loop holds: its program lies in an unpack directory,
// the run named by that directory is over, and it has never started. Whatever can't be opened or
// read is passed over.
void EndLeftoverInstallers(const base::FilePath& temp_directory) {
  const std::wstring prefix =
      base::ConvertUTF8ToWide(kProductUpdaterName) + kUnpackDirMarker;
  base::ProcessIterator processes(nullptr);
  for (const base::ProcessEntry* entry = processes.NextAccepted(); entry;
       entry = processes.NextAccepted()) {
    if (entry->th32ProcessID == ::GetCurrentProcessId()) {
      continue;
    }
    // The rights cover reading the program's path, ending the process and waiting for its end. The
    // open handle also keeps Windows from giving the process id to another process while the tests
    // below use it.
    const base::Process process = base::Process::Open(
        entry->th32ProcessID,
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE);
    if (!process.IsValid()) {
      continue;
    }
    // Room for 520 characters; with a longer path the query fails and the process is left alone.
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = static_cast<DWORD>(std::size(image));
    if (!::QueryFullProcessImageNameW(process.Handle(), 0, image, &size)) {
      continue;
    }
    const base::FilePath directory =
        UnpackDirectoryOf(temp_directory, base::FilePath(image));
    if (directory.empty()) {
      continue;
    }
    // The directory's name carries the process id of the run that made it, after `prefix`; a name
    // of another form gives no owner.
    const std::optional<base::ProcessId> owner =
        RunDirectoryOwner(directory.BaseName().value(), prefix);
    base::FileInfo info;
    // Windows reuses process ids, so the id alone does not identify the run; the directory's
    // creation time goes with it.
    if (!owner || !base::GetFileInfo(directory, &info) ||
        RunDirectoryOwnerAlive(*owner, info.creation_time)) {
      continue;
    }
    // One that runs may be changing its application; it ends by itself.
    if (!HasNeverStarted(entry->th32ProcessID)) {
      VLOG(1) << "Leaving a running application installer of an ended run: "
              << base::FilePath(image) << " (process " << entry->th32ProcessID
              << ")";
      continue;
    }
    LOG(WARNING) << "Ending an application installer left over from an "
                    "ended run: "
                 << base::FilePath(image) << " (process "
                 << entry->th32ProcessID << ")";
    // Waits for the end, so that the program's file is free when the caller goes on to delete the
    // directory.
    process.Terminate(1, /*wait=*/true);
  }
}

// An invalid result means that nothing is to be removed.
base::Version CleanupCutoffVersion(const base::Version& running_version) {
  if (!running_version.IsValid())
    return base::Version();
  const std::string text = running_version.GetString();
  const unsigned long first = std::stoul(text.substr(0, text.find('.')));
  return first < 8 ? base::Version() : base::Version(std::to_string(first - 8));
}

void DeleteStaleTempDirs(const base::FilePath& temp_directory,
                         base::TimeDelta retry_pause) {
  // Listed in full before the first delete, as deleting changes the directory being read.
  std::vector<base::FilePath> stale;
  EnumerateLeftoverTempDirectories(
      temp_directory,
      [&](const base::FilePath& path) { stale.push_back(path); });
  for (const base::FilePath& path : stale) {
    // An installer left running, or a download of a live run, still needs
    // its files.
    if (IsDirectoryInUse(path)) {
      VLOG(1) << "Keeping " << path << ": it is in use";
      continue;
    }
    // A directory that resists all attempts is only logged, and the sweep goes on to the next.
    if (!update_client::RetryFileOperation(
            base::BindRepeating(&DeleteRecursively), path, kDeleteAttempts,
            retry_pause)) {
      VLOG(1) << "Failed to delete " << path;
    }
  }
}

CleanupTask::CleanupTask(UpdaterScope scope,
                         base::SharedRef<Configurator> config)
    : CleanupTask(scope, std::move(config), Options()) {}

CleanupTask::CleanupTask(UpdaterScope scope,
                         base::SharedRef<Configurator> config,
                         Options options)
    : scope_(scope), config_(std::move(config)), options_(std::move(options)) {}

CleanupTask::~CleanupTask() = default;

void CleanupTask::Run(base::OnceClosure done) {
  // CleanUp waits for processes and sleeps, which the pool has to be told. It gets copies of the
  // scope and options, while the reply holds a reference that keeps the task and its configurator
  // alive until then.
  base::PostTaskAndReplyOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock().WithBaseSyncPrimitives(),
      base::BindOnce(&CleanUp, scope_, options_),
      base::BindOnce(
          [](base::SharedRef<CleanupTask> self, base::OnceClosure done) {
            base::SharedRef<PersistedData> persisted_data =
                self->config_->GetUpdaterPersistedData();
            // Keeps the cached packages of registered applications and hands `done` on to the
            // cache.
            self->config_->GetCrxCache()->RemoveIfNot(
                persisted_data->GetAppIds(), std::move(done));
            if (persisted_data->HasApp(""))
              persisted_data->RemoveApp("");
          },
          base::SharedRef<CleanupTask>(this), std::move(done)));
}

}  // namespace updater
