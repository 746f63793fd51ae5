/*
 * Exercises the crash client's pieces one at a time, without starting a handler process. Command
 * lines built from literal entries are recorded as crash keys and read back from the process-wide
 * annotation list, the handler's annotations and arguments are compared as plain values, and the
 * database tests work in fresh temporary folders. Much of what is touched belongs to the whole
 * process: the crash-key implementation, the window filter, the log level, the consent variable
 * and the current command line. Each is put back or cleared afterwards, so a new test here must do
 * the same or it changes what later tests see.
 */
#include "brisel/updater/crash_client.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/environment.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/win/security_descriptor.h"
#include "brisel/updater/crash_kit/crash_report_database.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Appends each entry as it stands instead of parsing one string, so an entry with blanks inside
// stays a single argument.
base::CommandLine CommandLineOf(const std::vector<std::wstring>& entries) {
  base::CommandLine command_line(base::FilePath(L"updater.exe"));
  for (const std::wstring& entry : entries) {
    command_line.AppendArg(base::ConvertWideToUTF8(entry));
  }
  return command_line;
}

// A crash key's value as the crash kit reads it from the annotation list;
// nothing when no key of that name exists.
std::optional<std::string> CrashKey(std::string_view name) {
  base::debug::CrashAnnotationList* list =
      base::debug::CrashAnnotationList::Get();
  // Walks the linked list from its head; a null list ends the loop at once and gives the same
  // answer as a missing key.
  for (base::debug::CrashAnnotation* annotation = list ? list->head() : nullptr;
       annotation; annotation = annotation->link_node()) {
    if (name == annotation->name()) {
      // Built from pointer and size, not as a terminated string. A key that was emptied is still
      // on the list and gives "", which compares unequal to the nothing returned for a missing
      // key.
      return std::string(static_cast<const char*>(annotation->value()),
                         annotation->size());
    }
  }
  return std::nullopt;
}

// Installs the keys before each test and removes the implementation after it, so that the next
// test's SetUp starts from an uninstalled state.
class CrashKeysTest : public testing::Test {
 protected:
  void SetUp() override { InitializeCrashKeys(); }
  void TearDown() override {
    base::debug::ResetCrashKeyImplementationForTesting();
  }
};

// Keys count from 1 while the loop counts from 0, so "--switch6", the seventh entry, is read from
// "switch-7".
TEST_F(CrashKeysTest, EntriesAreCutAndStaleKeysEmptied) {
  std::vector<std::wstring> seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back(L"--switch" + base::NumberToWString(i));
  }
  // 100 characters against a key that keeps 64: the last 36 must be gone, with no effect on the
  // keys that follow.
  seven[0] = std::wstring(100, L'x');
  SetCrashKeysFromCommandLine(CommandLineOf(seven));
  EXPECT_EQ(CrashKey("num-switches"), "7");
  EXPECT_EQ(CrashKey("switch-1"), std::string(64, 'x'));
  EXPECT_EQ(CrashKey("switch-7"), "--switch6");

  // The shorter command line leaves "switch-6" and "switch-7" without an entry. They must read as
  // empty, or a dump would mix entries of two command lines.
  seven.resize(5);
  SetCrashKeysFromCommandLine(CommandLineOf(seven));
  EXPECT_EQ(CrashKey("num-switches"), "5");
  EXPECT_EQ(CrashKey("switch-5"), "--switch4");
  EXPECT_EQ(CrashKey("switch-6"), "");
  EXPECT_EQ(CrashKey("switch-7"), "");
}

// The count is cut like text, not clamped: "12345" becomes "1234". It also includes the skipped
// entries, since only one of the 12345 is recorded and the key still does not read "1".
TEST_F(CrashKeysTest, ACountOfFiveDigitsKeepsFourAndSkipsAreNotRecorded) {
  // Fills two keys first, so that the empty "switch-2" at the end shows a stale "--b" being
  // removed and not merely a key that was never set.
  SetCrashKeysFromCommandLine(CommandLineOf({L"--a", L"--b"}));
  std::vector<std::wstring> many(12345, L"a");
  many[1] = L"--kept";
  SetCrashKeysFromCommandLine(CommandLineOf(many), [](std::string_view entry) {
    return entry == "a";
  });
  EXPECT_EQ(CrashKey("num-switches"), "1234");
  // The kept entry is second on the command line but gets the first key: skipped entries use up no
  // number.
  EXPECT_EQ(CrashKey("switch-1"), "--kept");
  EXPECT_EQ(CrashKey("switch-2"), "");
}

