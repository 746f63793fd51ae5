// CommandLine holds one program invocation: the program, the switches and
// the plain arguments. The process reads its own invocation through one
// process-wide instance; child command lines are built with the same type and
// written back with the quoting that the Windows argument splitter undoes.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
 public:
  using StringType = std::wstring;
  using StringViewType = std::wstring_view;
  using CharType = wchar_t;
  using StringVector = std::vector<StringType>;
  // Switch names (lower-cased, without prefix) to their values.
  using SwitchMap = std::map<std::string, StringType, std::less<>>;

  // A command line with no program.
  CommandLine();
  explicit CommandLine(const FilePath& program);
  CommandLine(int argc, const CharType* const* argv);
  explicit CommandLine(const StringVector& argv);
  CommandLine(const CommandLine& other);
  CommandLine& operator=(const CommandLine& other);
  // Leaves `other` as a command line with no program.
  CommandLine(CommandLine&& other) noexcept;
  CommandLine& operator=(CommandLine&& other) noexcept;
  ~CommandLine();

  // Creates the process-wide command line from GetCommandLineW; `argc` and
  // `argv` are not used. Returns false, changing nothing, when it exists.
  static bool Init(int argc, const char* const* argv);
  // The process-wide command line; only after Init.
  static CommandLine* Current();
  static bool HasCurrent();

  static CommandLine FromString(StringViewType command_line);

  // Replaces the whole content by the split of `command_line`; a string of
  // whitespace only changes nothing.
  void ParseFromString(StringViewType command_line);
  // Replaces the whole content; element 0 is the program.
  void InitFromArgv(const StringVector& argv);

  // The whole line, each part quoted for the Windows argument splitter.
  StringType ToString() const;
  // Switches and arguments without the program.
  StringType ArgumentsToString() const;

  const StringVector& argv() const { return argv_; }
  const SwitchMap& GetSwitches() const { return switches_; }

  FilePath GetProgram() const;
  void SetProgram(const FilePath& program);

  // `switch_string` must be lower case and have no prefix.
  bool HasSwitch(std::string_view switch_string) const;
  StringType GetSwitchValueWide(std::string_view switch_string) const;
  std::string GetSwitchValueASCII(std::string_view switch_string) const;
  std::string GetSwitchValueUTF8(std::string_view switch_string) const;

  // Switches go ahead of every plain argument. A name without prefix gets
  // "--"; the name is lower-cased.
  void AppendSwitch(std::string_view switch_string);
  void AppendSwitchWide(std::string_view switch_string, StringViewType value);
  void AppendSwitchUTF8(std::string_view switch_string, std::string_view value);
  // Removes every occurrence of the switch.
  void RemoveSwitch(std::string_view switch_string);

  // The plain arguments, the "--" terminator included when present.
  StringVector GetArgs() const;
  void AppendArg(std::string_view value);

  // Parses the arguments after the program.
  void ParseArgv(const StringVector& argv);

 private:
  void ResetToEmpty();
  void ParseAsSingleArgument(StringViewType single_arg_switch);

  // The trimmed source string while ParseFromString runs; empty otherwise.
  StringViewType raw_command_line_string_;
  bool has_single_argument_switch_ = false;
  StringVector argv_;
  SwitchMap switches_;
  ptrdiff_t begin_args_ = 1;
};

// `arg` quoted so that CommandLineToArgvW gives it back unchanged.
CommandLine::StringType QuoteArgument(CommandLine::StringViewType arg);

// Splits `arg` into the switch text (prefix included, up to the first "=")
// and the value after the "="; false when `arg` is no switch.
bool IsSwitch(CommandLine::StringViewType arg,
              CommandLine::StringType* switch_string,
              CommandLine::StringType* switch_value);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
