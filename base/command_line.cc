/*
 * Turns a Windows command line into a program, switches and arguments, lets callers edit them, and
 * writes them back as text. argv_ holds the program at index 0, the switches from 1 to begin_args_
 * - 1 and the arguments from begin_args_ on, while switches_ maps a name, lower-cased and without
 * its prefix, to its last value. Text passes through the system splitter, InitFromArgv and
 * ParseArgv, which files switches through AppendSwitchWide. raw_command_line_string_ is filled
 * while ParseFromString runs, and ParseArgv tells by it whether it works from a string or an
 * array. ArgumentsToString goes the other way, quoting through QuoteArgument.
 */
#include "base/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/command_line_internal.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

using StringType = CommandLine::StringType;
using StringViewType = CommandLine::StringViewType;

// Longest first, so "--" is not taken for "-".
constexpr StringViewType kSwitchPrefixes[] = {L"--", L"-", L"/"};
constexpr StringViewType kSwitchTerminator = L"--";
constexpr wchar_t kSwitchValueSeparator = L'=';
constexpr wchar_t kSingleArgumentWide[] = L"single-argument";

// Returns 0 when there is no prefix. "--foo" gives 2 and "/foo" gives 1; a bare "--" gives 2, its
// whole length, which callers use to tell it from a switch.
size_t GetSwitchPrefixLength(StringViewType text) {
  for (StringViewType prefix : kSwitchPrefixes) {
    if (text.starts_with(prefix))
      return prefix.size();
  }
  return 0;
}

StringViewType TrimWhitespaceWide(StringViewType text) {
  return TrimString(text, kWhitespaceWide, true, true);
}

// The switch text of a written switch is quoted only when the splitter would
// otherwise cut or change it; a quoted prefix still reads as the same switch.
StringType QuoteSwitchText(StringViewType switch_text) {
  // Backslashes alone need no quotes here: the splitter changes them only ahead of a quote, and a
  // quote in the text already leads to quoting.
  if (switch_text.find_first_of(L" \t\"") == StringViewType::npos)
    return StringType(switch_text);
  return QuoteArgument(switch_text);
}

// Splits with the system's own splitter, so the child and this process agree
// on every quoting rule.
CommandLine::StringVector SplitWithCommandLineToArgvW(
    const StringType& command_line) {
  using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

  CommandLineToArgvWFunction split = &::CommandLineToArgvW;
  HMODULE downlevel_shell32 =
      ::LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (downlevel_shell32) {
    // From here on split points into the loaded library, so that library is freed only after the
    // call. A null address or a failed split leaves the result empty, which InitFromArgv takes as
    // an empty command line.
    split = reinterpret_cast<CommandLineToArgvWFunction>(
        ::GetProcAddress(downlevel_shell32, "CommandLineToArgvW"));
  }

  int num_args = 0;
  wchar_t** args = split ? split(command_line.c_str(), &num_args) : nullptr;
  CommandLine::StringVector result;
  if (args) {
    result.assign(args, args + num_args);
    ::LocalFree(args);
  }
  if (downlevel_shell32)
    ::FreeLibrary(downlevel_shell32);
  return result;
}

}  // namespace

// argv_ starts with one empty element, because GetProgram and SetProgram use argv_[0] without a
// size check.
CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1) {
  SetProgram(program);
}

CommandLine::CommandLine(int argc, const CharType* const* argv) : argv_(1) {
  StringVector args;
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);
  InitFromArgv(args);
}

CommandLine::CommandLine(const CommandLine& other) = default;
CommandLine& CommandLine::operator=(const CommandLine& other) = default;

// The source is left as an empty command line, with one empty program element and begin_args_ at
// 1, so it can be used again.
CommandLine::CommandLine(CommandLine&& other) noexcept
    : raw_command_line_string_(
          std::exchange(other.raw_command_line_string_, StringViewType())),
      has_single_argument_switch_(
          std::exchange(other.has_single_argument_switch_, false)),
      argv_(std::exchange(other.argv_, StringVector(1))),
      switches_(std::exchange(other.switches_, SwitchMap())),
      begin_args_(std::exchange(other.begin_args_, 1)) {}

