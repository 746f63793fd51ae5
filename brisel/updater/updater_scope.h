// Whether this process works for one user or for the whole machine. The
// scope is read from the process's command line on every call.
#ifndef BRISEL_UPDATER_UPDATER_SCOPE_H_
#define BRISEL_UPDATER_UPDATER_SCOPE_H_

#include <stdint.h>

namespace base {
class CommandLine;
}

namespace updater {

// The values are written into event records and compared directly.
enum class UpdaterScope : int32_t {
  kUser = 1,
  kSystem = 2,
};

// kSystem with the "system" switch; else as the tag's first application (or
// its runtime section) needs: "prefers" means kSystem unless
// "prefers-user" is given; else kSystem for a program inside the legacy
// machine-wide updater's directory, or when the environment variable
// BKFDUpdateIsMachine is exactly "1"; kUser otherwise.
UpdaterScope GetUpdaterScopeForCommandLine(
    const base::CommandLine& command_line);

// The rule above for the process-wide command line (an empty one before the
// process made it).
UpdaterScope GetUpdaterScope();

bool IsSystemScope();

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_SCOPE_H_
