#include "brisel/updater/updater_scope.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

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

// Whether `child` lies below `parent`, component by component, compared as
// the file system compares names: without regard to case, with backslash
// and slash alike.
bool IsBelowIgnoringCase(const base::FilePath& parent,
                         const base::FilePath& child) {
  const std::vector<std::wstring> parent_components = parent.GetComponents();
  const std::vector<std::wstring> child_components = child.GetComponents();
  if (parent_components.empty() ||
      parent_components.size() >= child_components.size()) {
    return false;
  }
  auto is_root = [](const std::wstring& component) {
    return component.find_first_not_of(L"\\/") == std::wstring::npos;
  };
  for (size_t i = 0; i < parent_components.size(); ++i) {
    const std::wstring& above = parent_components[i];
    const std::wstring& below = child_components[i];
    if (is_root(above) || is_root(below)) {
      if (!is_root(above) || !is_root(below) || above.size() != below.size())
        return false;
    } else if (base::FilePath::CompareCaseFolded(above, below) != 0) {
      return false;
    }
  }
  return true;
}

// A program inside the legacy machine-wide updater's directory is one of
// its parts, which always serve the machine. Windows paths compare without
// regard to case.
bool RunsFromLegacySystemDirectory() {
  const std::optional<base::FilePath> legacy_exe =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  base::FilePath running_exe;
  return legacy_exe &&
         base::PathRegistry::Get(base::ExecutableFile, &running_exe) &&
         IsBelowIgnoringCase(legacy_exe->DirName(), running_exe);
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
