/*
 * Exercises the formatting and path rules on their own, then loads and runs commands from the real
 * registry with a copied child program. Formatted lines are compared with fixed text or with what
 * CommandLineToArgvW splits out of them again. The fixture gives each test its own application id,
 * history file and program directory, so its keys do not mix with those of installed applications.
 * Run tests launch the child, wait for the run to end and read back the START and END records that
 * share an event id. The fixture writes to HKLM and Program Files, which takes administrator
 * rights.
 */
#include "brisel/updater/win/app_command_runner.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/win/registry.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Runner = base::SharedRef<AppCommandRunner>;

// Whether `log` holds exactly `text` at `severity`.
bool Logged(const base::test::ScopedLogCapture& log,
            logging::LogSeverity severity,
            const std::string& text) {
  // Other captured lines are passed over, so additional logging does not break a test.
  for (const auto& [line_severity, line] : log.lines) {
    if (line_severity == severity && line == text)
      return true;
  }
  return false;
}

// The arguments Windows itself splits out of `command_line`.
std::vector<std::wstring> SplitWithWindows(const std::wstring& command_line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> args;
  if (argv) {
    args.assign(argv, argv + count);
    ::LocalFree(argv);
  }
  return args;
}

// With two substitutions "%2" is the last one that exists. "%3" and "%9" fail by range, "%0", "%a"
// and "%-" by their character, and the last two rows because nothing follows the percent sign.
TEST(AppCommandFormatTest, FormatsPlaceholders) {
  const std::vector<std::wstring> substitutions = {L"A", L"B"};
  const struct {
    const wchar_t* parameter;
    std::optional<std::wstring> expected;
  } kCases[] = {
      {L"%1", L"A"},
      {L"%2x", L"Bx"},
      {L"%%1", L"%1"},
      {L"100%%", L"100%"},
      {L"plain", L"plain"},
      {L"", L""},
      {L"%1%2%1", L"ABA"},
      {L"%3", std::nullopt},
      {L"%9", std::nullopt},
      {L"%0", std::nullopt},
      {L"%a", std::nullopt},
      {L"%-", std::nullopt},
      {L"trailing%", std::nullopt},
      {L"%", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatParameter(c.parameter, substitutions), c.expected)
        << base::ConvertWideToUTF8(c.parameter);
  }
  // Substituted text is not scanned again.
  EXPECT_EQ(FormatParameter(L"%1", {L"%2"}), L"%2");
}

// The path has no blank and is quoted all the same, so QuoteArgument reacts to more than blanks;
// "--x" and "y" stay bare.
TEST(AppCommandFormatTest, QuotesWhatTheSplitterWouldBreak) {
  // No parameters is a success with an empty line, and the unused substitution is ignored.
  EXPECT_EQ(FormatAppCommandLine({}, {L"A"}), L"");
  EXPECT_EQ(FormatAppCommandLine({L"%1"}, {L"a b"}), L"\"a b\"");
  EXPECT_EQ(FormatAppCommandLine({L"C:\\dir\\file.txt"}, {}),
            L"\"C:\\dir\\file.txt\"");
  EXPECT_EQ(FormatAppCommandLine({L"--x", L"%1"}, {L"y"}), L"--x y");
  // One parameter that fails discards the whole line, not just its own part.
  EXPECT_EQ(FormatAppCommandLine({L"--x", L"%3"}, {L"y"}), std::nullopt);
}

// Whatever a caller substitutes stays exactly one argument when Windows
// splits the line again.
TEST(AppCommandFormatTest, SubstitutionsSurviveTheSystemSplitter) {
  // Each value strains a rule of the Windows splitter. A backslash just before a closing quote
  // would escape it, an inner quote would end the argument, a blank or tab would split it, and an
  // empty value would disappear without quotes of its own. "%1" must come back as plain text.
  const std::vector<std::wstring> kSubstitutions = {
      L"a b",
      L"\" --injected",
      L"trailing\\",
      L"C:\\dir with blank\\",
      L"quote\\\"inside",
      L"\\\\server\\share",
      L"tab\there",
      L"",
      L"%1",
  };
  for (const std::wstring& substitution : kSubstitutions) {
    // The fixed neighbours reveal a shift: if the value split in two or vanished, "--after" would
    // no longer be the fourth argument.
    const std::optional<std::wstring> line =
        FormatAppCommandLine({L"--before", L"%1", L"--after"}, {substitution});
    ASSERT_TRUE(line);
    // CommandLineToArgvW parses the first argument by simpler rules than the rest, so a program
    // name goes in front and the formatted parameters are read as ordinary arguments.
    const std::vector<std::wstring> args =
        SplitWithWindows(L"C:\\p.exe " + *line);
    EXPECT_EQ(args, (std::vector<std::wstring>{L"C:\\p.exe", L"--before",
                                               substitution, L"--after"}))
        << base::ConvertWideToUTF8(*line);
  }
}

// EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. A failed lookup is reported and the test goes on.
base::FilePath KnownPath(int key) {
  base::FilePath path;
  EXPECT_TRUE(base::PathRegistry::Get(key, &path));
  return path;
}

// The program in the Windows directory passes in the user scope and fails in the system scope, so
// there the scope alone decides. The relative path fails in both.
TEST(AppCommandFormatTest, ChecksWhereTheProgramLies) {
  const std::wstring program_files = KnownPath(base::ProgramFiles).value();
  const std::wstring program_files_x86 =
      KnownPath(base::ProgramFilesX86).value();
  const std::wstring windows = KnownPath(base::WindowsDirectory).value();
  const struct {
    UpdaterScope scope;
    std::wstring command_line;
    HRESULT expected;
  } kCases[] = {
      {UpdaterScope::kUser, L"relative.exe --a", E_INVALIDARG},
      {UpdaterScope::kSystem, L"relative.exe --a", E_INVALIDARG},
      {UpdaterScope::kUser, L"\"" + windows + L"\\app.exe\" --a", S_OK},
      {UpdaterScope::kSystem, L"\"" + windows + L"\\app.exe\" --a",
       E_INVALIDARG},
      {UpdaterScope::kSystem, L"\"" + program_files + L"\\Co\\app.exe\" --a",
       S_OK},
      {UpdaterScope::kSystem,
       L"\"" + program_files_x86 + L"\\Co\\app.exe\" --a", S_OK},
      // The directory itself is no program inside it.
      {UpdaterScope::kSystem, L"\"" + program_files + L"\"", E_INVALIDARG},
      // Climbing out of the directory through ".." is refused.
      {UpdaterScope::kSystem,
       L"\"" + program_files + L"\\..\\Windows\\System32\\cmd.exe\" /c",
       E_INVALIDARG},
      {UpdaterScope::kSystem,
       L"\"" + program_files + L"\\Co\\..\\..\\Windows\\cmd.exe\"",
       E_INVALIDARG},
      {UpdaterScope::kSystem, L"", E_INVALIDARG},
      {UpdaterScope::kUser, L"   ", E_INVALIDARG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::ConvertWideToUTF8(c.command_line));
    // Preset so that a refusal that wrote to its output would show.
    base::FilePath executable(L"untouched");
    std::vector<std::wstring> parameters = {L"untouched"};
    base::test::ScopedLogCapture log;
    EXPECT_EQ(GetAppCommandFormatComponents(c.scope, c.command_line, executable,
                                            parameters),
              c.expected);
    if (c.expected == S_OK) {
      // Windows' own split supplies the expected program, without its quotes. The rows that
      // succeed all carry the one parameter "--a".
      EXPECT_EQ(executable.value(), SplitWithWindows(c.command_line)[0]);
      EXPECT_EQ(parameters, std::vector<std::wstring>{L"--a"});
    } else {
      EXPECT_EQ(executable.value(), L"untouched");
    }
  }
}

// The warning shows the program as split from the line. The user scope is enough here, since a
// relative path is refused before the scope matters.
TEST(AppCommandFormatTest, RefusalsOfThePathAreWarnedAbout) {
  base::test::ScopedLogCapture log;
  base::FilePath executable;
  std::vector<std::wstring> parameters;
  EXPECT_EQ(GetAppCommandFormatComponents(UpdaterScope::kUser, L"rel.exe",
                                          executable, parameters),
            E_INVALIDARG);
  EXPECT_TRUE(Logged(log, logging::LOGGING_WARNING,
                     "GetAppCommandFormatComponents: "
                     "!IsSecureAppCommandExePath(scope, exe): rel.exe"));
}