TEST_F(CrashKeysTest, TagSecretsAreMasked) {
  SetCrashKeysFromCommandLine(CommandLineOf(
      {L"--install=appguid={A}&etoken=0123abcd-abcd-4ef0-9a9a-00112233aabb"}));
  // The mask has a fixed length of five, so it does not give away how long the value was, and the
  // text before the value is kept.
  EXPECT_EQ(CrashKey("switch-1"), "--install=appguid={A}&etoken=*****");
  // The entry is one argument: blanks around the "=" and inside the value
  // are the tag's own.
  SetCrashKeysFromCommandLine(CommandLineOf(
      {L"--install=appguid={A}& etoken = 0123abcd-abcd-4ef0-9a9a-00112233aabb",
       L"--appargs=appguid={A}&installerdata=%7B%22k%22 %7D"}));
  EXPECT_EQ(CrashKey("switch-1"), "--install=appguid={A}& etoken = *****");
  // The blank before "%7D" belongs to the value. A mask that stopped at the first blank would
  // leave the rest of the value in the dump.
  EXPECT_EQ(CrashKey("switch-2"), "--appargs=appguid={A}&installerdata=*****");
}

TEST(CrashReportingTest, AnnotationsAndHandlerArguments) {
  const std::map<std::string, std::string> annotations =
      MakeCrashAnnotations("152.4.0.30");
  // Four entries are compared below; the total catches one that is added or lost among the others.
  EXPECT_EQ(annotations.size(), 7u);
  EXPECT_EQ(annotations.at("sentry[release]"), "ferrow@152.4.0.30");
  EXPECT_EQ(annotations.at("sentry[tags][plat]"), "Win64");
  EXPECT_EQ(annotations.at("prod"), "Quorvia Updater");
  EXPECT_EQ(annotations.at("sentry[user][ip_address]"), "{{auto}}");

  // Of these two switches only "--monitor-self" is passed on; "--wake" belongs to the process that
  // starts the handler and must not reach it.
  base::CommandLine monitored = base::CommandLine::FromString(
      L"updater.exe --wake --monitor-self");
  EXPECT_EQ(MakeCrashHandlerArguments(UpdaterScope::kSystem, monitored),
            (std::vector<std::string>{"--crash-handler", "--system",
                                      "--monitor-self",
                                      "--monitor-self-argument=--system"}));
  // The user scope adds no scope switch, and so needs no "--monitor-self-argument" to repeat one
  // either.
  EXPECT_EQ(MakeCrashHandlerArguments(UpdaterScope::kUser, monitored),
            (std::vector<std::string>{"--crash-handler", "--monitor-self"}));
  EXPECT_EQ(MakeCrashHandlerArguments(
                UpdaterScope::kUser,
                base::CommandLine::FromString(L"updater.exe --wake")),
            (std::vector<std::string>{"--crash-handler"}));
}

TEST(CrashReportingTest, WindowProcFilterIsExchanged) {
  auto filter = [](EXCEPTION_POINTERS*) { return 1; };
  // Holds only while no filter is installed, so a test that installs one has to put the previous
  // one back, as the last line here does.
  EXPECT_EQ(RunWindowProcExceptionFilter(nullptr), 0);
  // The lambda captures nothing and therefore converts to the plain function pointer. It ignores
  // its argument, which is why null can be passed.
  WindowProcExceptionFilter previous = SetWindowProcExceptionFilter(filter);
  EXPECT_EQ(RunWindowProcExceptionFilter(nullptr), 1);
  EXPECT_EQ(SetWindowProcExceptionFilter(previous), filter);
}

