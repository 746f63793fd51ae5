// The two command-line styles the updater accepts: its own ("--name=value")
// and the legacy one of an older updater ("/name value"), which installers
// and enterprise tools still use.
#ifndef BRISEL_UPDATER_UTIL_LEGACY_COMMAND_LINE_H_
#define BRISEL_UPDATER_UTIL_LEGACY_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"

namespace updater {

// The arguments as Windows splits them; none (logged) when there is not even
// a program.
std::optional<std::vector<std::wstring>> CommandLineToArgv(
    const std::wstring& command_line);

// "/switch value", "/switch=value" and "/switch" after the program, plain
// arguments anywhere; none when an argument begins with "-" (the updater's
// own style) or a switch has no name.
std::optional<base::CommandLine> ParseLegacyCommandLine(
    const std::wstring& command_line);

// This process's command line read in the legacy style when it is one,
// else in the updater's own style.
base::CommandLine GetProcessCommandLineForMain();

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_LEGACY_COMMAND_LINE_H_