// Commands of a unique application in the real HKCU and HKLM (32-bit
// view), with programs in a unique directory under Program Files.
class AppCommandRunnerTest : public testing::Test {
 protected:
  // The child is copied under Program Files because a system-scope command is refused if its
  // program lies elsewhere. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    history_ = temp_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kSystem);
    program_dir_ = KnownPath(base::ProgramFiles)
                       .AppendUTF8("AppCommandTest" + test::NewBracedGuid());
    ASSERT_TRUE(base::CreateDirectory(program_dir_));
    program_ = program_dir_.Append(L"child.exe");
    ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), program_));
  }

  // History writes are pool tasks, so they are drained before the file is closed. The time limit
  // is restored because it is global and would otherwise cut short runs in later tests.
  void TearDown() override {
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
    SetAppCommandTimeLimitForTesting(base::TimeDelta());
    // Both roots are cleared whichever one the test used. The result is not checked, as the key
    // may not exist.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      base::win::DeleteKeyTree(root, GetAppClientsKey(app_id_).c_str(),
                               KEY_WOW64_32KEY);
    }
    EXPECT_TRUE(base::DeletePathRecursively(program_dir_));
  }

  void WriteCommand(HKEY root,
                    const std::wstring& command_id,
                    const std::wstring& command_line) {
    test::WriteString(root, GetAppCommandKey(app_id_, command_id),
                      L"CommandLine", command_line);
  }

  // The quotes are needed because of the blank in "Program Files"; without them the program would
  // end at C:\Program.
  std::wstring ProgramLine(const std::wstring& arguments) const {
    return L"\"" + program_.value() + L"\" " + arguments;
  }

  // For commands that are expected to load. A refusal is reported with its code and returned as a
  // null runner, so callers assert on the result before using it.
  Runner Load(UpdaterScope scope, const std::wstring& command_id) {
    auto loaded = ReadAppCommand(scope, app_id_, command_id);
    if (auto* error = std::get_if<HRESULT>(&loaded)) {
      ADD_FAILURE() << "ReadAppCommand: " << std::hex << *error;
      return nullptr;
    }
    return std::get<Runner>(loaded);
  }

  // The APP_COMMAND records of the history, by bound, for one event id.
  std::map<std::string, base::Value::Dict> RecordsOf(
      const std::string& event_id_of_start_with_app) {
    // Without this the END record might still be waiting in the pool when the file is read.
    test::WaitForBlockingTasks();
    std::map<std::string, base::Value::Dict> found;
    for (base::Value::Dict& record : test::ReadHistoryRecords(history_)) {
      const std::string* id = record.FindString("eventId");
      // The START and END of one launch carry the same event id, so a complete launch gives
      // exactly two entries.
      if (id && *id == event_id_of_start_with_app)
        found[*record.FindString("bound")] = std::move(record);
    }
    return found;
  }

  // The id of the last APP_COMMAND START record of this application.
  std::string LastStartId() {
    test::WaitForBlockingTasks();
    std::string id;
    // Later matches replace earlier ones, so the last in file order remains. The application id is
    // not compared; the history file belongs to this test alone.
    for (const base::Value::Dict& record : test::ReadHistoryRecords(history_)) {
      const std::string* type = record.FindString("eventType");
      const std::string* bound = record.FindString("bound");
      if (type && *type == "APP_COMMAND" && bound && *bound == "START")
        id = *record.FindString("eventId");
    }
    return id;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  base::FilePath history_;
  base::FilePath program_dir_;
  base::FilePath program_;
  // The test framework builds a new fixture for each test, so no two tests share an id.
  const std::wstring app_id_ = base::ConvertUTF8ToWide(test::NewBracedGuid());
};

// 0x80070002 is ERROR_FILE_NOT_FOUND as an HRESULT. The user scope passes it on without trying the
// legacy form.
TEST_F(AppCommandRunnerTest, UserScopeMissingCommandIsTheRegistryError) {
  auto loaded = ReadAppCommand(UpdaterScope::kUser, app_id_, L"missing");
  ASSERT_TRUE(std::holds_alternative<HRESULT>(loaded));
  EXPECT_EQ(std::get<HRESULT>(loaded), static_cast<HRESULT>(0x80070002));
}