// The lines LogCrashReports writes at every level.
std::vector<std::string> ReportLines(
    const crash_kit::CrashReportDatabase& database) {
  const logging::LogSeverity previous = logging::GetMinLogLevel();
  // Lowered to -1 so that lines below the informational level are captured too; the caller's level
  // is set again once the capture has ended.
  logging::SetMinLogLevel(-1);
  std::vector<std::string> lines;
  {
    base::test::ScopedLogCapture capture;
    LogCrashReports(database);
    for (const auto& [severity, text] : capture.lines) {
      // Errors alone get a prefix, so the expected strings below also check the severity.
      lines.push_back((severity == logging::LOGGING_ERROR ? "ERROR " : "") +
                      text);
    }
  }
  logging::SetMinLogLevel(previous);
  return lines;
}

TEST(CrashReportingTest, ReportsThatCannotBeListedAreLoggedWithTheError) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  std::unique_ptr<crash_kit::CrashReportDatabase> database =
      crash_kit::CrashReportDatabase::Initialize(temp.GetPath());
  ASSERT_TRUE(database);
  std::optional<crash_kit::CrashReport> report = database->PrepareReport();
  // No dump is written here: preparing and finishing the report is enough for it to be listed as
  // pending.
  ASSERT_TRUE(report && database->FinishReport(*report));
  const std::vector<std::string> lines = ReportLines(*database);
  // One line for each of the two counts and one for the single pending report.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Found 0 completed crash reports");
  EXPECT_EQ(lines[1], "Found 1 pending crash reports");
  // Finding the text at position 0 is a prefix test; the creation time that follows differs from
  // run to run.
  EXPECT_EQ(lines[2].rfind("Crash since last run: (pending), created at ", 0),
            0u);
  EXPECT_NE(lines[2].find(", 0 upload attempts, file path \""),
            std::string::npos);
  EXPECT_NE(lines[2].find("\", unique ID \"" + report->uuid + "\""),
            std::string::npos);

  // The log carries the error's number, so the expected text is made from the enumerator.
  const std::string not_found =
      base::NumberToString(static_cast<int>(base::File::FILE_ERROR_NOT_FOUND));
  // Removing a folder under the open database makes that one listing fail. The pending reports
  // must still be listed, which gives three lines: the error, the count and the report.
  ASSERT_TRUE(base::DeletePathRecursively(temp.GetPath().Append(L"completed")));
  const std::vector<std::string> no_completed = ReportLines(*database);
  ASSERT_EQ(no_completed.size(), 3u);
  EXPECT_EQ(no_completed[0],
            "ERROR Failed to fetch completed crash reports: " + not_found);
  EXPECT_EQ(no_completed[1], "Found 1 pending crash reports");

  // With both folders gone each failure is logged by itself, and no count of 0 is written that
  // would look like an empty database.
  ASSERT_TRUE(base::DeletePathRecursively(temp.GetPath().Append(L"pending")));
  EXPECT_EQ(ReportLines(*database),
            (std::vector<std::string>{
                "ERROR Failed to fetch completed crash reports: " + not_found,
                "ERROR Failed to fetch pending crash reports: " + not_found}));
}

// The system scope's dumps hold the service's memory: its database is closed
// to all but SYSTEM and the administrators. The user scope's is left to
// what its folder passes on.
TEST(CrashReportingTest, OnlyTheSystemScopesDatabaseIsClosed) {
  const struct {
    UpdaterScope scope;
    bool closed;
  } cases[] = {{UpdaterScope::kSystem, true}, {UpdaterScope::kUser, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    base::TempDirScope temp;
    ASSERT_TRUE(temp.CreateUniqueTempDir());
    const base::FilePath path = temp.GetPath().Append(L"Crashpad");
    // The returned database is dropped at once; what the test examines is the folders it leaves on
    // disk.
    ASSERT_TRUE(OpenCrashDatabase(c.scope, path));
    // The subfolders are read as well, because a closed top folder alone would not show that the
    // entries reach what lies in it.
    for (const base::FilePath& folder :
         {path, path.Append(L"pending"), path.Append(L"completed")}) {
      std::optional<base::win::SecurityDescriptorInfo> descriptor =
          base::win::SecurityDescriptorInfo::FromFile(
              folder, DACL_SECURITY_INFORMATION);
      ASSERT_TRUE(descriptor);
      const std::wstring sddl =
          descriptor->ToSddl(DACL_SECURITY_INFORMATION).value_or(L"?");
      if (base::test::IsRunningUnderWine()) {
        // Wine keeps of a folder's list only the mode bits: Everyone's
        // grant, gone when the folder is closed.
        EXPECT_EQ(sddl.find(L";;;WD)") == std::wstring::npos, c.closed) << sddl;
        continue;
      }
      // A protected list takes no entries from the parent folder, so the temporary folder's own
      // grants cannot reopen a closed database.
      EXPECT_EQ(descriptor->dacl_protected(), c.closed);
      if (c.closed) {
        // The entries, after the list's flags.
        EXPECT_EQ(sddl.substr(std::min(sddl.find(L'('), sddl.size())),
                  L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
      }
    }
  }
}

class UploadConsentTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    database_ = crash_kit::CrashReportDatabase::Initialize(temp_.GetPath());
    // A value set outside the test run would otherwise decide the consent, as the variable ranks
    // above the applications' settings.
    environment_->UnSetVar("BRACKENFOLD_USAGE_STATS_ENABLED");
  }
  void TearDown() override {
    environment_->UnSetVar("BRACKENFOLD_USAGE_STATS_ENABLED");
  }

  std::unique_ptr<base::Environment> environment_ =
      base::Environment::Create();
  test::ScopedUpdaterRegistry registry_;
  base::TempDirScope temp_;
  // Declared after the temporary folder and so destroyed before it: the database is gone when its
  // folder is deleted.
  std::unique_ptr<crash_kit::CrashReportDatabase> database_;
};