CommandLine& CommandLine::operator=(CommandLine&& other) noexcept {
  raw_command_line_string_ =
      std::exchange(other.raw_command_line_string_, StringViewType());
  has_single_argument_switch_ =
      std::exchange(other.has_single_argument_switch_, false);
  argv_ = std::exchange(other.argv_, StringVector(1));
  switches_ = std::exchange(other.switches_, SwitchMap());
  begin_args_ = std::exchange(other.begin_args_, 1);
  return *this;
}

CommandLine::~CommandLine() = default;

// static
bool CommandLine::Init(int argc, const char* const* argv) {
  // A second call keeps the command line of the first and returns false.
  if (internal::g_current_process_command_line)
    return false;
  // Lives for the whole process: the clock may read it from any thread.
  internal::g_current_process_command_line = new CommandLine();
  internal::g_current_process_command_line->ParseFromString(
      ::GetCommandLineW());
  return true;
}

// static
CommandLine CommandLine::FromString(StringViewType command_line) {
  CommandLine cmd;
  cmd.ParseFromString(command_line);
  return cmd;
}

void CommandLine::ParseFromString(StringViewType command_line) {
  const StringViewType trimmed = TrimWhitespaceWide(command_line);
  // A blank line returns before anything is reset, so the object keeps what it held.
  if (trimmed.empty())
    return;

  // ParseArgv reads the raw text for the single-argument switch.
  raw_command_line_string_ = trimmed;
  InitFromArgv(SplitWithCommandLineToArgvW(StringType(trimmed)));
  // The view points into the caller's text and must not outlive this call. Left set, it would also
  // make a later array parse look like one from a string.
  raw_command_line_string_ = StringViewType();
}

// Leaves raw_command_line_string_ alone, since InitFromArgv calls this in the middle of
// ParseFromString, before ParseArgv has read it.
void CommandLine::ResetToEmpty() {
  argv_ = StringVector(1);
  switches_.clear();
  begin_args_ = 1;
  has_single_argument_switch_ = false;
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  ResetToEmpty();
  if (argv.empty())
    return;
  SetProgram(FilePath(argv[0]));
  ParseArgv(StringVector(argv.begin() + 1, argv.end()));
}

FilePath CommandLine::GetProgram() const {
  return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
  argv_[0] = StringType(TrimWhitespaceWide(program.value()));
}

void CommandLine::AppendSwitch(std::string_view switch_string) {
  AppendSwitchWide(switch_string, StringViewType());
}

// Lower-cases the name but not the value: "Foo" with L"Bar" stores "foo" in switches_ and puts
// "--foo=Bar" into argv_. A prefix the caller wrote is kept, and an empty value leaves out the
// equals sign.
void CommandLine::AppendSwitchWide(std::string_view switch_string,
                                   StringViewType value) {
  const std::string switch_key = ToLowerAscii(switch_string);
  StringType combined_switch_string = ConvertUTF8ToWide(switch_key);
  // The prefixes are ASCII, so their length is the same in both encodings.
  const size_t prefix_length = GetSwitchPrefixLength(combined_switch_string);

  // The last occurrence wins; argv keeps them all.
  switches_[switch_key.substr(prefix_length)] = StringType(value);

  if (prefix_length == 0)
    combined_switch_string.insert(0, kSwitchPrefixes[0]);
  if (!value.empty()) {
    combined_switch_string.push_back(kSwitchValueSeparator);
    combined_switch_string.append(value);
  }
  // Goes behind the earlier switches and ahead of the first argument. With program, --a, file and
  // begin_args_ at 2, --b lands at index 2, file moves to 3 and begin_args_ becomes 3.
  argv_.insert(argv_.begin() + begin_args_, std::move(combined_switch_string));
  ++begin_args_;
}

