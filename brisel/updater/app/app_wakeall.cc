/*
 * Starts the updater of each version directory of a scope with the wake switch, and waits for one
 * before starting the next. The loop blocks, so AppWakeAll runs it on a thread pool and lets the
 * reply call Shutdown with its result. Failing to launch one version, or running out of time on
 * it, is logged and does not change the exit code.
 */
#include "brisel/updater/app/app_wakeall.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/version.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/setup_errors.h"

namespace updater {
namespace {

// Returns 0 after the walk, however many versions were woken, and an error only when the scope has
// no install directory.
int WakeAllVersions(UpdaterScope scope, base::TimeDelta wait) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  const std::optional<base::FilePath> install_directory =
      GetInstallDirectory(scope);
  if (!install_directory) {
    return kErrorNoInstallDirectory;
  }
  base::FileEnumerator(*install_directory, /*recursive=*/false,
                       base::FileEnumerator::kDirectories)
      .ForEach([&](const base::FilePath& directory) {
        // A name such as Crashpad does not parse as a version; the return leaves the lambda, so
        // only this directory is skipped.
        if (!base::Version(directory.BaseName().ToUTF8()).IsValid()) {
          return;
        }
        base::CommandLine command_line(directory.Append(GetUpdaterExeName()));
        command_line.AppendSwitch("wake");
        // Hands the scope on to the child; the user scope is the one without a switch.
        if (scope == UpdaterScope::kSystem) {
          command_line.AppendSwitch("system");
        }
        std::string text = "`";
        text += base::ConvertWideToUTF8(command_line.ToString());
        text += "`";
        VLOG(1) << "Launching " << text;
        base::Process process =
            base::LaunchProcessWithOptions(command_line, {});
        if (!process.IsValid()) {
          VPLOG(1) << text << " process invalid";
          return;
        }
        int exit_code = 0;
        if (process.WaitForExitWithTimeout(wait, &exit_code)) {
          VLOG(1) << text << " exited " << exit_code;
        } else {
          // Left running: the next version is woken anyway.
          VPLOG(1) << text << " timed out.";
        }
      });
  return 0;
}

class AppWakeAll : public App {
 public:
  explicit AppWakeAll(base::TimeDelta wait) : wait_(wait) {}

 private:
  ~AppWakeAll() override = default;

  void FirstTaskRun() override {
    // Launching may block and the wait holds the thread until a process ends, which the two traits
    // declare to the pool.
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, base::TaskAttributes().MayBlock().WithBaseSyncPrimitives(),
        base::BindOnce(&WakeAllVersions, Scope(), wait_),
        base::BindOnce(&App::Shutdown, base::SharedRef<App>(this)));
  }

  const base::TimeDelta wait_;
};

}  // namespace

base::SharedRef<App> MakeAppWakeAll(base::TimeDelta wait) {
  return base::MakeSharedRef<AppWakeAll>(wait);
}

}  // namespace updater
