// Which mode a command line selects, and the mode's name in the last log
// line of a process.
#ifndef BRISEL_UPDATER_MAIN_MODE_DISPATCH_H_
#define BRISEL_UPDATER_MAIN_MODE_DISPATCH_H_

#include <string>

namespace base {
class CommandLine;
}

namespace updater {

// Runs the first mode whose switch is present and answers its exit code;
// 75009 when none is.
int RunModeForCommandLine(const base::CommandLine& command_line);

// The first present switch of the name list, "recover" for
// "browser-version", else empty. Independent of the dispatch order.
std::string ModeNameForCommandLine(const base::CommandLine& command_line);

}  // namespace updater

#endif  // BRISEL_UPDATER_MAIN_MODE_DISPATCH_H_
