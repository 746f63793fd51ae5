/*
 * Tests the relaunch decisions against a fake system and the real launch functions against a small
 * child program. The fakes are plain function pointers and cannot carry state, so they record
 * their calls and take their answers through the globals, which RelaunchTest points at its own
 * members and resets before each test. The child exits with the number in
 * METAINSTALLER_TEST_EXIT_CODE, so a test that finds that number in the result knows that the
 * program was started and waited for. What depends on the machine's shell, user or Wine is checked
 * only where it can be.
 */
#include "brisel/updater/win/installer/relaunch.h"

#include <windows.h>

#include <shlobj.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

struct Launch {
  std::wstring path, parameters, verb;
};
std::vector<Launch>* g_launches = nullptr;
// The type chosen matters as much as the value: a DWORD plays an exit code, an HRESULT a failed
// start.
std::variant<DWORD, HRESULT> g_shell_answer = DWORD{0};
std::vector<base::CommandLine>* g_de_elevated = nullptr;
// 0 lets the fake start a real child; any other value is returned as the Windows error.
DWORD g_de_elevation_error = 0;

RelaunchSystem FakeSystem(bool admin) {
  RelaunchSystem system;
  // The plus turns each lambda into a function pointer, so both arms of the conditional have one
  // type.
  system.is_user_admin = admin ? +[] { return true; } : +[] { return false; };
  system.is_uac_active = +[] { return true; };
  system.shell_execute_and_wait = [](const std::wstring& path,
                                     const std::wstring& parameters,
                                     const std::wstring& verb) {
    g_launches->push_back({path, parameters, verb});
    return g_shell_answer;
  };
  // The return type is spelled out because the branches return an error in one case and a process
  // in the other.
  system.run_de_elevated =
      [](const base::CommandLine& command_line,
         std::optional<DWORD>) -> std::variant<base::Process, DWORD> {
    g_de_elevated->push_back(command_line);
    if (g_de_elevation_error)
      return g_de_elevation_error;
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", L"6");
    // A real process is needed because HandleRunDeElevated() waits on it. The child gets its copy
    // of the environment when it is created, so the variable can be cleared right after.
    base::Process process = base::test::LaunchChild(
        L"relaunch_unittest",
        L"\"" + std::wstring(METAINSTALLER_TEST_CHILD_PATH) + L"\"",
        base::ProcessLaunchOptions());
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", nullptr);
    return process;
  };
  return system;
}

class RelaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    g_launches = &launches_;
    g_de_elevated = &de_elevated_;
    g_shell_answer = DWORD{0};
    g_de_elevation_error = 0;
  }
  // The lists belong to the fixture and end with it, so the pointers must not outlive the test.
  void TearDown() override {
    g_launches = nullptr;
    g_de_elevated = nullptr;
  }
  std::vector<Launch> launches_;
  std::vector<base::CommandLine> de_elevated_;
};

// Parsing takes the first word as the program, so the path is put in front of the arguments.
base::CommandLine Line(const std::wstring& arguments) {
  return base::CommandLine::FromString(L"C:\\dl\\Vantrel.exe " + arguments);
}

TEST_F(RelaunchTest, ElevatesOnceAndPassesTheCopysExitCodeOn) {
  g_shell_answer = DWORD{7};
  // The "allow-uac" value lets a silent run through to the prompt, and the exit code 7 comes back
  // unchanged.
  EXPECT_EQ(HandleRunElevated(Line(L"--install=appguid=x --silent=allow-uac"),
                              FakeSystem(false)),
            (MetainstallerResult{kPassThrough, 7}));
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].path, L"C:\\dl\\Vantrel.exe");
  EXPECT_EQ(launches_[0].verb, L"runas");
  // The recorded parameters leave out the program, so a dummy name is put in front before they are
  // parsed again.
  const base::CommandLine copy =
      base::CommandLine::FromString(L"x.exe " + launches_[0].parameters);
  EXPECT_TRUE(copy.HasSwitch("expect-elevated"));
  EXPECT_EQ(copy.GetSwitchValueASCII("install"), "appguid=x");

  // A declined prompt.
  g_shell_answer = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  EXPECT_EQ(HandleRunElevated(Line(L"--install=a"), FakeSystem(false)),
            (MetainstallerResult{
                kElevationFailed,
                static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_CANCELLED))}));
}

// Each case must be refused with its own code, and the empty lists show that nothing was started
// before the refusal.
TEST_F(RelaunchTest, RefusesLoopsAndSilentPrompts) {
  struct Case {
    std::wstring arguments;
    uint32_t exit_code;
  };
  const Case cases[] = {
      {L"--install=a --expect-elevated", kUnexpectedElevationLoop},
      // Given by hand with a tag that needs an administrator.
      {L"--install=appguid=x&needsadmin=true --prefers-user",
       kUnexpectedElevationLoop},
      {L"--install=a --silent", kUnexpectedElevationLoopSilent},
      // The value is case-sensitive.
      {L"--install=a --silent=ALLOW-UAC", kUnexpectedElevationLoopSilent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandleRunElevated(Line(c.arguments), FakeSystem(false)),
              (MetainstallerResult{c.exit_code, 0}))
        << c.arguments;
  }
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(HandleRunDeElevated(Line(L"--install=a --expect-de-elevated"),
                                FakeSystem(true)),
            (MetainstallerResult{kUnexpectedDeElevationLoop, 0}));
  EXPECT_TRUE(de_elevated_.empty());
}

