/*
 * Checks the split, the legacy parser and the choice between the two styles. A table gives exact
 * results, random lines test rules that hold for whatever is accepted, and a log capture shows
 * what is written when a switch has no name.
 */
#include "brisel/updater/util/legacy_command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/rand_util.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(CommandLineToArgvTest, SplitsAsWindowsDoes) {
  const std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(L"\"C:\\Program Files\\u.exe\" a\\\\\"b c\" \"\" d\\");
  ASSERT_TRUE(args);
  const std::vector<std::wstring> expected = {L"C:\\Program Files\\u.exe",
                                              L"a\\b c", L"", L"d\\"};
  EXPECT_EQ(*args, expected);
}

// Switches as "name=value" (no value: "name"), then the plain arguments.
std::vector<std::string> Describe(const base::CommandLine& command_line) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : command_line.GetSwitches()) {
    parts.push_back(value.empty()
                        ? name
                        : name + "=" + command_line.GetSwitchValueUTF8(name));
  }
  for (const std::wstring& arg : command_line.GetArgs()) {
    // Narrows each wide character to a char, which keeps the text only for ASCII, as in the table.
    parts.push_back("arg:" + std::string(arg.begin(), arg.end()));
  }
  return parts;
}

// Each row gives a line and what Describe makes of it, or none for a refusal. Describe puts
// switches first, so "foo /bar" yields bar before arg:foo, and names come out in lower case: /A
// gives a.
TEST(ParseLegacyCommandLineTest, Table) {
  struct {
    const wchar_t* command_line;
    std::optional<std::vector<std::string>> parsed;
  } cases[] = {
      {L"updater.exe /install appguid=x /silent",
       std::vector<std::string>{"install=appguid=x", "silent"}},
      {L"updater.exe /handoff=abc", std::vector<std::string>{"handoff=abc"}},
      {L"updater.exe foo /bar", std::vector<std::string>{"bar", "arg:foo"}},
      {L"updater.exe /A /B", std::vector<std::string>{"a", "b"}},
      {L"updater.exe /x \"a value\" tail",
       std::vector<std::string>{"x=a value", "arg:tail"}},
      {L"updater.exe /x=1=2", std::vector<std::string>{"x=1=2"}},
      {L"updater.exe", std::vector<std::string>{}},
      // The updater's own style, or a dash anywhere, is not legacy.
      {L"updater.exe /install --system", std::nullopt},
      {L"updater.exe --install", std::nullopt},
      {L"updater.exe /install -x", std::nullopt},
      {L"updater.exe a -", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(
                     c.command_line, c.command_line + wcslen(c.command_line)));
    const std::optional<base::CommandLine> parsed =
        ParseLegacyCommandLine(c.command_line);
    // Asserted, not expected: the comparison below reads c.parsed, which must hold a value when
    // the parser gave one.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->GetProgram().value(), L"updater.exe");
      EXPECT_EQ(Describe(*parsed), *c.parsed);
    }
  }
}

// In the first line x is taken as the value of install, so the slash after it is left with an
// empty name. The second line shows that the etoken value is masked in the log while the appguid
// stays readable.
TEST(ParseLegacyCommandLineTest, ALoneSlashIsRefusedAndLogged) {
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(ParseLegacyCommandLine(L"updater.exe /install x /"));
  EXPECT_FALSE(ParseLegacyCommandLine(
      L"updater.exe /install \"appguid={A}&etoken=secret-token\" /"));
  logging::SetMinLogLevel(old_level);
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].second,
            "Empty switch in command line: [updater.exe /install x /]");
  EXPECT_EQ(capture.lines[1].second,
            "Empty switch in command line: [updater.exe /install "
            "\"appguid={A}&etoken=*****\" /]");
}

TEST(ParseLegacyCommandLineTest, RandomLinesGetAVerdict) {
  // Mostly characters that mean something to the splitter or the parser, so that short lines reach
  // many combinations.
  constexpr wchar_t kAlphabet[] = L"/-= \"\\aB\u00e9";
  base::InsecureRandom random(7, 11);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::wstring line = L"u.exe ";
    const int length = static_cast<int>(random.NextUint64() % 24);
    for (int j = 0; j < length; ++j) {
      // The size less one leaves out the terminating null, which would cut the line short.
      line.push_back(
          kAlphabet[random.NextUint64() % (std::size(kAlphabet) - 1)]);
    }
    const std::optional<base::CommandLine> parsed =
        ParseLegacyCommandLine(line);
    if (!parsed) {
      continue;
    }
    ++accepted;
    // Nothing accepted holds a dash at the front of an argument.
    for (const std::wstring& arg : parsed->GetArgs()) {
      EXPECT_FALSE(arg.starts_with(L"-"));
    }
    EXPECT_EQ(parsed->GetProgram().value(), L"u.exe");
  }
  // Guards against a run in which every line is refused and the checks above never happen.
  EXPECT_GT(accepted, 0);
}

// A dash at the front of an argument makes the legacy parser refuse the line, so the result must
// equal the general parser's.
TEST(GetProcessCommandLineForMainTest, ReadsThisProcessInItsOwnStyle) {
  // The test runner's own switches begin with dashes.
  const base::CommandLine own =
      base::CommandLine::FromString(::GetCommandLineW());
  const base::CommandLine main = GetProcessCommandLineForMain();
  EXPECT_EQ(main.argv(), own.argv());
}

}  // namespace
}  // namespace updater