void CommandLine::AppendSwitchUTF8(std::string_view switch_string,
                                   std::string_view value) {
  AppendSwitchWide(switch_string, ConvertUTF8ToWide(value));
}

void CommandLine::RemoveSwitch(std::string_view switch_string) {
  internal::CheckSwitchName(switch_string);
  auto it = switches_.find(switch_string);
  if (it == switches_.end())
    return;
  switches_.erase(it);

  const StringType switch_name = ConvertUTF8ToWide(switch_string);
  ptrdiff_t removed = 0;
  // argv_ may hold the switch several times, so the whole switch range is searched. Going
  // backwards keeps the indexes still to be visited valid after an erase, and begin_args_ is
  // corrected once at the end.
  for (ptrdiff_t i = begin_args_ - 1; i >= 1; --i) {
    const StringViewType element = argv_[i];
    const size_t prefix_length = GetSwitchPrefixLength(element);
    if (prefix_length == 0 || prefix_length == element.size())
      continue;
    const StringViewType rest = element.substr(prefix_length);
    const StringViewType name =
        rest.substr(0, rest.find(kSwitchValueSeparator));
    if (name == switch_name) {
      argv_.erase(argv_.begin() + i);
      ++removed;
    }
  }
  begin_args_ -= removed;
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + begin_args_, argv_.end());
}

void CommandLine::AppendArg(std::string_view value) {
  argv_.push_back(ConvertUTF8ToWide(value));
}

void CommandLine::ParseArgv(const StringVector& argv) {
  bool switches_allowed = true;
  const bool from_string = !raw_command_line_string_.empty();
  for (const StringType& raw_arg : argv) {
    // The system splitter has already dropped every unquoted blank, so
    // whitespace left at either end of an argument from a string was quoted
    // on purpose and belongs to it.
    const StringViewType arg =
        from_string ? StringViewType(raw_arg) : TrimWhitespaceWide(raw_arg);
    // The terminator is not a switch, so it is stored below as an argument. That lets
    // ArgumentsToString write it back and treat what follows as arguments too.
    if (arg == kSwitchTerminator)
      switches_allowed = false;

    StringType switch_string;
    StringType switch_value;
    if (switches_allowed && IsSwitch(arg, &switch_string, &switch_value)) {
      // Only a string parse has the raw text this switch needs. Whatever follows it is taken from
      // that text, so the remaining split arguments are not looked at.
      if (from_string && StringViewType(switch_string)
                                 .substr(GetSwitchPrefixLength(
                                     switch_string)) == kSingleArgumentWide) {
        ParseAsSingleArgument(switch_string);
        return;
      }
      // Switches written after arguments move ahead of them: "prog file --a" is stored as prog,
      // --a, file.
      AppendSwitchWide(ConvertWideToUTF8(switch_string), switch_value);
    } else {
      argv_.emplace_back(arg);
    }
  }
}

void CommandLine::ParseAsSingleArgument(StringViewType single_arg_switch) {
  const StringViewType raw = raw_command_line_string_;
  // Drops the arguments gathered before the switch; the switches stay.
  argv_.resize(begin_args_);

  const size_t program_start = raw.find_first_not_of(L' ');
  if (program_start == StringViewType::npos)
    return;
  const bool quoted = raw[program_start] == L'"';
  // Finds the end of the program so that a path containing the switch text is not matched. For
  // "C:\a b.exe" --single-argument x y, the program has 10 characters and 2 quotes, so the search
  // starts at 12. The switch is found at 13, is 17 long and has one separator after it, so the
  // argument starts at 31 and is x y, blank included.
  const size_t switches_and_args_start =
      program_start + argv_[0].size() + (quoted ? 2 : 0);
  if (switches_and_args_start >= raw.size())
    return;
  // A program written with escapes does not end where its text says.
  if (quoted) {
    // The size test above keeps this index in range. The casts make a failure print character
    // codes, 34 for a quote.
    CHECK_EQ(static_cast<int>(raw[switches_and_args_start - 1]), int{L'"'},
             base::NotFatalUntil::M154);
  }

  const size_t switch_start =
      raw.find(single_arg_switch, switches_and_args_start);
  // The split text may differ from the raw one, for instance when quotes stand inside the switch
  // name; then no argument is stored.
  if (switch_start == StringViewType::npos)
    return;
  const size_t arg_start = switch_start + single_arg_switch.size() + 1;
  if (arg_start >= raw.size())
    return;

  has_single_argument_switch_ = true;
  argv_.emplace_back(raw.substr(arg_start));
}

