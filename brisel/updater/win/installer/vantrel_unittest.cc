// The built metainstaller run as a user runs it: signed and tagged after the
// build, with a stand-in updater in its resource that reports its command
// line and exits with the code it is told.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/sample_app_id.h"
#include "base/test/transient_start.h"
#include "base/test/wine.h"
#include "brisel/updater/tag/signed_binary.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/win/installer/installer.h"
#include "brisel/updater/win/installer/relaunch.h"
#include "brisel/updater/win/ui/test/root_screenshot.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kAppId[] = ZEMBLA_SAMPLE_APP_ID;
constexpr wchar_t kDefaultVerboseLogging[] =
    L"*/components/winhttp/*=1,*/components/update_client/*=2,"
    L"*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2";
// A system-scope install: every process under Wine is an administrator, so
// the metainstaller runs it without a relaunch.
constexpr char kSystemTag[] = "appguid=" ZEMBLA_SAMPLE_APP_ID
                              "&appname=Say \"hi\" "
                              "--silent&needsadmin=true&lang=en";

// What the stand-in updater saw, when it ran.
struct ChildReport {
  base::FilePath program;
  base::CommandLine command_line;
};

// An environment variable the started programs inherit, cleared however the
// test ends.
class ScopedTestVariable {
 public:
  ScopedTestVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    Set(value);
  }
  ScopedTestVariable(const ScopedTestVariable&) = delete;
  ScopedTestVariable& operator=(const ScopedTestVariable&) = delete;
  ~ScopedTestVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  void Set(const wchar_t* value) { ::SetEnvironmentVariableW(name_, value); }

 private:
  const wchar_t* name_;
};

class VantrelTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    output_ = dir_.GetPath().Append(L"child.txt");
    log_ = dir_.GetPath().Append(L"stderr.txt");
  }

  // A copy of `built` in the test's directory, signed by osslsigncode and
  // tagged with `tag` by the independent python3 tagger.
  base::FilePath SignAndTag(const wchar_t* built, const std::string& tag) {
    const base::FilePath copy = dir_.GetPath().Append(L"vantrel.exe");
    EXPECT_TRUE(base::CopyFilePath(base::FilePath(built), copy));
    const std::optional<std::string> host_copy = test::HostPath(copy);
    const std::optional<std::string> host_dir = test::HostPath(dir_.GetPath());
    EXPECT_TRUE(host_copy && host_dir);
    if (!host_copy || !host_dir)
      return {};
    EXPECT_EQ(test::RunPython3Script("../tag/test/tag_fixtures.py",
                                     {"sign-exe", *host_copy, *host_dir, tag},
                                     dir_.GetPath().Append(L"answer.txt")),
              "ok");
    return dir_.GetPath().Append(L"tagged.exe");
  }

  // Runs `exe` with `arguments`; the stand-in updater exits with
  // `child_exit_code`. `while_running` sees the running process.
  DWORD Run(const base::FilePath& exe,
            const std::wstring& arguments,
            int child_exit_code = 0,
            void (*while_running)(HANDLE process) = nullptr) {
    ::DeleteFileW(output_.value().c_str());
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_OUTPUT",
                              output_.value().c_str());
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE",
                              std::to_wstring(child_exit_code).c_str());
    std::wstring command = base::QuoteArgument(exe.value());
    if (!arguments.empty())
      command += L" " + arguments;
    // What the metainstaller logs goes to its standard error as well.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE log =
        ::CreateFileW(log_.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                      &inheritable, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = log;
    PROCESS_INFORMATION process = {};
    const BOOL started = transient_start::StartWithRetry(
        L"vantrel_unittests", command.c_str(), [&] {
          return ::CreateProcessW(exe.value().c_str(), command.data(), nullptr,
                                  nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
        });
    ::CloseHandle(log);
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_OUTPUT", nullptr);
    ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_EXIT_CODE", nullptr);
    EXPECT_TRUE(started) << ::GetLastError();
    if (!started)
      return static_cast<DWORD>(-1);
    ::CloseHandle(process.hThread);
    if (while_running)
      while_running(process.hProcess);
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD exit_code = static_cast<DWORD>(-1);
    EXPECT_TRUE(::GetExitCodeProcess(process.hProcess, &exit_code));
    ::CloseHandle(process.hProcess);
    return exit_code;
  }

  // Nothing when the stand-in updater did not run.
  std::optional<ChildReport> Report() const {
    std::string raw;
    if (!base::ReadFileContents(output_, &raw))
      return std::nullopt;
    const std::wstring text(reinterpret_cast<const wchar_t*>(raw.data()),
                            raw.size() / sizeof(wchar_t));
    const size_t first = text.find(L'\n');
    const size_t second = text.find(L'\n', first + 1);
    if (first == std::wstring::npos || second == std::wstring::npos)
      return std::nullopt;
    return ChildReport{base::FilePath(text.substr(0, first)),
                       base::CommandLine::FromString(
                           text.substr(first + 1, second - first - 1))};
  }

  std::string Log() const {
    std::string text;
    base::ReadFileContents(log_, &text);
    return text;
  }

  // The local update server's address for install-error pings that carry
  // `token`; empty without the server.
  static std::wstring PingUrl(const std::string& token) {
    const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
    EXPECT_TRUE(server);
    return server ? base::ConvertUTF8ToWide(
                        server->HttpUrl("/update?token=" + token))
                  : std::wstring();
  }

  base::TempDirScope dir_;
  base::FilePath output_;
  base::FilePath log_;
};