// The same missing id as in the user scope, but here the legacy lookup follows and its refusal
// takes the place of the registry error.
TEST_F(AppCommandRunnerTest, SystemScopeMissingCommandIsRefusedWithWarning) {
  base::test::ScopedLogCapture log;
  auto loaded = ReadAppCommand(UpdaterScope::kSystem, app_id_, L"missing");
  ASSERT_TRUE(std::holds_alternative<HRESULT>(loaded));
  EXPECT_EQ(std::get<HRESULT>(loaded), E_INVALIDARG);
  // The two blanks before "missing" are the version and the name, which are not read for an id
  // other than "cmd".
  EXPECT_TRUE(
      Logged(log, logging::LOGGING_WARNING,
             "LoadLegacyProcessLauncherFormatLegacy ProcessLauncher format not "
             "supported, use more secure AppCommand format: " +
                 base::ConvertWideToUTF8(app_id_) + ": : : missing"));
}

TEST_F(AppCommandRunnerTest, LoadsCommandsOfBothScopes) {
  // This program need not exist: loading looks at the form and place of the path, not at the file.
  WriteCommand(HKEY_CURRENT_USER, L"user", L"C:\\user.exe --u %1");
  WriteCommand(HKEY_LOCAL_MACHINE, L"system", ProgramLine(L"--s \"a b\""));
  const Runner user = Load(UpdaterScope::kUser, L"user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->app_id(), app_id_);
  EXPECT_EQ(user->executable().value(), L"C:\\user.exe");
  // The placeholder is kept as it is until a launch supplies its value.
  EXPECT_EQ(user->parameters(), (std::vector<std::wstring>{L"--u", L"%1"}));
  const Runner system = Load(UpdaterScope::kSystem, L"system");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->executable(), program_);
  EXPECT_EQ(system->parameters(), (std::vector<std::wstring>{L"--s", L"a b"}));
  // Each scope reads its own root.
  EXPECT_TRUE(std::holds_alternative<HRESULT>(
      ReadAppCommand(UpdaterScope::kSystem, app_id_, L"user")));
  // A system command whose program lies outside Program Files is refused.
  WriteCommand(HKEY_LOCAL_MACHINE, L"outside", L"C:\\windows\\notepad.exe");
  auto outside = ReadAppCommand(UpdaterScope::kSystem, app_id_, L"outside");
  ASSERT_TRUE(std::holds_alternative<HRESULT>(outside));
  EXPECT_EQ(std::get<HRESULT>(outside), E_INVALIDARG);
}

// Each row that fails breaks a single condition: the version is one build too new, the name
// differs in text or in case, the version does not parse, or the id is not exactly "cmd". The
// registry would find the value under "CMD" as well, so that row shows the id comparison at work.
TEST_F(AppCommandRunnerTest, LegacyCommandOnlyForOldQuorviaVersions) {
  const std::wstring app_key = GetAppClientsKey(app_id_);
  test::WriteString(HKEY_LOCAL_MACHINE, app_key, L"name", L"Quorvia Browser");
  test::WriteString(HKEY_LOCAL_MACHINE, app_key, L"cmd",
                    ProgramLine(L"--legacy"));
  const struct {
    const wchar_t* pv;
    const wchar_t* name;
    const wchar_t* command_id;
    bool loads;
  } kCases[] = {
      {L"110.0.5435.0", L"Quorvia Browser", L"cmd", true},
      {L"109.1.0.0", L"Quorvia", L"cmd", true},
      {L"110.0.5436.0", L"Quorvia Browser", L"cmd", false},
      {L"110.0.5435.0", L"Other Browser", L"cmd", false},
      {L"110.0.5435.0", L"quorvia", L"cmd", false},
      {L"not a version", L"Quorvia", L"cmd", false},
      {L"110.0.5435.0", L"Quorvia Browser", L"CMD", false},
      {L"110.0.5435.0", L"Quorvia Browser", L"other", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::ConvertWideToUTF8(std::wstring(c.pv) + L" " + c.name +
                                         L" " + c.command_id));
    // The version and name are rewritten for each row; the "cmd" value written above stays, so it
    // is there to be read in the rows that fail too.
    test::WriteString(HKEY_LOCAL_MACHINE, app_key, L"pv", c.pv);
    test::WriteString(HKEY_LOCAL_MACHINE, app_key, L"name", c.name);
    // A new capture for each row, so a warning from an earlier one cannot satisfy the check.
    base::test::ScopedLogCapture log;
    auto loaded = ReadAppCommand(UpdaterScope::kSystem, app_id_, c.command_id);
    if (c.loads) {
      ASSERT_TRUE(std::holds_alternative<Runner>(loaded));
      EXPECT_EQ(std::get<Runner>(loaded)->executable(), program_);
      EXPECT_EQ(std::get<Runner>(loaded)->parameters(),
                std::vector<std::wstring>{L"--legacy"});
    } else {
      ASSERT_TRUE(std::holds_alternative<HRESULT>(loaded));
      EXPECT_EQ(std::get<HRESULT>(loaded), E_INVALIDARG);
      // Only the legacy id reads the application's values.
      const bool read = std::wstring(c.command_id) == L"cmd";
      EXPECT_TRUE(
          Logged(log, logging::LOGGING_WARNING,
                 "LoadLegacyProcessLauncherFormat"
                 "Legacy ProcessLauncher format not supported, use more secure "
                 "AppCommand format: " +
                     base::ConvertWideToUTF8(app_id_) + ": " +
                     (read ? base::ConvertWideToUTF8(c.pv) : "") + ": " +
                     (read ? base::ConvertWideToUTF8(c.name) : "") + ": " +
                     base::ConvertWideToUTF8(c.command_id)));
    }
  }
  // The legacy form is never read in the user scope.
  test::WriteString(HKEY_CURRENT_USER, app_key, L"pv", L"110.0.5435.0");
  test::WriteString(HKEY_CURRENT_USER, app_key, L"name", L"Quorvia");
  test::WriteString(HKEY_CURRENT_USER, app_key, L"cmd", L"C:\\x.exe");
  // These values would meet the legacy conditions. Getting the missing-key error instead shows
  // that the user scope did not look at them.
  auto user = ReadAppCommand(UpdaterScope::kUser, app_id_, L"cmd");
  ASSERT_TRUE(std::holds_alternative<HRESULT>(user));
  EXPECT_EQ(std::get<HRESULT>(user), static_cast<HRESULT>(0x80070002));
}