CommandLine::StringType CommandLine::ArgumentsToString() const {
  StringType params;
  bool switches_allowed = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const StringType& arg = argv_[i];
    if (i > 1)
      params.push_back(L' ');
    if (arg == kSwitchTerminator)
      switches_allowed = false;

    StringType switch_string;
    StringType switch_value;
    if (switches_allowed && IsSwitch(arg, &switch_string, &switch_value)) {
      // Name and value are quoted apart, so a value with a blank comes out as --name="a b", which
      // the splitter joins into one argument again.
      params.append(QuoteSwitchText(switch_string));
      if (!switch_value.empty()) {
        params.push_back(kSwitchValueSeparator);
        params.append(QuoteArgument(switch_value));
      }
    } else if (has_single_argument_switch_) {
      // Taken verbatim again by the child's single-argument parse.
      params.append(kSwitchPrefixes[0]);
      params.append(kSingleArgumentWide);
      params.push_back(L' ');
      params.append(arg);
    } else {
      params.append(QuoteArgument(arg));
    }
  }
  return params;
}

CommandLine::StringType CommandLine::ToString() const {
  StringType string = QuoteArgument(argv_[0]);
  const StringType params = ArgumentsToString();
  if (!params.empty()) {
    string.push_back(L' ');
    string.append(params);
  }
  return string;
}

CommandLine::StringType QuoteArgument(CommandLine::StringViewType arg) {
  // An empty argument must still reach the child as one (empty) argument.
  if (arg.empty())
    return L"\"\"";
  // Whitespace at either end is quoted too, so that trimming the whole line
  // cannot take it away.
  const bool blank_at_an_end =
      StringViewType(kWhitespaceWide).find(arg.front()) !=
          StringViewType::npos ||
      StringViewType(kWhitespaceWide).find(arg.back()) != StringViewType::npos;
  if (!blank_at_an_end &&
      arg.find_first_of(L" \t\\\"") == StringViewType::npos) {
    return StringType(arg);
  }

  StringType out;
  out.push_back(L'"');
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == L'\\') {
      // The splitter halves backslashes only before a quote, and the closing
      // quote follows the last character.
      const size_t start = i;
      const size_t end = arg.find_first_not_of(L'\\', i);
      const size_t count =
          (end == StringViewType::npos ? arg.size() : end) - start;
      const bool before_quote = end == StringViewType::npos || arg[end] == L'"';
      out.append(before_quote ? 2 * count : count, L'\\');
      // The loop's own increment takes the last step past the run, so a quote behind it is still
      // escaped by the next branch.
      i += count - 1;
    } else if (arg[i] == L'"') {
      out.append(L"\\\"");
    } else {
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

// Both outputs are cleared first, so arg must not be a view into either of them. The switch text
// keeps its prefix and its case.
bool IsSwitch(CommandLine::StringViewType arg,
              CommandLine::StringType* switch_string,
              CommandLine::StringType* switch_value) {
  switch_string->clear();
  switch_value->clear();
  const size_t prefix_length = GetSwitchPrefixLength(arg);
  if (prefix_length == 0 || prefix_length == arg.size())
    return false;

  // Only the first equals sign splits: "--a=b=c" gives "--a" and "b=c".
  const size_t equals_position = arg.find(kSwitchValueSeparator);
  *switch_string = StringType(arg.substr(0, equals_position));
  if (equals_position != StringViewType::npos)
    *switch_value = StringType(arg.substr(equals_position + 1));
  return true;
}

}  // namespace base