TEST_F(UploadConsentTest, UploadsFollowTheConsentBothWays) {
  const struct {
    const char* variable;
    bool consent;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}};
  // Only the exact text "1" consents; the same digit with a blank after it does not.
  for (const auto& c : cases) {
    // Starts from the opposite setting, so that a call that changes nothing fails in both
    // directions.
    ASSERT_TRUE(database_->SetUploadsEnabled(!c.consent));
    environment_->SetVar("BRACKENFOLD_USAGE_STATS_ENABLED", c.variable);
    ApplyCrashUploadConsent(*database_, UpdaterScope::kUser);
    EXPECT_EQ(database_->GetUploadsEnabled(), c.consent) << c.variable;
  }
  // Must be unset first: its last value, "0", would otherwise hide the application's consent.
  environment_->UnSetVar("BRACKENFOLD_USAGE_STATS_ENABLED");

  // An application's consent, then its withdrawal.
  test::WriteDword(HKEY_CURRENT_USER,
                   GetAppClientStateKey("{0D6E2B1C-0000-4000-8000-0000000000AA}"),
                   L"usagestats", 1);
  // The loop left uploads disabled, so the true result can only come from the application's value.
  ApplyCrashUploadConsent(*database_, UpdaterScope::kUser);
  EXPECT_TRUE(database_->GetUploadsEnabled());
  test::WriteDword(HKEY_CURRENT_USER,
                   GetAppClientStateKey("{0D6E2B1C-0000-4000-8000-0000000000AA}"),
                   L"usagestats", 0);
  ApplyCrashUploadConsent(*database_, UpdaterScope::kUser);
  EXPECT_FALSE(database_->GetUploadsEnabled());
}

// The tag is read from the process's current command line, so the test replaces that object's
// content and restores it at the end.
TEST_F(UploadConsentTest, TheTagsUsageStatsConsents) {
  const base::CommandLine* previous = base::CommandLine::HasCurrent()
                                          ? base::CommandLine::Current()
                                          : nullptr;
  // A copy, because the object behind the pointer is overwritten below.
  const base::CommandLine saved = previous ? *previous : base::CommandLine();
  // Makes sure there is a current command line to assign to, even when the test program had none.
  base::CommandLine::Init(0, nullptr);
  *base::CommandLine::Current() = base::CommandLine::FromString(
      L"updater.exe --install=appguid={0D6E2B1C-0000-4000-8000-0000000000AA}"
      L"&usagestats=1");
  EXPECT_TRUE(GetCrashUploadConsent(UpdaterScope::kUser));
  *base::CommandLine::Current() = base::CommandLine::FromString(
      L"updater.exe --install=appguid={0D6E2B1C-0000-4000-8000-0000000000AA}"
      L"&usagestats=0");
  EXPECT_FALSE(GetCrashUploadConsent(UpdaterScope::kUser));
  *base::CommandLine::Current() = saved;
}

}  // namespace
}  // namespace updater