// The child writes "one" to standard output, "two" to standard error and "three" to standard
// output, then exits with 7. The joined text shows that both streams reach one buffer in order.
TEST_F(AppCommandRunnerTest, RunsHiddenAndCapturesBothStreamsInOrder) {
  WriteCommand(HKEY_LOCAL_MACHINE, L"run",
               ProgramLine(L"--stdout=%1 --stderr=two --stdout=three "
                           L"--exit=%2"));
  const Runner runner = Load(UpdaterScope::kSystem, L"run");
  ASSERT_TRUE(runner);
  base::Process process;
  ASSERT_EQ(runner->LaunchAppCommand({L"one", L"7"}, process), S_OK);
  ASSERT_TRUE(process.IsValid());
  int exit_code = -1;
  // The launch returns while the child may still be running. After its exit the second wait is
  // still needed, because Run stores the last output and queues the end record only then.
  EXPECT_TRUE(process.WaitForExitWithTimeout(base::Seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 7);
  ASSERT_TRUE(runner->TimedWait(base::Seconds(60)));
  EXPECT_EQ(runner->GetOutput(), "onetwothree");

  const std::string id = LastStartId();
  std::map<std::string, base::Value::Dict> records = RecordsOf(id);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records["START"].FindString("appId"),
            base::ConvertWideToUTF8(app_id_));
  // The placeholders are already filled in the record. The program is quoted for its blank; the
  // filled parameters need no quotes.
  EXPECT_EQ(*records["START"].FindString("commandLine"),
            base::ConvertWideToUTF8(L"\"" + program_.value() +
                                    L"\" --stdout=one --stderr=two "
                                    L"--stdout=three --exit=7"));
  // Exit code 7 is recorded as a plain value, which is why the record has no "errors".
  EXPECT_EQ(records["END"].FindInt("exitCode"), 7);
  EXPECT_EQ(*records["END"].FindString("output"), "onetwothree");
  EXPECT_FALSE(records["END"].contains("errors"));

  // A second launch starts from empty output.
  ASSERT_EQ(runner->LaunchAppCommand({L"again", L"0"}, process), S_OK);
  ASSERT_TRUE(runner->TimedWait(base::Seconds(60)));
  // Text left over from the first launch would appear in front of "again".
  EXPECT_EQ(runner->GetOutput(), "againtwothree");

  // An outside reader accepts the records.
  test::WaitForBlockingTasks();
  // Closed after the pending writes are done, so the script reads a complete file.
  test::CloseHistoryFile();
  const std::optional<std::string> history_host = test::HostPath(history_);
  ASSERT_TRUE(history_host);
  const std::optional<std::string> described =
      test::RunPython3Script("check_history.py", {*history_host},
                             temp_dir_.GetPath().Append(L"described.txt"));
  ASSERT_TRUE(described);
  // A line holds the record's type, its bound and its sorted keys. "commandLine" belongs to START,
  // "exitCode" and "output" to END.
  const std::string start =
      "APP_COMMAND START appId bound commandLine deviceUptime eventId "
      "eventType pid processToken";
  const std::string end =
      "APP_COMMAND END bound deviceUptime eventId eventType exitCode output "
      "pid processToken";
  // The writes are independent pool tasks, so only the set of lines counts.
  std::vector<std::string> lines;
  std::istringstream stream(*described);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  // "END" sorts before "START", so the two launches give both ends first and then both starts.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{end, end, start, start}))
      << *described;
}

