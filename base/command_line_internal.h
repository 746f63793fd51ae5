// What the command line's parts share: the process's command line, made by
// CommandLine::Init (command_line.cc) and read by the switch lookups
// (command_line_switches.cc).
#ifndef BASE_COMMAND_LINE_INTERNAL_H_
#define BASE_COMMAND_LINE_INTERNAL_H_

#include <string_view>

namespace base {

class CommandLine;

namespace internal {

extern CommandLine* g_current_process_command_line;

// Names given to the lookups are already lower case.
void CheckSwitchName(std::string_view switch_string);

}  // namespace internal
}  // namespace base

#endif  // BASE_COMMAND_LINE_INTERNAL_H_