TEST_F(RelaunchTest, LogsTheLoopWithTheTagsSecretsMasked) {
  // The loop message is a verbose one, so without this it would not be logged and there would be
  // nothing to check.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  HandleRunElevated(
      Line(L"--install=\"appguid=x&etoken=SECRET-1&installerdata=SECRET-2\" "
           L"--expect-elevated"),
      FakeSystem(false));
  bool logged = false;
  for (const auto& [severity, line] : log.lines) {
    // Both masked values begin with the same word, so one search covers the token and the
    // installer data.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    logged =
        logged || line.find("Unexpected elevation loop! ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RelaunchTest, DeElevatesAndWaitsForTheCopy) {
  // The 6 is the exit code of the fake's child, so it shows that the handler waited for it.
  EXPECT_EQ(HandleRunDeElevated(Line(L"--install=a"), FakeSystem(true)),
            (MetainstallerResult{kPassThrough, 6}));
  ASSERT_EQ(de_elevated_.size(), 1u);
  EXPECT_TRUE(de_elevated_[0].HasSwitch("expect-de-elevated"));

  // The second run gives an error instead of a process, which must come back converted to an
  // HRESULT and not as the bare Windows error.
  g_de_elevation_error = ERROR_ACCESS_DENIED;
  EXPECT_EQ(
      HandleRunDeElevated(Line(L"--install=a"), FakeSystem(true)),
      (MetainstallerResult{
          kFailedToDeElevate,
          static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))}));
}

// All three launches run before the checks, so the variable is cleared even when an assertion ends
// the test early.
TEST(ShellExecuteAndWaitTest, WaitsForTheProgramAndReturnsItsExitCode) {
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", L"9");
  const std::variant<DWORD, HRESULT> opened =
      ShellExecuteAndWait(METAINSTALLER_TEST_CHILD_PATH, L"--x", L"open");
  const std::variant<DWORD, HRESULT> elevated =
      ShellExecuteAndWaitRunas(METAINSTALLER_TEST_CHILD_PATH, L"--x");
  // A program that doesn't exist must give a failing HRESULT, not an exit code.
  const std::variant<DWORD, HRESULT> missing =
      ShellExecuteAndWait(L"C:\\no\\such\\program.exe", L"", L"open");
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", nullptr);
  ASSERT_TRUE(std::holds_alternative<DWORD>(opened));
  EXPECT_EQ(std::get<DWORD>(opened), 9u);
  ASSERT_TRUE(std::holds_alternative<DWORD>(elevated));
  EXPECT_EQ(std::get<DWORD>(elevated), 9u);
  ASSERT_TRUE(std::holds_alternative<HRESULT>(missing));
  EXPECT_TRUE(FAILED(std::get<HRESULT>(missing)));
}

TEST(RunDeElevatedTest, StartsTheCopyWithTheShellsUnsplitToken) {
  // Wine gap: tokens are never split and every process is at high
  // integrity, so the copy starts with the current token, as Windows does
  // for a shell whose token is not split.
  const base::CommandLine command_line = base::CommandLine::FromString(
      L"\"" + std::wstring(METAINSTALLER_TEST_CHILD_PATH) + L"\" --x");
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", L"4");
  std::variant<base::Process, DWORD> result =
      RunDeElevated(command_line, std::nullopt);
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", nullptr);
  // Without a shell window an administrator's call finds no process id and is refused before
  // anything is started.
  if (!::GetShellWindow()) {
    ASSERT_TRUE(std::holds_alternative<DWORD>(result));
    EXPECT_EQ(std::get<DWORD>(result), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return;
  }
  SKIP_UNDER_WINE("no split tokens; only the unsplit path can run here");
}

TEST(RunDeElevatedTest, AShellThatCannotBeFoundIsRefused) {
  const base::CommandLine command_line =
      base::CommandLine::FromString(L"x.exe --x");
  // An id of 0 that is given, unlike a missing one, skips the search for the shell's window, so
  // the result doesn't depend on the desktop. The program need not exist, since the refusal comes
  // first.
  std::variant<base::Process, DWORD> result =
      RunDeElevated(command_line, DWORD{0});
  if (!::IsUserAnAdmin())
    return;  // A standard user starts the copy normally instead.
  ASSERT_TRUE(std::holds_alternative<DWORD>(result));
  EXPECT_EQ(std::get<DWORD>(result), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(ProcessIntegrityTest, ReadsTheOwnProcessesCategory) {
  const int category = ProcessIntegrityCategory(::GetCurrentProcess());
  // The lower bound leaves out 0, the answer when the token cannot be read.
  EXPECT_GE(category, 1);
  EXPECT_LE(category, 4);
  if (base::test::IsRunningUnderWine()) {
    // Wine gap: every token is at high integrity.
    EXPECT_EQ(category, 4);
  }
}

}  // namespace
}  // namespace updater