// The absent program lies inside Program Files, so loading accepts it; the failure comes only when
// the launch tries to start it.
TEST_F(AppCommandRunnerTest, MissingProgramFailsToLaunch) {
  WriteCommand(HKEY_LOCAL_MACHINE, L"missing",
               L"\"" + program_dir_.Append(L"absent.exe").value() + L"\" --x");
  const Runner runner = Load(UpdaterScope::kSystem, L"missing");
  ASSERT_TRUE(runner);
  base::Process process;
  EXPECT_EQ(runner->LaunchAppCommand({}, process),
            kErrorAppCommandLaunchFailed);
  EXPECT_FALSE(process.IsValid());
  // A zero wait is enough, because Run signals completion before it releases the launching call.
  EXPECT_TRUE(runner->TimedWait(base::TimeDelta()));
  EXPECT_EQ(runner->GetOutput(), "");

  std::map<std::string, base::Value::Dict> records = RecordsOf(LastStartId());
  ASSERT_EQ(records.size(), 2u);
  // The start record is written before the process is tried, so it has its command line and the
  // error is found in the END record.
  EXPECT_TRUE(records["START"].FindString("commandLine"));
  EXPECT_FALSE(records["END"].contains("exitCode"));
  const base::Value::List* errors = records["END"].FindList("errors");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  const base::Value::Dict& error = (*errors)[0].GetDict();
  EXPECT_EQ(error.FindInt("category"), 0);
  // The history keeps the code as a signed int, in which 0x80040901 is negative, so the expected
  // value is cast the same way.
  EXPECT_EQ(error.FindInt("code"),
            static_cast<int>(kErrorAppCommandLaunchFailed));
  EXPECT_EQ(error.FindInt("extracode1"), 0);
}

// The parameter asks for "%2" while the launch supplies one substitution, so formatting fails on
// the calling thread and nothing is started.
TEST_F(AppCommandRunnerTest, BadSubstitutionsAreRefusedAndRecorded) {
  WriteCommand(HKEY_CURRENT_USER, L"two", ProgramLine(L"--stdout=%2"));
  const Runner runner = Load(UpdaterScope::kUser, L"two");
  ASSERT_TRUE(runner);
  base::Process process;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(runner->LaunchAppCommand({L"only one"}, process), E_INVALIDARG);
  EXPECT_TRUE(
      Logged(log, logging::LOGGING_ERROR, "Run!command_line_parameters"));
  std::map<std::string, base::Value::Dict> records = RecordsOf(LastStartId());
  // A refusal writes an END record as well, but its error sits in START, unlike that of a process
  // that failed to start.
  ASSERT_EQ(records.size(), 2u);
  // A refused launch records no command line.
  EXPECT_FALSE(records["START"].contains("commandLine"));
  const base::Value::List* errors = records["START"].FindList("errors");
  ASSERT_TRUE(errors);
  EXPECT_EQ((*errors)[0].GetDict().FindInt("code"),
            static_cast<int>(E_INVALIDARG));
}

