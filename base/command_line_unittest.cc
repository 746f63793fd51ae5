/*
 * Checks how command lines are parsed, edited and written, and that these agree with each other
 * and with the splitter of Windows. The tests build a CommandLine from a vector, a raw string or
 * by appending, then read it back through argv, the switch map and the plain arguments. The
 * round-trip tests also write the line with ToString, split it with CommandLineToArgvW and parse
 * it again, so a quoting error shows against an independent reader.
 */
#include "base/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using StringVector = CommandLine::StringVector;

// The system's own splitter, called directly, as a child process would.
StringVector SplitWithSystem(const std::wstring& command_line) {
  int count = 0;
  // The strings lie in the same block as the pointer array, so they are copied before the one
  // LocalFree. On failure the pointer is null and the result stays empty, which no expectation
  // here accepts.
  wchar_t** args = ::CommandLineToArgvW(command_line.c_str(), &count);
  StringVector result;
  if (args) {
    result.assign(args, args + count);
    ::LocalFree(args);
  }
  return result;
}

CommandLine FromArgv(const StringVector& argv) {
  CommandLine command_line;
  command_line.InitFromArgv(argv);
  return command_line;
}

// Equal argv alone would not be enough: the same entries could still be divided differently into
// switches and plain arguments.
void ExpectSameCommandLine(const CommandLine& expected,
                           const CommandLine& actual) {
  EXPECT_EQ(expected.argv(), actual.argv());
  EXPECT_EQ(expected.GetSwitches(), actual.GetSwitches());
  EXPECT_EQ(expected.GetArgs(), actual.GetArgs());
}

// Arguments that need every rule of the quoting: trailing backslashes,
// backslashes before quotes, embedded quotes, tabs and empty text.
const wchar_t* const kTrickyArguments[] = {
    L"",
    L"plain",
    L"two words",
    L"tab\tinside",
    L"trailing\\",
    L"trailing two\\\\",
    L"space then trailing\\",
    L"quote\"inside",
    L"\"",
    L"\"\"",
    L"\\\"",
    L"a\\\\\"b",
    L"\\\\server\\share\\",
    L"C:\\Program Files\\App\\",
    L"mixed \"q\" and \\ back\\",
    L"tab\tand\\",
    L"\\",
    L"ends with quote\"",
    L"=",
    L"a=b c",
    L"\u00E4 \u4E2D",
    L" lead",
    L"trail ",
    L"  both\t",
    L"\u00A0no-break space first",
    L"line feed last\n",
};

TEST(CommandLineTest, QuoteArgumentSurvivesSystemSplitter) {
  for (const wchar_t* arg : kTrickyArguments) {
    // The splitter reads the first word, the program, by simpler rules in which a backslash
    // escapes nothing, so the argument under test has to come second.
    const std::wstring line = L"prog.exe " + QuoteArgument(arg);
    EXPECT_EQ(SplitWithSystem(line), (StringVector{L"prog.exe", arg}))
        << "line: " << FilePath(line);
  }
  // Leading blanks and dashes are no concern of the quoting itself.
  for (const wchar_t* arg : {L" lead", L"trail ", L"-x", L"/y z"}) {
    EXPECT_EQ(SplitWithSystem(L"p " + QuoteArgument(arg)),
              (StringVector{L"p", arg}));
  }
}

