// The process's command line and the switch lookups, apart from parsing and
// writing command lines: code that only asks the process's switches (the
// clock, logging) links no parser when nothing made the process's command
// line.
#include "base/command_line.h"

#include <string>
#include <string_view>

#include "base/check.h"
#include "base/command_line_internal.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace internal {

CommandLine* g_current_process_command_line = nullptr;

void CheckSwitchName(std::string_view switch_string) {
  CHECK(ToLowerAscii(switch_string) == switch_string);
}

}  // namespace internal

// static
CommandLine* CommandLine::Current() {
  return internal::g_current_process_command_line;
}

// static
bool CommandLine::HasCurrent() {
  return internal::g_current_process_command_line != nullptr;
}

bool CommandLine::HasSwitch(std::string_view switch_string) const {
  internal::CheckSwitchName(switch_string);
  return switches_.find(switch_string) != switches_.end();
}

CommandLine::StringType CommandLine::GetSwitchValueWide(
    std::string_view switch_string) const {
  internal::CheckSwitchName(switch_string);
  auto result = switches_.find(switch_string);
  return result == switches_.end() ? StringType() : result->second;
}

std::string CommandLine::GetSwitchValueASCII(
    std::string_view switch_string) const {
  const StringType value = GetSwitchValueWide(switch_string);
  if (!IsStringAscii(StringViewType(value)))
    return std::string();
  return NarrowAscii(value);
}

std::string CommandLine::GetSwitchValueUTF8(
    std::string_view switch_string) const {
  std::string utf8 = ConvertWideToUTF8(GetSwitchValueWide(switch_string));
  return IsStringUtf8(utf8) ? utf8 : std::string();
}

}  // namespace base