TEST_F(AppCommandRunnerTest, RunPastTheLimitTimesOutAndKeepsRunning) {
  // Half a second replaces the normal limit. The child blocks on an event, so it is still running
  // when the limit passes.
  SetAppCommandTimeLimitForTesting(base::Milliseconds(500));
  // "Local\" places the event in the namespace of this session, where the child opens it by the
  // name it gets through "%1".
  const std::wstring event_name =
      L"Local\\AppCommandTest" + base::ConvertUTF8ToWide(test::NewBracedGuid());
  // Manual reset and not signalled at first, so the child stays blocked until the event is set.
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_TRUE(release);
  WriteCommand(HKEY_LOCAL_MACHINE, L"wait",
               ProgramLine(L"--stdout=started --wait-event=%1"));
  const Runner runner = Load(UpdaterScope::kSystem, L"wait");
  ASSERT_TRUE(runner);
  base::Process process;
  ASSERT_EQ(runner->LaunchAppCommand({event_name}, process), S_OK);
  // The run counts as ended at the limit, so this returns while the child is still alive.
  ASSERT_TRUE(runner->TimedWait(base::Seconds(60)));
  // The time limit ends the wait, not the process.
  test::ExpectRunningUntilReleased(process.Pid(), release);
  ::CloseHandle(release);

  std::map<std::string, base::Value::Dict> records = RecordsOf(LastStartId());
  ASSERT_EQ(records.size(), 2u);
  // A process that has not exited has no code; the key is absent and not 0.
  EXPECT_FALSE(records["END"].contains("exitCode"));
  const base::Value::List* errors = records["END"].FindList("errors");
  ASSERT_TRUE(errors);
  EXPECT_EQ((*errors)[0].GetDict().FindInt("code"),
            static_cast<int>(kErrorAppCommandTimedOut));
}

// Two of the six commands qualify. The rest are left out for a mark of 0, no mark, a program
// outside Program Files, or a mark of the wrong type.
TEST_F(AppCommandRunnerTest, OsUpgradeCommandsAreTheMarkedOnes) {
  const std::wstring commands = GetAppClientsKey(app_id_) + L"\\Commands\\";
  WriteCommand(HKEY_LOCAL_MACHINE, L"marked", ProgramLine(L"--m %1"));
  test::WriteDword(HKEY_LOCAL_MACHINE, commands + L"marked",
                   L"AutoRunOnOSUpgrade", 1);
  WriteCommand(HKEY_LOCAL_MACHINE, L"zero", ProgramLine(L"--z"));
  test::WriteDword(HKEY_LOCAL_MACHINE, commands + L"zero",
                   L"AutoRunOnOSUpgrade", 0);
  WriteCommand(HKEY_LOCAL_MACHINE, L"unmarked", ProgramLine(L"--u"));
  // Marked correctly, but loading refuses its program. It is dropped while the commands around it
  // are still returned.
  WriteCommand(HKEY_LOCAL_MACHINE, L"insecure", L"C:\\windows\\x.exe");
  test::WriteDword(HKEY_LOCAL_MACHINE, commands + L"insecure",
                   L"AutoRunOnOSUpgrade", 1);
  // The mark is the string "1" and not a DWORD, so reading it as a number fails.
  test::WriteString(HKEY_LOCAL_MACHINE, commands + L"text",
                    L"AutoRunOnOSUpgrade", L"1");
  WriteCommand(HKEY_LOCAL_MACHINE, L"text", ProgramLine(L"--t"));
  WriteCommand(HKEY_LOCAL_MACHINE, L"second", ProgramLine(L"--second"));
  // The mark is a flag, so 2 counts just like 1.
  test::WriteDword(HKEY_LOCAL_MACHINE, commands + L"second",
                   L"AutoRunOnOSUpgrade", 2);

  const std::vector<Runner> runners =
      ReadOsUpgradeAppCommands(UpdaterScope::kSystem, app_id_);
  std::vector<std::wstring> first_parameters;
  for (const Runner& runner : runners)
    first_parameters.push_back(runner->parameters()[0]);
  // Sorted so that the check does not depend on the order in which the registry lists the keys.
  std::sort(first_parameters.begin(), first_parameters.end());
  EXPECT_EQ(first_parameters, (std::vector<std::wstring>{L"--m", L"--second"}));
  // The commands were written to HKLM alone, so the user scope finds no subkeys and returns an
  // empty list, not an error.
  EXPECT_TRUE(ReadOsUpgradeAppCommands(UpdaterScope::kUser, app_id_).empty());
}

}  // namespace
}  // namespace updater
