/*
 * Compares application ids with the updater's fixed ones, decides from them whether the updater
 * may remove itself, and finds the other installed versions by the names of their directories. The
 * decision rests on the narrower test, without the helper, so a registered helper application
 * keeps the updater installed.
 */
#include "brisel/updater/app_ids.h"

#include <optional>

#include "base/files/file_enumerator.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/version.h"
#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

using deployment::kExperienceHelperAppId;

// The length test comes first, so ids of different length are told apart without making two
// lowered copies.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

}  // namespace

bool IsUpdaterOrCompanionApp(std::string_view app_id) {
  return EqualsIgnoringAsciiCase(app_id, kUpdaterAppId) ||
         EqualsIgnoringAsciiCase(app_id, kEnterpriseCompanionAppId) ||
         EqualsIgnoringAsciiCase(app_id, kLegacyUpdaterAppId);
}

bool IsUpdaterOrHelperApp(std::string_view app_id) {
  if (IsUpdaterOrCompanionApp(app_id)) {
    return true;
  }
  // Without the test for an empty helper, an empty `app_id` would equal an unset helper and count
  // as one.
  constexpr std::string_view helper = kExperienceHelperAppId;
  return !helper.empty() && EqualsIgnoringAsciiCase(app_id, helper);
}

bool ShouldUninstall(const std::vector<std::string>& app_ids,
                     int32_t server_starts,
                     bool had_apps) {
  // A single foreign id settles the answer, whatever the counts say. With none, 24 starts are not
  // enough and 25 are, unless there were applications before.
  for (const std::string& app_id : app_ids) {
    if (!IsUpdaterOrCompanionApp(app_id)) {
      return false;
    }
  }
  return server_starts > kMaxServerStartsBeforeFirstReg || had_apps;
}

std::vector<base::FilePath> GetVersionExecutablePaths(UpdaterScope scope) {
  std::vector<base::FilePath> paths;
  const std::optional<base::FilePath> install_dir = GetInstallDirectory(scope);
  if (!install_dir) {
    LOG(ERROR) << "GetVersionExecutablePaths"
               << ": failed to get the updater install directory.";
    return paths;
  }
  const std::optional<base::FilePath> own_dir =
      GetVersionedInstallDirectory(scope);
  base::FileEnumerator(*install_dir, /*recursive=*/false,
                       base::FileEnumerator::kDirectories)
      .ForEach([&](const base::FilePath& dir) {
        if ((own_dir && dir == *own_dir) ||
            !base::Version(dir.BaseName().ToUTF8()).IsValid()) {
          return;
        }
        paths.push_back(dir.Append(GetUpdaterExeName().value()));
        VLOG(1) << "operator()"
                << " : added to version_executable_paths: " << paths.back();
      });
  return paths;
}

base::CommandLine MakeUninstallSelfCommandLine(
    UpdaterScope scope,
    const base::FilePath& executable) {
  base::CommandLine command_line(executable);
  command_line.AppendSwitch("uninstall-self");
  if (scope == UpdaterScope::kSystem) {
    command_line.AppendSwitch("system");
  }
  return command_line;
}

}  // namespace updater
