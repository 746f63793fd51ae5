#include "brisel/updater/updater_scope.h"

#include <windows.h>

#include <optional>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

// The "needsadmin" of the tag's first application, else of its runtime
// section; only a tag that parsed whole counts.
std::optional<tagging::NeedsAdmin> NeedsAdminOfTag(
    const base::CommandLine& command_line) {
  const tagging::TagParsingResult result =
      tagging::GetTagArgsForCommandLine(command_line);
  if (!result.tag_args || result.error != tagging::ErrorCode::kSuccess) {
    return std::nullopt;
  }
  const tagging::TagArgs& args = *result.tag_args;
  if (!args.apps.empty()) {
    return args.apps.front().needs_admin;
  }
  if (args.runtime_mode) {
    return args.runtime_mode->needs_admin;
  }
  return std::nullopt;
}

// A program inside the legacy machine-wide updater's directory is one of
// its parts, which always serve the machine.
bool RunsFromLegacySystemDirectory() {
  const std::optional<base::FilePath> legacy_exe =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  base::FilePath running_exe;
  return legacy_exe &&
         base::PathRegistry::Get(base::ExecutableFile, &running_exe) &&
         legacy_exe->DirName().IsParent(running_exe);
}

}  // namespace

UpdaterScope GetUpdaterScopeForCommandLine(
    const base::CommandLine& command_line) {
  if (command_line.HasSwitch("system")) {
    return UpdaterScope::kSystem;
  }
  if (const std::optional<tagging::NeedsAdmin> needs_admin =
          NeedsAdminOfTag(command_line)) {
    switch (*needs_admin) {
      case tagging::NeedsAdmin::kYes:
        return UpdaterScope::kSystem;
      case tagging::NeedsAdmin::kNo:
        return UpdaterScope::kUser;
      case tagging::NeedsAdmin::kPrefers:
        return command_line.HasSwitch("prefers-user") ? UpdaterScope::kUser
                                                      : UpdaterScope::kSystem;
    }
  }
  if (RunsFromLegacySystemDirectory()) {
    return UpdaterScope::kSystem;
  }
  // Exactly one character, "1": a longer value reports that it does not fit.
  wchar_t value[2] = {};
  return ::GetEnvironmentVariableW(L"BKFDUpdateIsMachine", value, 2) == 1 &&
                 value[0] == L'1'
             ? UpdaterScope::kSystem
             : UpdaterScope::kUser;
}

UpdaterScope GetUpdaterScope() {
  return GetUpdaterScopeForCommandLine(base::CommandLine::HasCurrent()
                                           ? *base::CommandLine::Current()
                                           : base::CommandLine());
}

bool IsSystemScope() {
  return GetUpdaterScope() == UpdaterScope::kSystem;
}

}  // namespace updater
