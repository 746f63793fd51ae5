/*
 * Compares the stored OS version with the running one and, after an upgrade, launches the marked
 * commands of the registered applications on a thread pool. HasOSUpgraded makes the decision and
 * leaves the text for the commands in os_upgrade_, so it has to come before the launch. The stored
 * version moves forward only after the launches, and that keeps the next run from starting the
 * commands again.
 */
#include "brisel/updater/app/auto_run_on_os_upgrade_task.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/util/os_version.h"
#include "brisel/updater/win/app_command_runner.h"

namespace updater {
namespace {

std::string FormatVersion(const OSVERSIONINFOEXW& version, const char* suffix) {
  // Wide enough: three 32-bit numbers of up to 10 digits, two 16-bit ones of up to 5, four dots,
  // the one-character suffix and the terminator make 46.
  char text[96] = {};
  std::snprintf(text, sizeof(text), "%lu.%lu.%lu.%u.%u%s",
                static_cast<unsigned long>(version.dwMajorVersion),
                static_cast<unsigned long>(version.dwMinorVersion),
                static_cast<unsigned long>(version.dwBuildNumber),
                static_cast<unsigned>(version.wServicePackMajor),
                static_cast<unsigned>(version.wServicePackMinor), suffix);
  return text;
}

void LaunchOsUpgradeCommands(UpdaterScope scope,
                             const std::vector<std::string>& app_ids,
                             const std::string& os_upgrade) {
  const std::wstring substitution = base::ConvertUTF8ToWide(os_upgrade);
  for (const std::string& app_id : app_ids) {
    for (const base::SharedRef<AppCommandRunner>& runner :
         ReadOsUpgradeAppCommands(scope, base::ConvertUTF8ToWide(app_id))) {
      base::Process process;
      // A command that fails to start does not keep the others from starting, and the version is
      // recorded all the same.
      if (FAILED(runner->LaunchAppCommand({substitution}, process)))
        continue;
      // Not waited for: the handle goes with `process`.
      VLOG(1) << "Successfully launched OS upgrade task with PID: "
              << process.Pid() << ": " << os_upgrade;
    }
  }
}

}  // namespace

std::string FormatOsUpgrade(const OSVERSIONINFOEXW& previous,
                            const OSVERSIONINFOEXW& current) {
  return FormatVersion(previous, "-") + FormatVersion(current, "");
}

AutoRunOnOsUpgradeTask::AutoRunOnOsUpgradeTask(
    UpdaterScope scope,
    base::SharedRef<PersistedData> persisted_data)
    : scope_(scope), persisted_data_(std::move(persisted_data)) {}

AutoRunOnOsUpgradeTask::~AutoRunOnOsUpgradeTask() = default;

void AutoRunOnOsUpgradeTask::Run(base::OnceClosure done) {
  if (!HasOSUpgraded()) {
    std::move(done).Run();
    return;
  }
  // The pool task gets copies of the ids and the text, taken here, so it touches neither the
  // persisted data nor this object's members.
  base::PostTaskAndReplyOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock().WithBaseSyncPrimitives(),
      base::BindOnce(&LaunchOsUpgradeCommands, scope_,
                     persisted_data_->GetAppIds(), os_upgrade_),
      base::BindOnce(
          [](base::SharedRef<AutoRunOnOsUpgradeTask> self,
             base::OnceClosure done) {
            // Recorded only now, so commands a crash kept from starting
            // start on the next run.
            self->persisted_data_->SetLastOSVersion();
            std::move(done).Run();
          },
          base::SharedRef<AutoRunOnOsUpgradeTask>(this), std::move(done)));
}

bool AutoRunOnOsUpgradeTask::HasOSUpgraded() {
  const std::optional<OSVERSIONINFOEXW> last =
      persisted_data_->GetLastOSVersion();
  // Nothing to compare with on the first run: the current version becomes the baseline and no
  // command starts.
  if (!last) {
    persisted_data_->SetLastOSVersion();
    return false;
  }
  // Asks whether the running OS is greater than `last`: with 10.0.19045 stored and 10.0.22631
  // running the method goes on, while an equal version or a downgrade stops here and leaves the
  // stored version as it was.
  if (!CompareOSVersions(*last, VER_GREATER))
    return false;
  const std::optional<OSVERSIONINFOEXW> current = GetOSVersion();
  if (!current)
    return true;
  os_upgrade_ = FormatOsUpgrade(*last, *current);
  return true;
}

}  // namespace updater