TEST_F(VantrelTest, TheTagBecomesTheInstallSwitchOfTheUnpackedUpdater) {
  const base::FilePath tagged = SignAndTag(TEST_VANTREL_PATH, kSystemTag);
  ASSERT_FALSE(tagged.empty());

  // Started bare, as a downloaded installer is: the splash shows, the
  // updater gets the tag, and logging is switched on for it.
  ASSERT_EQ(Run(tagged, L""), 0u);
  std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"), kSystemTag);
  // The tag's would-be switch stayed inside its value.
  EXPECT_FALSE(report->command_line.HasSwitch("silent"));
  EXPECT_TRUE(report->command_line.HasSwitch("enable-logging"));
  EXPECT_EQ(report->command_line.GetSwitchValueWide("vmodule"),
            kDefaultVerboseLogging);
  EXPECT_FALSE(report->command_line.HasSwitch("offlinedir"));
  // It ran from bin\updater.exe of a directory that is gone with it.
  EXPECT_EQ(report->program.BaseName().value(), L"updater.exe");
  EXPECT_EQ(report->program.DirName().BaseName().value(), L"bin");
  EXPECT_FALSE(base::PathExists(report->program.DirName().DirName()));

  // An explicit install switch wins over the tag; other switches pass on.
  ASSERT_EQ(Run(tagged,
                L"--install=appguid=explicit&needsadmin=true --silent "
                L"--vmodule=x=1"),
            0u);
  report = Report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"),
            "appguid=explicit&needsadmin=true");
  EXPECT_TRUE(report->command_line.HasSwitch("silent"));
  EXPECT_EQ(report->command_line.GetSwitchValueWide("vmodule"), L"x=1");
}

TEST_F(VantrelTest, OurOwnTaggedCopyRunsTheSame) {
  std::string image;
  ASSERT_TRUE(
      base::ReadFileContents(SignAndTag(TEST_VANTREL_PATH, "x=1"), &image));
  // Re-tag the signed copy with our writer.
  std::string signed_image;
  ASSERT_TRUE(base::ReadFileContents(dir_.GetPath().Append(L"signed.exe"),
                                     &signed_image));
  const std::unique_ptr<tag::PeSignedBinary> binary =
      tag::PeSignedBinary::Create(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(signed_image.data()),
          signed_image.size()));
  ASSERT_TRUE(binary);
  const std::vector<uint8_t> block = tag::EncodeTagBlock(kSystemTag);
  const std::optional<std::vector<uint8_t>> copy =
      binary->BuildTaggedCopy(block);
  ASSERT_TRUE(copy);
  const base::FilePath ours = dir_.GetPath().Append(L"ours.exe");
  ASSERT_TRUE(base::WriteFile(ours, *copy));
  // The signature still holds over the re-tagged program.
  const std::optional<std::string> host_ours = test::HostPath(ours);
  const std::optional<std::string> host_dir = test::HostPath(dir_.GetPath());
  ASSERT_TRUE(host_ours && host_dir);
  EXPECT_EQ(test::RunPython3Script("../tag/test/tag_fixtures.py",
                                   {"verify", *host_ours, *host_dir},
                                   dir_.GetPath().Append(L"verified.txt")),
            "ok");

  ASSERT_EQ(Run(ours, L"--silent"), 0u);
  const std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"), kSystemTag);
}