TEST(CommandLineTest, QuoteArgumentWritesMinimalEscapes) {
  const struct {
    const wchar_t* arg;
    const wchar_t* quoted;
  } cases[] = {
      {L"abc", L"abc"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a b\\", L"\"a b\\\\\""},
      {L"a\\b c", L"\"a\\b c\""},
      {L"C:\\x", L"\"C:\\x\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << FilePath(c.arg);
}

// Three backslashes before a quote give one backslash and a literal quote. Four give two
// backslashes, and the quote then opens a quoted stretch, so b c stays together. Backslashes with
// no quote after them, as in a\\b, are kept as they are.
TEST(CommandLineTest, ParseFromStringSplitsLikeWindows) {
  const struct {
    const wchar_t* line;
    StringVector args;
  } cases[] = {
      {L"prog \"abc\" d e", {L"abc", L"d", L"e"}},
      {L"prog a\\\\b d\"e f\"g h", {L"a\\\\b", L"de fg", L"h"}},
      {L"prog a\\\\\\\"b c d", {L"a\\\"b", L"c", L"d"}},
      {L"prog a\\\\\\\\\"b c\" d e", {L"a\\\\b c", L"d", L"e"}},
      {L"prog \"\" x", {L"", L"x"}},
      {L"prog\ta\t\tb", {L"a", L"b"}},
  };
  for (const auto& c : cases) {
    const CommandLine command_line = CommandLine::FromString(c.line);
    EXPECT_EQ(command_line.GetProgram().value(), L"prog");
    EXPECT_EQ(command_line.GetArgs(), c.args) << FilePath(c.line);
  }
}

TEST(CommandLineTest, ParseFromStringReadsQuotedProgram) {
  const CommandLine command_line = CommandLine::FromString(
      L"  \"C:\\Program Files\\App\\app.exe\" --flag=1 x  ");
  EXPECT_EQ(command_line.GetProgram().value(),
            L"C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(command_line.GetSwitchValueASCII("flag"), "1");
  EXPECT_EQ(command_line.GetArgs(), (StringVector{L"x"}));
}

TEST(CommandLineTest, ParseFromStringOfWhitespaceChangesNothing) {
  CommandLine command_line = FromArgv({L"prog", L"--a", L"x"});
  // U+3000, the ideographic space, counts as whitespace too, so the earlier program, switch and
  // argument must survive.
  command_line.ParseFromString(L" \t\u3000 ");
  EXPECT_EQ(command_line.argv(), (StringVector{L"prog", L"--a", L"x"}));
  EXPECT_TRUE(command_line.HasSwitch("a"));
}

// A prefix with no name is a plain argument, and a lone "--" also makes everything after it plain.
// The first "=" separates, so --a=b=c has the value b=c. Entries given as a vector are trimmed.
// They come with no raw line to take the rest from, so --single-argument is recorded like an
// ordinary switch here.
TEST(CommandLineTest, SwitchesAreParsedByPrefixAndValue) {
  const struct {
    StringVector args;
    CommandLine::SwitchMap switches;
    StringVector plain;
  } cases[] = {
      {{L"--Foo=Bar"}, {{"foo", L"Bar"}}, {}},
      {{L"-a", L"/b", L"--c=1", L"x", L"--d"},
       {{"a", L""}, {"b", L""}, {"c", L"1"}, {"d", L""}},
       {L"x"}},
      {{L"--a=1", L"--a=2"}, {{"a", L"2"}}, {}},
      {{L"--", L"--x"}, {}, {L"--", L"--x"}},
      {{L"-", L"/", L"--"}, {}, {L"-", L"/", L"--"}},
      {{L"--v="}, {{"v", L""}}, {}},
      {{L"--a=b=c"}, {{"a", L"b=c"}}, {}},
      {{L"  --padded  ", L" x "}, {{"padded", L""}}, {L"x"}},
      {{L"--single-argument", L"x y"}, {{"single-argument", L""}}, {L"x y"}},
      {{L"x", L"--late"}, {{"late", L""}}, {L"x"}},
  };
  for (const auto& c : cases) {
    StringVector argv = {L"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine command_line = FromArgv(argv);
    EXPECT_EQ(command_line.GetSwitches(), c.switches);
    EXPECT_EQ(command_line.GetArgs(), c.plain);
  }
}

TEST(CommandLineTest, SwitchNameIsLowerCasedButValueKeepsCase) {
  const CommandLine command_line = FromArgv({L"prog", L"--Foo=Bar"});
  EXPECT_EQ(command_line.argv(), (StringVector{L"prog", L"--foo=Bar"}));
  EXPECT_EQ(command_line.GetSwitchValueWide("foo"), L"Bar");
  EXPECT_TRUE(command_line.HasSwitch("foo"));
}

TEST(CommandLineTest, WritesSwitchesBeforeArguments) {
  const CommandLine command_line =
      FromArgv({L"prog", L"-a", L"/b", L"--c=1", L"x", L"--d"});
  EXPECT_EQ(command_line.ToString(), L"prog -a /b --c=1 --d x");
  EXPECT_EQ(command_line.ArgumentsToString(), L"-a /b --c=1 --d x");
}

// The terminator must be written out with the arguments: without it the line would be prog --x,
// and the second parse would find a switch x.
TEST(CommandLineTest, TerminatedArgumentsAreNotWrittenAsSwitches) {
  const CommandLine command_line = FromArgv({L"prog", L"--", L"--x"});
  EXPECT_EQ(command_line.ToString(), L"prog -- --x");
  const CommandLine reparsed = CommandLine::FromString(command_line.ToString());
  EXPECT_FALSE(reparsed.HasSwitch("x"));
  EXPECT_EQ(reparsed.GetArgs(), (StringVector{L"--", L"--x"}));
}

TEST(CommandLineTest, EmptyValueIsWrittenWithoutSeparator) {
  const CommandLine command_line = FromArgv({L"prog", L"--v="});
  EXPECT_TRUE(command_line.HasSwitch("v"));
  EXPECT_EQ(command_line.ToString(), L"prog --v");
}

// The prefix is no part of the name, so --a=1 and /a=2 are two occurrences of a. The map holds the
// later value alone, while argv keeps both entries, which makes five.
TEST(CommandLineTest, LastOccurrenceWinsAndRemoveTakesAll) {
  CommandLine command_line =
      FromArgv({L"prog", L"--a=1", L"-b", L"/a=2", L"x"});
  EXPECT_EQ(command_line.GetSwitchValueWide("a"), L"2");
  EXPECT_EQ(command_line.argv().size(), 5u);

  command_line.RemoveSwitch("a");
  EXPECT_FALSE(command_line.HasSwitch("a"));
  EXPECT_EQ(command_line.argv(), (StringVector{L"prog", L"-b", L"x"}));
  EXPECT_EQ(command_line.GetArgs(), (StringVector{L"x"}));

  command_line.RemoveSwitch("absent");
  EXPECT_EQ(command_line.argv(), (StringVector{L"prog", L"-b", L"x"}));
}

// Each switch goes behind the earlier switches but before x. Foo has no prefix and becomes --foo,
// while -y and /z keep theirs.
TEST(CommandLineTest, AppendedSwitchesGoAheadOfArguments) {
  CommandLine command_line(FilePath(L"C:\\dir\\prog.exe"));
  command_line.AppendArg("x");
  command_line.AppendSwitchUTF8("Foo", "v");
  command_line.AppendSwitch("-y");
  command_line.AppendSwitchWide("/z", L"w");
  EXPECT_EQ(command_line.ToString(),
            L"\"C:\\dir\\prog.exe\" --foo=v -y /z=w x");
  EXPECT_EQ(command_line.GetSwitchValueUTF8("foo"), "v");
  EXPECT_TRUE(command_line.HasSwitch("y"));
  EXPECT_EQ(command_line.GetSwitchValueWide("z"), L"w");
}

TEST(CommandLineTest, SwitchValuesAreQuotedOnlyWhenNeeded) {
  CommandLine command_line(FilePath(L"prog"));
  command_line.AppendSwitchWide("a", L"has space\\");
  command_line.AppendSwitchWide("b", L"x\\y z");
  command_line.AppendSwitchWide("c", L"q\"uote");
  command_line.AppendSwitchWide("d", L"simple");
  EXPECT_EQ(command_line.ToString(),
            L"prog --a=\"has space\\\\\" --b=\"x\\y z\" --c=\"q\\\"uote\" "
            L"--d=simple");
}

// A value that does not fit the requested encoding comes back empty instead of altered. An absent
// switch gives the same result, so telling the two apart takes HasSwitch.
TEST(CommandLineTest, ValueGettersCheckTheirEncoding) {
  CommandLine command_line(FilePath(L"prog"));
  command_line.AppendSwitchWide("wide", L"\u00E4");
  command_line.AppendSwitchWide("lone", std::wstring(1, wchar_t{0xD800}));
  EXPECT_EQ(command_line.GetSwitchValueASCII("wide"), "");
  EXPECT_EQ(command_line.GetSwitchValueUTF8("wide"), "\xC3\xA4");
  EXPECT_EQ(command_line.GetSwitchValueUTF8("absent"), "");
  EXPECT_EQ(command_line.GetSwitchValueWide("absent"), L"");
  EXPECT_EQ(command_line.GetSwitchValueASCII("lone"), "");
}

// Written back and split again, a command line gives back exactly what it
// held, empty arguments and quoting-sensitive text included.
TEST(CommandLineTest, WrittenArgumentsRoundTripThroughSystemSplitter) {
  // No entry of the table begins with a dash or a slash, because such text, appended as an
  // argument, would be read back as a switch.
  for (const wchar_t* arg : kTrickyArguments) {
    CommandLine command_line(FilePath(L"C:\\Program Files\\p.exe"));
    command_line.AppendArg(ConvertWideToUTF8(arg));
    // A second argument behind the tricky one exposes a closing quote that was escaped by mistake,
    // since the two would then run together.
    command_line.AppendArg("after");
    command_line.AppendSwitchWide("value", arg);
    const std::wstring written = command_line.ToString();

    EXPECT_EQ(SplitWithSystem(written), command_line.argv())
        << "written: " << FilePath(written);
    ExpectSameCommandLine(command_line, CommandLine::FromString(written));
  }
}

TEST(CommandLineTest, EmptyArgumentIsNotLost) {
  const CommandLine command_line = FromArgv({L"prog", L"", L"x", L""});
  EXPECT_EQ(command_line.ToString(), L"prog \"\" x \"\"");
  EXPECT_EQ(CommandLine::FromString(command_line.ToString()).GetArgs(),
            (StringVector{L"", L"x", L""}));
}

// Name and value are quoted apart with the "=" between them. The splitter drops the quotes and
// gives back the single entry --two words=v w.
TEST(CommandLineTest, SwitchTextWithSpaceOrQuoteIsQuoted) {
  const CommandLine command_line =
      FromArgv({L"prog", L"--two words=v w", L"--q\"x", L"arg"});
  const std::wstring written = command_line.ToString();
  EXPECT_EQ(written, L"prog \"--two words\"=\"v w\" \"--q\\\"x\" arg");
  EXPECT_EQ(SplitWithSystem(written), command_line.argv());
  ExpectSameCommandLine(command_line, CommandLine::FromString(written));
}

// The empty program is written as a pair of quotes; without them --flag would stand first and be
// taken for the program.
TEST(CommandLineTest, CommandLineWithoutProgramRoundTrips) {
  CommandLine command_line;
  command_line.AppendSwitch("flag");
  EXPECT_EQ(command_line.ToString(), L"\"\" --flag");
  ExpectSameCommandLine(command_line,
                        CommandLine::FromString(command_line.ToString()));
}

// An ordinary split would change the quotes and the double blank and would find words of its own.
// Instead the text must come back as one argument, with neither --x nor --single-argument among
// the switches, and be written again without added quoting.
TEST(CommandLineTest, SingleArgumentTakesRestOfRawLineVerbatim) {
  const std::wstring text = L"some \"quoted\"  text\\ with \"--x\"";
  const std::wstring line =
      L"\"C:\\Program Files\\p.exe\" --single-argument " + text;
  const CommandLine command_line = CommandLine::FromString(line);
  EXPECT_EQ(command_line.GetProgram().value(), L"C:\\Program Files\\p.exe");
  EXPECT_TRUE(command_line.GetSwitches().empty());
  EXPECT_EQ(command_line.GetArgs(), (StringVector{text}));
  EXPECT_EQ(command_line.ToString(), line);
}

// The plain argument a, read before the marker, is dropped, while --x=1 stays. The double blank
// survives because the rest is taken from the raw line.
TEST(CommandLineTest, SingleArgumentKeepsEarlierSwitches) {
  const CommandLine command_line =
      CommandLine::FromString(L"p.exe --x=1 a --single-argument b  c");
  EXPECT_EQ(command_line.GetSwitchValueWide("x"), L"1");
  EXPECT_FALSE(command_line.HasSwitch("single-argument"));
  EXPECT_EQ(command_line.GetArgs(), (StringVector{L"b  c"}));
  EXPECT_EQ(command_line.ToString(), L"p.exe --x=1 --single-argument b  c");
}

TEST(CommandLineTest, MoveLeavesCommandLineWithoutProgram) {
  CommandLine source = FromArgv({L"prog", L"--a", L"x"});
  CommandLine target(std::move(source));
  EXPECT_EQ(target.argv(), (StringVector{L"prog", L"--a", L"x"}));
  // A moved-from command line still has its element 0, an empty program. The append at the end
  // relies on this and puts --b at index 1.
  EXPECT_EQ(source.argv(), (StringVector{L""}));
  EXPECT_TRUE(source.GetSwitches().empty());

  source = std::move(target);
  EXPECT_EQ(source.argv(), (StringVector{L"prog", L"--a", L"x"}));
  EXPECT_EQ(target.argv(), (StringVector{L""}));
  target.AppendSwitch("b");
  EXPECT_EQ(target.argv(), (StringVector{L"", L"--b"}));
}

TEST(CommandLineTest, ArgvConstructorParsesProgramAndSwitches) {
  const wchar_t* const argv[] = {L" prog ", L"--k=v", L"arg"};
  const CommandLine command_line(3, argv);
  EXPECT_EQ(command_line.GetProgram().value(), L"prog");
  EXPECT_EQ(command_line.GetSwitchValueWide("k"), L"v");
  EXPECT_EQ(command_line.GetArgs(), (StringVector{L"arg"}));
}

TEST(CommandLineTest, ProcessCommandLineIsCreatedOnce) {
  // This result is not checked, because the instance may exist already. After this call it does,
  // so the second one must return false.
  CommandLine::Init(0, nullptr);
  ASSERT_TRUE(CommandLine::HasCurrent());
  CommandLine* current = CommandLine::Current();
  EXPECT_FALSE(CommandLine::Init(0, nullptr));
  EXPECT_EQ(CommandLine::Current(), current);
  EXPECT_FALSE(current->GetProgram().empty());
}

// Stored names are lower case, so a lookup with a capital could never succeed. HasSwitch ends the
// process instead of reporting the switch as absent.
TEST(CommandLineDeathTest, UpperCaseLookupIsFatal) {
  const CommandLine command_line = FromArgv({L"prog", L"--foo"});
  EXPECT_CHECK_DEATH(command_line.HasSwitch("Foo"));
}

}  // namespace
}  // namespace base
