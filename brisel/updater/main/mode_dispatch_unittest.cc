/*
 * Checks the naming and the dispatch of modes with tables of command lines, each parsed from text
 * as a real one would be. The dispatch is run only on lines that make no app, so the tests start
 * no mode's work.
 */
#include "brisel/updater/main/mode_dispatch.h"

#include <string>

#include "base/command_line.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

base::CommandLine Parse(const wchar_t* text) {
  // The parser takes the first word as the program, so without this prefix the first switch would
  // be lost.
  return base::CommandLine::FromString(std::wstring(L"updater.exe ") + text);
}

TEST(ModeDispatchTest, NameOfTheFinalLogLine) {
  struct {
    const wchar_t* command_line;
    const char* name;
  } const cases[] = {
      {L"--healthcheck", "healthcheck"},
      {L"--test", "test"},
      {L"--net-worker", "net-worker"},
      {L"--update-apps", ""},
      {L"--force-install", ""},
      {L"--force-install --install=x", "install"},
      {L"--browser-version", "recover"},
      {L"--recover --browser-version", "recover"},
      {L"--update-apps --wake", "wake"},
      {L"--uninstall --uninstall-self", "uninstall-self"},
      {L"--wake-all --server", "server"},
      {L"--system --silent", ""},
      {L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeNameForCommandLine(Parse(c.command_line)), c.name)
        << c.command_line;
  }
}

TEST(ModeDispatchTest, HealthcheckAndUnknownSwitches) {
  struct {
    const wchar_t* command_line;
    int exit_code;
  } const cases[] = {
      {L"--healthcheck", 0},
      {L"--healthcheck --system", 0},
      {L"--net-worker", 75009},
      {L"--no-such-mode", 75009},
      {L"", 75009},
      {L"healthcheck", 75009},
  };
  // The bare word "healthcheck" is an argument, not a switch, and so gives 75009.
  for (const auto& c : cases) {
    EXPECT_EQ(RunModeForCommandLine(Parse(c.command_line)), c.exit_code)
        << c.command_line;
  }
}

}  // namespace
}  // namespace updater