TEST_F(VantrelTest, PassesTheUpdatersExitCodeThrough) {
  const base::FilePath exe(TEST_VANTREL_PATH);
  const std::wstring install = L"--silent --install=appguid=" +
                               std::wstring(kAppId, kAppId + 38) +
                               L"&needsadmin=true";
  const std::string token = winhttp::test::UniqueToken();
  ScopedTestVariable ping(L"METAINSTALLER_TEST_PING_URL",
                          PingUrl(token).c_str());
  // A non-zero code of the child is the metainstaller's, with no box of its
  // own (a box would hold the run until the wait gives up) and no ping.
  EXPECT_EQ(Run(exe, install, 5), 5u);
  ASSERT_TRUE(Report());
  EXPECT_EQ(Run(exe, install, 73118), 73118u);
  EXPECT_EQ(
      winhttp::test::TestServer::Get()->CountRequests("/update?token=" + token),
      0);
}

TEST_F(VantrelTest, TakesNoSystemDllPlantedBesideIt) {
  // A download folder: the program and, beside it, a DLL that refuses to
  // load under the name of each system DLL it loads late.
  const base::FilePath exe = dir_.GetPath().Append(L"vantrel.exe");
  ASSERT_TRUE(base::CopyFilePath(base::FilePath(TEST_VANTREL_PATH), exe));
  const bool wine = base::test::IsRunningUnderWine();
  std::vector<std::wstring> names;
  for (const std::string& name :
       base::SplitString(METAINSTALLER_DELAY_IMPORTS, ",",
                         base::WhitespaceHandling::kTrimWhitespace,
                         base::SplitResult::kWantNonEmpty)) {
    // Wine gap: with no known DLLs, Wine's own shell32 and shlwapi take a
    // shcore.dll of the program's folder; Windows lists shcore among them.
    if (wine && name == "shcore")
      continue;
    names.push_back(base::ConvertUTF8ToWide(name));
    ASSERT_TRUE(
        base::CopyFilePath(base::FilePath(PLANTED_DLL_PATH),
                           dir_.GetPath().Append(names.back() + L".dll")));
  }
  ASSERT_FALSE(names.empty());
  // Windows takes a DLL of the program's folder before the system's; Wine
  // takes its own unless told to prefer a copy it finds.
  std::optional<ScopedTestVariable> overrides;
  if (wine) {
    std::wstring value;
    for (const std::wstring& name : names)
      value += (value.empty() ? L"" : L",") + name;
    overrides.emplace(L"WINEDLLOVERRIDES", (value + L"=n,b").c_str());
  }
  // Not silent: the splash shows as well.
  EXPECT_EQ(Run(exe, L"--install=appguid=x&needsadmin=true", 7), 7u);
  EXPECT_TRUE(Report());
}

TEST_F(VantrelTest, AnUpdaterStillHeldOpenIsLeftBehindAndTheCodeKept) {
  // The stand-in updater leaves a copy of itself holding its program file
  // open for 12 s, longer than the metainstaller's 5 s of deletion retries.
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_HOLD_FILE", L"12000");
  const DWORD exit_code =
      Run(base::FilePath(TEST_VANTREL_PATH),
          L"--silent --install=appguid=x&needsadmin=true", 7);
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_HOLD_FILE", nullptr);
  EXPECT_EQ(exit_code, 7u);
  const std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_NE(Log().find("Setup file can leak on file system: "),
            std::string::npos)
      << Log();
  EXPECT_TRUE(base::PathExists(report->program));
  // Clean up once the copy lets go: wait for the deletion to go through.
  const base::FilePath leaked = report->program.DirName().DirName();
  bool deleted = false;
  for (int i = 0; i < 600 && !deleted; ++i) {
    deleted = base::DeleteFile(report->program);
    if (!deleted)
      ::Sleep(100);
  }
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(base::DeletePathRecursively(leaked));
}

// The program believes it runs as a standard user whose consent prompt is
// declined.
TEST_F(VantrelTest, AStandardUserWithoutElevationEndsOrGoesOnAsTheUser) {
  const base::FilePath exe(TEST_VANTREL_STANDARD_USER_PATH);
  const std::wstring app = L"appguid=" + std::wstring(kAppId, kAppId + 38);
  // A silent system install may not show the prompt.
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=true"),
            kUnexpectedElevationLoopSilent);
  EXPECT_FALSE(Report());
  // The per-user switch given by hand does not make a system tag per-user.
  EXPECT_EQ(Run(exe, L"--silent=allow-uac --prefers-user --install=" + app +
                         L"&needsadmin=true"),
            kUnexpectedElevationLoop);
  EXPECT_FALSE(Report());
  // Unless the tag prefers a per-user install: then it goes on as the user
  // and says so to the updater.
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=prefers"),
            0u);
  std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->command_line.HasSwitch("prefers-user"));
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"),
            base::ConvertWideToUTF8(app) + "&needsadmin=prefers");
  // Allowed to prompt, and the prompt is declined: the same.
  EXPECT_EQ(
      Run(exe, L"--silent=allow-uac --install=" + app + L"&needsadmin=prefers"),
      0u);
  report = Report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->command_line.HasSwitch("prefers-user"));
  EXPECT_EQ(
      Run(exe, L"--silent=allow-uac --install=" + app + L"&needsadmin=true"),
      kElevationFailed);
  EXPECT_FALSE(Report());
  // A per-user install needs no relaunch.
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=false"), 0u);
  report = Report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->command_line.HasSwitch("prefers-user"));
}

