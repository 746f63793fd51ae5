#include "brisel/updater/updater_scope.h"

#include <windows.h>

#include "base/command_line.h"

namespace updater {

UpdaterScope GetUpdaterScopeForCommandLine(
    const base::CommandLine& command_line) {
  if (command_line.HasSwitch("system")) {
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
