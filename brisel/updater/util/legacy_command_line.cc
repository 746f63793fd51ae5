/*
 * Splits a command line by the Windows rules and reads it as legacy switches, giving up as soon as
 * an argument shows the dash style. The process's own line is tried that way first and then goes
 * to the general parser, so a refusal by the legacy parser is a normal result there.
 */
#include "brisel/updater/util/legacy_command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/tag/secret_tag_values.h"

namespace updater {

std::optional<std::vector<std::wstring>> CommandLineToArgv(
    const std::wstring& command_line) {
  int num_args = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line.c_str(), &num_args);
  if (!argv || num_args < 1) {
    LOG(ERROR) << "CommandLineToArgv"
               << "!argv || num_args < 1: " << num_args;
    ::LocalFree(argv);
    return std::nullopt;
  }
  // The strings live in the block that LocalFree releases, so they are copied first.
  std::vector<std::wstring> args(argv, argv + num_args);
  ::LocalFree(argv);
  return args;
}

std::optional<base::CommandLine> ParseLegacyCommandLine(
    const std::wstring& command_line) {
  const std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(command_line);
  if (!args) {
    return std::nullopt;
  }
  base::CommandLine result{base::FilePath((*args)[0])};
  for (size_t i = 1; i < args->size(); ++i) {
    const std::wstring& arg = (*args)[i];
    // Empty at the end of the line, but also for an argument "", so /x "" gives a switch without
    // value and then an empty plain argument.
    const std::wstring next =
        i + 1 < args->size() ? (*args)[i + 1] : std::wstring();
    // Looking one ahead keeps "/install --system" from taking --system as the value of install.
    if (arg.starts_with(L"-") || next.starts_with(L"-")) {
      return std::nullopt;
    }
    if (!arg.starts_with(L"/")) {
      result.AppendArg(base::ConvertWideToUTF8(arg));
      continue;
    }
    const std::string switch_text = base::ConvertWideToUTF8(arg.substr(1));
    if (switch_text.empty()) {
      // The line may carry the tag's secrets.
      VLOG(1) << "Empty switch in command line: ["
              << MaskSecretTagValues(base::ConvertWideToUTF8(command_line))
              << "]";
      return std::nullopt;
    }
    // The first equals sign splits: /x=1=2 is x with the value 1=2.
    const size_t equals = switch_text.find('=');
    if (equals != std::string::npos) {
      result.AppendSwitchUTF8(switch_text.substr(0, equals),
                              switch_text.substr(equals + 1));
    } else if (!next.empty() && !next.starts_with(L"/")) {
      // The value is used up here; without the extra step it would appear again as a plain
      // argument.
      result.AppendSwitchWide(switch_text, next);
      ++i;
    } else {
      result.AppendSwitch(switch_text);
    }
  }
  return result;
}

base::CommandLine GetProcessCommandLineForMain() {
  const std::wstring command_line = ::GetCommandLineW();
  std::optional<base::CommandLine> legacy =
      ParseLegacyCommandLine(command_line);
  if (legacy) {
    return *std::move(legacy);
  }
  return base::CommandLine::FromString(command_line);
}

}  // namespace updater