// An administrator's own programs start with the limited half of the split
// token (run_non_elevated starts the real metainstaller so): a per-user
// install goes on in that process, as a standard user's does, and a system
// install may not prompt.
TEST_F(VantrelTest, APerUserInstallStartedWithoutElevationRunsAsTheUser) {
  const base::FilePath exe(TEST_VANTREL_PATH);
  const base::FilePath non_elevated(RUN_NON_ELEVATED_PATH);
  const std::wstring app = L"appguid=" + std::wstring(kAppId, kAppId + 38);
  EXPECT_EQ(Run(non_elevated,
                base::QuoteArgument(exe.value()) + L" --silent --install=" +
                    app + L"&needsadmin=false",
                7),
            7u);
  std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->command_line.HasSwitch("expect-de-elevated"));
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"),
            base::ConvertWideToUTF8(app) + "&needsadmin=false");
  EXPECT_EQ(Run(non_elevated, base::QuoteArgument(exe.value()) +
                                  L" --silent --install=" + app +
                                  L"&needsadmin=true"),
            kUnexpectedElevationLoopSilent);
  EXPECT_FALSE(Report());
}

// The program believes it is an administrator whose token UAC splits.
TEST_F(VantrelTest, AnAdministratorsPerUserInstallRunsInTheDeElevatedCopy) {
  const base::FilePath exe(TEST_VANTREL_STANDARD_USER_PATH);
  const std::wstring app = L"appguid=" + std::wstring(kAppId, kAppId + 38);
  ScopedTestVariable split_admin(L"METAINSTALLER_TEST_SPLIT_ADMIN", L"1");
  // The copy does the work; the updater's code comes through both.
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=false", 5),
            5u);
  std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->command_line.HasSwitch("expect-de-elevated"));
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("install"),
            base::ConvertWideToUTF8(app) + "&needsadmin=false");
  // A system install stays in the administrator's own process.
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=true"), 0u);
  report = Report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->command_line.HasSwitch("expect-de-elevated"));
  // A copy that is still an administrator refuses to relaunch again.
  split_admin.Set(L"stays-admin");
  EXPECT_EQ(Run(exe, L"--silent --install=" + app + L"&needsadmin=false"),
            kUnexpectedDeElevationLoop);
  EXPECT_FALSE(Report());
}

TEST_F(VantrelTest, LogsItsCommandLineWithTheTagsSecretsMasked) {
  const std::wstring tag =
      L"appguid=x&needsadmin=true&etoken=SECRET-TOKEN&installerdata=SECRET-"
      L"DATA";
  // A token that is no GUID leaves the tag unparsed: the scope is named.
  EXPECT_EQ(Run(base::FilePath(TEST_VANTREL_PATH),
                L"--silent --system --install=" + tag),
            0u);
  const std::string log = Log();
  EXPECT_NE(log.find("--install=appguid=x&needsadmin=true&etoken=*****&"
                     "installerdata=*****"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // The updater itself still gets the whole tag.
  const std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command_line.GetSwitchValueWide("install"), tag);
}

// The real "runas" relaunch: the elevated copy is still no administrator
// (it asks the same stand-in), so it refuses to loop, and its code is the
// metainstaller's.
TEST_F(VantrelTest, AnElevatedCopyThatIsStillNoAdministratorEndsTheLoop) {
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_REAL_PROMPT", L"1");
  const DWORD exit_code =
      Run(base::FilePath(TEST_VANTREL_STANDARD_USER_PATH),
          L"--silent=allow-uac --install=appguid=x&needsadmin=true");
  ::SetEnvironmentVariableW(L"METAINSTALLER_TEST_REAL_PROMPT", nullptr);
  EXPECT_EQ(exit_code, kUnexpectedElevationLoop);
  // Only a copy started with "expect-elevated" answers this code.
  EXPECT_FALSE(Report());
}

TEST_F(VantrelTest, RefusesTheInvalidSwitchInAnyCase) {
  const base::FilePath exe(TEST_VANTREL_PATH);
  EXPECT_EQ(Run(exe,
                L"--silent --install=appguid=x&needsadmin=true "
                L"--INVALID-SWITCH"),
            kInvalidOption);
  EXPECT_FALSE(Report());
  // Only the whole argument counts.
  EXPECT_EQ(Run(exe,
                L"--silent --install=appguid=x&needsadmin=true "
                L"--invalid-switch-not"),
            0u);
  EXPECT_TRUE(Report());
}

TEST_F(VantrelTest, HandsTheOfflineBundleOverByItsDirectoryName) {
  EXPECT_EQ(Run(base::FilePath(TEST_VANTREL_OFFLINE_PATH),
                L"--silent --install=appguid=x&needsadmin=true"),
            0u);
  const std::optional<ChildReport> report = Report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command_line.GetSwitchValueUTF8("offlinedir"), kAppId);
}

// Finds the error box of the running metainstaller, keeps its text and a
// screenshot, and presses its button.
std::wstring g_box_text;
std::wstring g_box_caption;
std::wstring g_capture_directory;
bool g_splash_beside_box = false;

void ReadAndCloseErrorBox(HANDLE process) {
  g_box_text.clear();
  g_box_caption.clear();
  g_splash_beside_box = false;
  const DWORD pid = ::GetProcessId(process);
  HWND box = nullptr;
  // The box belongs to the metainstaller's process: wait for it to appear
  // or for the process to end without one.
  while (!box && ::WaitForSingleObject(process, 50) == WAIT_TIMEOUT) {
    for (HWND window = ::FindWindowExW(nullptr, nullptr, L"#32770", nullptr);
         window;
         window = ::FindWindowExW(nullptr, window, L"#32770", nullptr)) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(window, &owner);
      if (owner == pid && ::IsWindowVisible(window)) {
        box = window;
        break;
      }
    }
  }
  if (!box)
    return;
  for (HWND window =
           ::FindWindowExW(nullptr, nullptr, L"UpdaterSplashWnd", nullptr);
       window; window = ::FindWindowExW(nullptr, window, L"UpdaterSplashWnd",
                                        nullptr)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    g_splash_beside_box = g_splash_beside_box || owner == pid;
  }
  wchar_t text[1024] = {};
  ::GetWindowTextW(::GetDlgItem(box, 0xFFFF), text, 1024);
  g_box_text = text;
  ::GetWindowTextW(box, text, 1024);
  g_box_caption = text;
  test::SaveRootScreenshot(g_capture_directory, L"vantrel-error-box");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
}

TEST_F(VantrelTest, ShowsTheErrorBoxForItsOwnFailureUnlessSilent) {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  g_capture_directory = base::FilePath(module).DirName().value();
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  ASSERT_TRUE(server);
  std::string token = winhttp::test::UniqueToken();
  ScopedTestVariable ping(L"METAINSTALLER_TEST_PING_URL",
                          PingUrl(token).c_str());
  // No tag and no argument: nothing to install.
  EXPECT_EQ(
      Run(base::FilePath(TEST_VANTREL_PATH), L"", 0, &ReadAndCloseErrorBox),
      kInvalidOption);
  EXPECT_EQ(g_box_text, L"Setup error: INVALID_OPTION. ");
  EXPECT_EQ(g_box_caption, L"Varnel Installer");
  EXPECT_FALSE(Report());
  // The failure is reported once the box is closed, as an install event of
  // the updater's own id.
  std::string log;
  ASSERT_TRUE(server->Fetch("/update-log?token=" + token, &log));
  EXPECT_EQ(server->CountRequests("/update?token=" + token), 1);
  EXPECT_NE(log.find("{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\\\"eventtype\\\":2"), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"errorcode\\\":73118"), std::string::npos) << log;

  // A failure after the splash appeared: the splash is gone before the box
  // shows.
  EXPECT_EQ(Run(base::FilePath(TEST_VANTREL_PATH),
                L"--system --install=appguid=x&needsadmin=true "
                L"--invalid-switch",
                0, &ReadAndCloseErrorBox),
            kInvalidOption);
  EXPECT_EQ(g_box_text, L"Setup error: INVALID_OPTION. ");
  EXPECT_FALSE(g_splash_beside_box);

  // Silent: the same code and no box, and the ping all the same.
  token = winhttp::test::UniqueToken();
  ping.Set(PingUrl(token).c_str());
  EXPECT_EQ(
      Run(base::FilePath(TEST_VANTREL_PATH),
          L"--silent --system --invalid-switch", 0, &ReadAndCloseErrorBox),
      kInvalidOption);
  EXPECT_EQ(g_box_text, L"");
  EXPECT_EQ(server->CountRequests("/update?token=" + token), 1);
}

}  // namespace
}  // namespace updater
