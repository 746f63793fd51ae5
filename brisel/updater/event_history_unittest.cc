/*
 * Checks the text that event records leave in the history file and the rules by which a record is
 * built, refused or rotated away. The fixture opens a history in a temporary directory; a test
 * then fills events through chained setters, writes them, and reads the file back as raw lines or
 * as parsed dictionaries. The open file, the event id counter, the process token and the minimum
 * log level belong to the whole process, so tests compare ids with each other rather than with
 * fixed values and put the log level back. Write can be followed by a read at once, while a posted
 * write must first be waited for with WaitForBlockingTasks. Refused records reach no file, so they
 * are recognised by their log line.
 */
#include "brisel/updater/event_history.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "base/win/access_token.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/python3_script.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Gives each test an open, user-scope history in a directory of its own. A test that needs another
// file or scope closes this one first and calls OpenHistoryFile itself.
class EventHistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(path_, 1024 * 1024, UpdaterScope::kUser);
  }
  // Runs before the members are destroyed, so the file is closed by the time temp_dir_ goes.
  // Several tests have closed the history already, so closing must work when nothing is open.
  void TearDown() override { test::CloseHistoryFile(); }

  // Queued writes run on the pool.
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  base::FilePath path_;
};

TEST_F(EventHistoryTest, PostRequestPairSharesItsIdAndSortsItsKeys) {
  PostRequestStartEvent start;
  start.SetRequest("<request/>");
  // Only the START record is posted here. The END record comes back unwritten, with the start's id
  // set over the one it was constructed with, and the caller fills and writes it.
  PostRequestEndEvent end = start.WriteStartAndCreateEnd();
  EXPECT_EQ(end.event_id(), start.event_id());
  // The two writes are independent pool tasks; let the start land first so
  // the lines come in the order the test reads them.
  test::WaitForBlockingTasks();
  end.SetResponse(base::Base64Encode("<response/>")).WriteAsync();
  test::WaitForBlockingTasks();

  std::vector<std::string> lines = test::ReadHistoryLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  // One compact object per line, keys in sorted order.
  const std::string prefix = "{\"bound\":\"START\",\"deviceUptime\":\"";
  // Searching backwards from position 0 can match only at the very start of the line, so this is a
  // starts-with test.
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  // A missing key gives npos, the largest size_t, so the comparison also fails when the left-hand
  // key is absent.
  EXPECT_LT(lines[0].find("\"eventId\":\""), lines[0].find("\"eventType\""));
  EXPECT_LT(lines[0].find("\"pid\":"), lines[0].find("\"processToken\""));

  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records[0].FindString("eventType"), "POST_REQUEST");
  EXPECT_EQ(*records[0].FindString("bound"), "START");
  // "<request/>" is 10 characters long. The size goes into the record as a number, unlike the
  // uptime, which is text.
  EXPECT_EQ(records[0].FindInt("requestSize"), 10);
  EXPECT_EQ(*records[1].FindString("bound"), "END");
  // The event stores the response as it is given: the caller encodes it, and the same base64 text
  // comes back with no second encoding.
  EXPECT_EQ(*records[1].FindString("response"),
            base::Base64Encode("<response/>"));
  EXPECT_EQ(*records[0].FindString("eventId"), start.event_id());
  EXPECT_EQ(*records[1].FindString("eventId"), start.event_id());
  EXPECT_EQ(records[0].FindInt("pid"),
            static_cast<int>(::GetCurrentProcessId()));
  // The key is left out when no error was added, rather than written as an empty list.
  EXPECT_FALSE(records[0].contains("errors"));
  // Uptimes are strings of digits.
  int64_t uptime = 0;
  ASSERT_TRUE(records[0].FindString("deviceUptime"));
  EXPECT_TRUE(
      base::StringToInt64(*records[0].FindString("deviceUptime"), &uptime));
  EXPECT_GT(uptime, 0);
}

TEST_F(EventHistoryTest, ErrorsAreWrittenInTheOrderAdded) {
  PostRequestEndEvent end;
  // The braces fill category, code and extracode1 in that order. The large negative code must come
  // back as the same signed 32-bit number.
  end.AddError({0, -2147012889, 0});
  end.AddError({3, 7, 9});
  end.Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 1u);
  const base::Value::List* errors = records[0].FindList("errors");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 2u);
  const base::Value::Dict& first = (*errors)[0].GetDict();
  EXPECT_EQ(first.FindInt("category"), 0);
  EXPECT_EQ(first.FindInt("code"), -2147012889);
  EXPECT_EQ(first.FindInt("extracode1"), 0);
  EXPECT_EQ((*errors)[1].GetDict().FindInt("extracode1"), 9);
  // An END record without a response is still written, just without the key; only the START record
  // of this pair insists on its field.
  EXPECT_FALSE(records[0].contains("response"));
}

TEST_F(EventHistoryTest, StartWithoutRequestIsRefused) {
  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  // The refusal is logged at a verbose level that the usual minimum hides, so the minimum is
  // lowered for the capture and restored afterwards. The level is shared by the whole process and
  // would otherwise carry over into later tests.
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    PostRequestStartEvent().Write();
    bool logged = false;
    // Other lines may be captured too, so one exact match anywhere among them is enough.
    for (const auto& [severity, text] : capture.lines) {
      logged |= text ==
                "Failed to build PostRequestStartEvent, request is "
                "empty";
    }
    EXPECT_TRUE(logged);
  }
  logging::SetMinLogLevel(previous_level);
  EXPECT_TRUE(test::ReadHistoryLines(path_).empty());

  // An empty body counts as set: the optional size then holds 0 instead of nothing, so the record
  // is built, with size 0 and a digest.
  PostRequestStartEvent().SetRequest("").Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].FindInt("requestSize"), 0);
  EXPECT_EQ(*records[0].FindString("requestSha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A posted body is kept as its size and SHA-256, never as itself: bodies
// may hold secrets, and the system scope's history is readable by all.
TEST_F(EventHistoryTest, PostRequestKeepsTheBodysSizeAndDigestOnly) {
  // Bodies of 3, 56 and 1,000,000 bytes. SHA-256 works on 64-byte blocks and appends at least 9
  // bytes of padding, so the first fits in one block (3 + 9 = 12), the second just spills into
  // another (56 + 9 = 65), and the third runs through many.
  const struct {
    std::string body;
    const char* sha256;
  } cases[] = {
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    PostRequestStartEvent().SetRequest(c.body).Write();
  }
  const std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), std::size(cases));
  // Write finishes each line before the next begins, so record i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].FindInt("requestSize"),
              static_cast<int>(cases[i].body.size()));
    EXPECT_EQ(*records[i].FindString("requestSha256"), cases[i].sha256);
    EXPECT_FALSE(records[i].contains("request"));
  }
  // Three records, one of them for a body of a million bytes.
  std::string text;
  ASSERT_TRUE(base::ReadFileContents(path_, &text));
  // Looking for the "request" key would miss a body stored under another name; the file's size
  // would not, since the last body alone is almost a thousand times this bound.
  EXPECT_LT(text.size(), 1024u);
}

TEST_F(EventHistoryTest, EveryRecordOfTheProcessCarriesOneToken) {
  const std::string& token = GetProcessToken();
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence 24
  // characters.
  EXPECT_EQ(token.size(), 24u);
  // Comparing addresses shows that later calls return the same stored string instead of drawing a
  // new token.
  EXPECT_EQ(&GetProcessToken(), &token);
  PostRequestEndEvent().Write();
  PostRequestEndEvent().Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records[0].FindString("processToken"), token);
  EXPECT_EQ(*records[1].FindString("processToken"), token);
  EXPECT_NE(*records[0].FindString("eventId"),
            *records[1].FindString("eventId"));
}

TEST_F(EventHistoryTest, WritesWithoutAnOpenFileOnlyLog) {
  // Undoes the open done by SetUp. The empty file it created stays on disk, so the last check can
  // still read it and find that no line was added.
  test::CloseHistoryFile();
  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    PostRequestEndEvent().Write();
    ASSERT_FALSE(capture.lines.empty());
    // The message about the missing file must be the last line logged, after anything that
    // building the record may log.
    EXPECT_EQ(capture.lines.back().second,
              "Failed to write history event: logging not initialized");
  }
  logging::SetMinLogLevel(previous_level);
  EXPECT_TRUE(test::ReadHistoryLines(path_).empty());
}

// Makes a file of `size` bytes at `path`.
void WriteFileOfSize(const base::FilePath& path, int64_t size) {
  // kCreateAlways drops earlier contents, and SetLength then sets the size without any data being
  // written. The ASSERT macros return from the function they stand in, which is why this helper
  // returns void.
  base::File file(path, base::File::kCreateAlways | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_TRUE(file.SetLength(size));
}

// The limit itself is still allowed: a file of 1,048,576 bytes stays in place, and one of
// 1,048,577 is moved when the history is opened.
TEST_F(EventHistoryTest, RotatesOnlyAFileAboveTheLimit) {
  test::CloseHistoryFile();
  const base::FilePath old_path(path_.value() + L".old");
  WriteFileOfSize(path_, 1024 * 1024);
  OpenHistoryFile(path_, 1024 * 1024, UpdaterScope::kUser);
  test::CloseHistoryFile();
  EXPECT_FALSE(base::PathExists(old_path));

  // An older ".old" file is already there, so the move has to replace it. The size read back tells
  // the two apart: 1,048,577 bytes for the rotated file, 3 for the stale one.
  WriteFileOfSize(old_path, 3);
  WriteFileOfSize(path_, 1024 * 1024 + 1);
  OpenHistoryFile(path_, 1024 * 1024, UpdaterScope::kUser);
  PostRequestEndEvent().Write();
  test::CloseHistoryFile();
  std::string old_contents;
  ASSERT_TRUE(base::ReadFileContents(old_path, &old_contents));
  EXPECT_EQ(old_contents.size(), 1024u * 1024u + 1u);
  // The record written after the rotation stands alone, which shows that the history went on in a
  // new file and not behind the old contents.
  EXPECT_EQ(test::ReadHistoryLines(path_).size(), 1u);
}

// Gives nothing both for a missing key and for a value of another type, so a comparison with false
// passes only when the field was really written as false.
std::optional<bool> FindBool(const base::Value::Dict& dict,
                             std::string_view key) {
  const base::Value* value = dict.Find(key);
  if (!value || !value->is_bool()) {
    return std::nullopt;
  }
  return value->GetBool();
}

// The verbose-level-1 lines logged while `write` runs.
template <typename Write>
std::vector<std::string> VerboseLinesOf(Write write) {
  // The capture lives in the inner block, so the texts are copied out before it ends, and the
  // previous level returns only after capturing has stopped.
  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  std::vector<std::string> texts;
  {
    base::test::ScopedLogCapture capture;
    write();
    for (const auto& [severity, text] : capture.lines) {
      texts.push_back(text);
    }
  }
  logging::SetMinLogLevel(previous_level);
  return texts;
}

// Every record type with every field set, read back by python3's json, which
// also checks the compact form and the key order of every object.
TEST_F(EventHistoryTest, EveryRecordTypeReadsBackWithItsKeys) {
  base::Value::Dict policies;
  policies.Set("updatesSuppressed", true);
  RegisteredAppRecord full{"{app}", "1.2.3", "cohort1", "BRND"};
  RegisteredAppRecord bare{"{bare}", "4.5", std::nullopt, std::nullopt};
  // The order of these writes matters: the expected description further down and the record
  // indexes after it both follow it. A record inserted here shifts every later index.
  InstallStartEvent().SetAppId("{app}").Write();
  InstallEndEvent().SetVersion("1.2.3").Write();
  UninstallStartEvent()
      .SetAppId("{app}")
      .SetVersion("1.0")
      .SetReason(UninstallReason::kNoAppsRemain)
      .Write();
  UninstallEndEvent().Write();
  QualifyStartEvent().Write();
  QualifyEndEvent().SetQualified(true).Write();
  ActivateStartEvent().Write();
  ActivateEndEvent().SetActivated(true).Write();
  // The default-constructed time counts as set and is written as "0", which differs from a time
  // that was never set and has no key. The second app lacks cohort and brand code, so that both
  // shapes of an entry appear.
  PersistedDataEvent()
      .SetEulaRequired(true)
      .SetLastChecked(base::Time())
      .SetLastStarted(base::Time::Now())
      .AddRegisteredApp(full)
      .AddRegisteredApp(bare)
      .Write();
  PostRequestStartEvent().SetRequest("req").Write();
  PostRequestEndEvent().SetResponse("cmVz").Write();
  LoadPolicyStartEvent().Write();
  LoadPolicyEvent().SetPolicySet(policies.Clone()).Write();
  UpdateStartEvent()
      .SetAppId("{app}")
      .SetConnectionMetered(false)
      .SetPriority(UpdateService::Priority::kForeground)
      .Write();
  UpdateEndEvent()
      .SetNextVersion("2.0")
      .AddUpdateState(UpdateState::State::kCheckingForUpdates)
      .AddUpdateState(UpdateState::State::kUnknown)
      .SetResult(UpdateService::Result::kUnknown)
      .Write();
  UpdaterProcessStartEvent()
      .SetCommandLine("updater.exe --wake")
      .SetTimestamp(base::Time::Now())
      .SetUpdaterVersion("1.0.0.0")
      .SetScope(UpdaterScope::kSystem)
      .SetOsPlatform("Windows NT")
      .SetOsVersion("10.0.19045")
      .SetOsArchitecture("x86_64")
      .SetUpdaterArchitecture("x86_64")
      .SetParentPid(4)
      .Write();
  UpdaterProcessEndEvent().SetExitCode(0).Write();
  AppCommandStartEvent().SetAppId("{app}").SetCommandLine("cmd.exe").Write();
  AppCommandEndEvent().SetExitCode(3).SetOutput("done").Write();
  test::CloseHistoryFile();

  const base::FilePath output = temp_dir_.GetPath().Append(L"described.txt");
  const std::optional<std::string> history_host = test::HostPath(path_);
  ASSERT_TRUE(history_host);
  const std::optional<std::string> described =
      test::RunPython3Script("check_history.py", {*history_host}, output);
  ASSERT_TRUE(described);
  // The keys shared by the record types, already sorted and with a leading space. Where a type's
  // own key sorts among them, the list cannot be used whole: substr(0, 6) then keeps just " bound"
  // and the rest is spelled out. For example, "policySet" falls between "pid" and "processToken",
  // while "requestSize" sorts after them all and can simply be appended.
  const std::string common = " bound deviceUptime eventId eventType pid "
                             "processToken";
  EXPECT_EQ(
      *described,
      "INSTALL START appId" + common + "\n" +
      "INSTALL END" + common + " version\n" +
      "UNINSTALL START appId" + common + " reason version\n" +
      "UNINSTALL END" + common + "\n" +
      "QUALIFY START" + common + "\n" +
      "QUALIFY END" + common + " qualified\n" +
      "ACTIVATE START" + common + "\n" +
      "ACTIVATE END activated" + common + "\n" +
      "PERSISTED_DATA INSTANT" + common.substr(0, 6) + " deviceUptime "
          "eulaRequired eventId eventType lastChecked lastStarted pid "
          "processToken registeredApps\n" +
      "POST_REQUEST START" + common + " requestSha256 requestSize\n" +
      "POST_REQUEST END" + common + " response\n" +
      "LOAD_POLICY START" + common + "\n" +
      "LOAD_POLICY END" + common.substr(0, 6) + " deviceUptime eventId "
          "eventType pid policySet processToken\n" +
      "UPDATE START appId" + common.substr(0, 6) + " connectionMetered "
          "deviceUptime eventId eventType pid priority processToken\n" +
      "UPDATE END" + common.substr(0, 6) + " deviceUptime eventId eventType "
          "nextVersion pid processToken result updateStates\n" +
      "UPDATER_PROCESS START" + common.substr(0, 6) + " commandLine "
          "deviceUptime eventId eventType osArchitecture osPlatform "
          "osVersion parentPid pid processToken scope timestamp "
          "updaterArchitecture updaterVersion\n" +
      "UPDATER_PROCESS END" + common.substr(0, 6) + " deviceUptime eventId "
          "eventType exitCode pid processToken\n" +
      "APP_COMMAND START appId" + common.substr(0, 6) + " commandLine "
          "deviceUptime eventId eventType pid processToken\n" +
      "APP_COMMAND END" + common.substr(0, 6) + " deviceUptime eventId "
          "eventType exitCode output pid processToken\n");

  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  // Nine START/END pairs and the single PERSISTED_DATA record make 19. The pairs before it take
  // indexes 0 to 7, so it stands at 8, and from there START records have odd indexes and END
  // records even ones.
  ASSERT_EQ(records.size(), 19u);
  EXPECT_EQ(*records[2].FindString("reason"), "NO_APPS_REMAIN");
  const base::Value::List* apps = records[8].FindList("registeredApps");
  ASSERT_TRUE(apps && apps->size() == 2u);
  // The full entry has its four keys, the bare one only the app id and version: unset optionals
  // are dropped from the nested objects as well.
  EXPECT_EQ((*apps)[0].GetDict().size(), 4u);
  EXPECT_EQ(*(*apps)[0].GetDict().FindString("brandCode"), "BRND");
  EXPECT_EQ((*apps)[1].GetDict().size(), 2u);
  EXPECT_EQ(*records[8].FindString("lastChecked"), "0");
  EXPECT_EQ(FindBool(*records[12].FindDict("policySet"), "updatesSuppressed"),
            true);
  EXPECT_EQ(*records[13].FindString("priority"), "FOREGROUND");
  const base::Value::List* states = records[14].FindList("updateStates");
  ASSERT_TRUE(states && states->size() == 2u);
  EXPECT_EQ(*(*states)[0].GetDict().FindString("state"),
            "CHECKING_FOR_UPDATES");
  EXPECT_EQ(*(*states)[1].GetDict().FindString("state"), "UNKOWN");
  EXPECT_EQ(*records[14].FindString("result"), "UNKNOWN");
  EXPECT_EQ(*records[15].FindString("scope"), "SYSTEM");
  EXPECT_EQ(records[15].FindInt("parentPid"), 4);
  EXPECT_EQ(records[18].FindInt("exitCode"), 3);
}

TEST_F(EventHistoryTest, RefusedRecordsLogTheirFirstMissingField) {
  struct Case {
    std::function<void()> write;
    std::string message;
  };
  // The UninstallStartEvent cases fix the order of its checks: app id, then version, then reason.
  // With all three missing, only the app id is reported.
  const Case cases[] = {
      {[] { InstallStartEvent().Write(); },
       "Failed to build InstallStartEvent, app_id is empty"},
      {[] { UninstallStartEvent().SetAppId("{a}").Write(); },
       "Failed to build UninstallStartEvent, version is empty"},
      {[] { UninstallStartEvent().SetAppId("{a}").SetVersion("1").Write(); },
       "Failed to build UninstallStartEvent, reason is empty"},
      {[] { UninstallStartEvent().Write(); },
       "Failed to build UninstallStartEvent, app_id is empty"},
      {[] { LoadPolicyEvent().Write(); },
       "Failed to build LoadPolicyEvent, policy_set is empty"},
      {[] { AppCommandStartEvent().SetCommandLine("x").Write(); },
       "Failed to build AppCommandStartEvent, app_id is empty"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = VerboseLinesOf(c.write);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end())
        << c.message;
    // Checks stop at the first missing field.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("Failed to build", 0) == 0;
                            }),
              1)
        << c.message;
  }
  EXPECT_TRUE(test::ReadHistoryLines(path_).empty());
}

// Plain bool members are written even when no setter ran, as false. Optional members and an empty
// app list leave no key at all.
TEST_F(EventHistoryTest, UnsetFieldsFollowTheirPresenceRules) {
  QualifyEndEvent().Write();
  ActivateEndEvent().Write();
  PersistedDataEvent().Write();
  UpdaterProcessStartEvent().SetScope(UpdaterScope::kUser).Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(FindBool(records[0], "qualified"), false);
  EXPECT_EQ(FindBool(records[1], "activated"), false);
  EXPECT_EQ(FindBool(records[2], "eulaRequired"), false);
  EXPECT_FALSE(records[2].contains("registeredApps"));
  EXPECT_FALSE(records[2].contains("lastChecked"));
  EXPECT_EQ(*records[3].FindString("scope"), "USER");
  EXPECT_FALSE(records[3].contains("osVersion"));
  EXPECT_FALSE(records[3].contains("commandLine"));
}

TEST_F(EventHistoryTest, StartRecordsHandTheirIdToTheirEnd) {
  InstallEndEvent install = InstallStartEvent().SetAppId("{a}")
                                .WriteStartAndCreateEnd();
  UpdateEndEvent update = UpdateStartEvent().WriteStartAndCreateEnd();
  UpdaterProcessStartEvent start;
  // The other way to pair records: the id is taken first and given to both by hand. These two are
  // never written, so they do not count among the records read below.
  const std::string id = NewEventId();
  start.SetEventId(id);
  UpdaterProcessEndEvent end;
  end.SetEventId(id);
  EXPECT_EQ(start.event_id(), end.event_id());
  EXPECT_NE(install.event_id(), update.event_id());
  // Both START records were posted. They must reach the file before it is read, or fewer than four
  // records could be found.
  test::WaitForBlockingTasks();
  install.Write();
  update.Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 4u);
  // Two independent pool tasks: the START lines come in either order.
  for (const base::Value::Dict& record : records) {
    if (*record.FindString("eventType") == "INSTALL") {
      EXPECT_EQ(*record.FindString("eventId"), install.event_id());
    } else {
      EXPECT_EQ(*record.FindString("eventId"), update.event_id());
    }
  }
}

TEST_F(EventHistoryTest, ProcessCommandLineHidesTagSecrets) {
  // A masked value ends at the next "&" or at the closing quote, so the attributes around it and
  // the later switches stay as they were. The two secrets differ in length yet both become five
  // asterisks, so the mask does not tell how long a value was.
  UpdaterProcessStartEvent()
      .SetCommandLine(
          "updater.exe --install=\"appguid={a}&etoken=0123abcd-abcd-4ef0-"
          "9a9a-00112233aabb&lang=en\" --appargs=\"appguid={a}&"
          "installerdata=%7B%22secret%22%7D\" --system")
      .Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].FindString("commandLine"),
            "updater.exe --install=\"appguid={a}&etoken=*****&lang=en\" "
            "--appargs=\"appguid={a}&installerdata=*****\" --system");
}

TEST_F(EventHistoryTest, SystemScopeHistoryIsReadableByEveryone) {
  test::CloseHistoryFile();
  // Files that only SYSTEM and this user may open, so that a grant to
  // Everyone shows.
  const std::wstring user_sid = base::win::AccessToken::FromCurrentProcess()
                                    ->User()
                                    .ToSddlString()
                                    .value_or(L"");
  // The P protects the list from inheritance, so entries of the temporary directory cannot add
  // access of their own. The two entries give full access to SYSTEM and to the current user.
  const std::wstring restricted = L"D:P(A;;FA;;;SY)(A;;FA;;;" + user_sid + L")";
  auto make_restricted = [&](const base::FilePath& file) {
    // An unnamed File is closed again at the end of this statement; it only creates the empty file
    // whose access list is then replaced.
    base::File(file, base::File::kCreateAlways | base::File::kWrite);
    ASSERT_TRUE(base::win::SecurityDescriptorInfo::FromSddl(restricted)
                    ->WriteToFile(file, DACL_SECURITY_INFORMATION));
  };
  const base::FilePath path = temp_dir_.GetPath().Append(L"system.jsonl");
  const base::FilePath user_path = temp_dir_.GetPath().Append(L"user.jsonl");
  make_restricted(path);
  make_restricted(user_path);

  const base::win::SecurityId everyone(base::win::KnownSid::kEveryone);
  // Looks for an explicit allow entry for Everyone that holds the complete generic read mask; part
  // of the read rights is not enough. A null list has no entries to look through and gives false.
  auto everyone_may_read = [&](const base::FilePath& file) {
    std::optional<base::win::SecurityDescriptorInfo> descriptor =
        base::win::SecurityDescriptorInfo::FromFile(file,
                                                    DACL_SECURITY_INFORMATION);
    EXPECT_TRUE(descriptor && descriptor->dacl());
    if (!descriptor || !descriptor->dacl() || descriptor->dacl()->is_null()) {
      return false;
    }
    ACL* acl = descriptor->dacl()->Get();
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(acl, i, &ace)) {
        continue;
      }
      // Every entry starts with the same header, but the SID lies at this offset only in some
      // entry types. The type is therefore tested first, and the short-circuit keeps the SID from
      // being read for other types.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
          ::EqualSid(&allowed->SidStart, everyone.Get()) &&
          (allowed->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ) {
        return true;
      }
    }
    return false;
  };
  auto sddl = [](const base::FilePath& file) {
    return base::win::SecurityDescriptorInfo::FromFile(
               file, DACL_SECURITY_INFORMATION)
        ->ToSddl(DACL_SECURITY_INFORMATION)
        .value_or(L"");
  };

  // The user scope leaves the file's access list alone.
  const std::wstring user_before = sddl(user_path);
  OpenHistoryFile(user_path, 1024 * 1024, UpdaterScope::kUser);
  test::CloseHistoryFile();
  EXPECT_EQ(sddl(user_path), user_before);

  // The last check means something only if Everyone could not read the file beforehand. Where the
  // restriction has no effect the test is skipped under Wine and fails elsewhere.
  if (everyone_may_read(path)) {
    SKIP_UNDER_WINE(
        "a file's access list follows its Unix mode, so Everyone may read "
        "every file that others may read");
    FAIL() << "the restricted access list did not take";
  }
  OpenHistoryFile(path, 1024 * 1024, UpdaterScope::kSystem);
  test::CloseHistoryFile();
  EXPECT_TRUE(everyone_may_read(path));
}

// Two processes append through their own handles: their lines interleave
// whole, none is torn.
TEST_F(EventHistoryTest, TwoProcessesWriteWholeLines) {
  constexpr int kCount = 300;
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Process id and tick count make the event names specific to this run, so test processes running
  // at the same time do not signal each other.
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64());
  const std::wstring ready_name = L"history-test-ready-" + suffix;
  const std::wstring go_name = L"history-test-go-" + suffix;
  // Manual-reset and initially unsignaled: once set, the event stays set, so it does not matter
  // whether the other side is already waiting.
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, go_name.c_str());
  ASSERT_TRUE(ready && go);
  std::wstring command_line =
      L"\"" +
      base::FilePath(exe).DirName().Append(L"history_test_child.exe").value() +
      L"\" \"" + path_.value() + L"\" " + std::to_wstring(kCount) + L" " +
      ready_name + L" " + go_name;
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(base::test::CreateProcessWithRetry(L"event_history_unittest",
                                                 command_line, 0, info));
  ::CloseHandle(info.hThread);
  // Both start writing at once.
  HANDLE ready_or_ended[] = {ready, info.hProcess};
  // Waiting on the process handle as well keeps the test from hanging if the child ends early.
  // That gives WAIT_OBJECT_0 + 1 and fails here, while the ready event gives WAIT_OBJECT_0.
  ASSERT_EQ(::WaitForMultipleObjects(2, ready_or_ended, FALSE, INFINITE),
            WAIT_OBJECT_0);
  ::SetEvent(go);
  for (int i = 0; i < kCount; ++i) {
    // This process uses exit codes 300 to 599. The checks below therefore need the child to write
    // 0 to 299, so that each line can be told from the others.
    UpdaterProcessEndEvent().SetExitCode(kCount + i).Write();
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  // Starts as a failure, so the check below cannot pass by accident if the exit code is not
  // fetched.
  DWORD child_exit = 1;
  ::GetExitCodeProcess(info.hProcess, &child_exit);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(ready);
  ::CloseHandle(go);
  EXPECT_EQ(child_exit, 0u);
  test::CloseHistoryFile();
  SKIP_UNDER_WINE(
      "a handle opened for FILE_APPEND_DATA writes at its own position, so "
      "two processes appending at once overwrite each other's lines");

  const std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 2u * kCount);
  // With 600 records, every code within 0 to 599 and none seen twice, each code must occur exactly
  // once, so no line was lost or overwritten. The range is asserted before the code is used as an
  // index.
  std::vector<bool> seen(2 * kCount, false);
  std::set<int> pids;
  for (const base::Value::Dict& record : records) {
    const std::optional<int> code = record.FindInt("exitCode");
    ASSERT_TRUE(code && *code >= 0 && *code < 2 * kCount);
    EXPECT_FALSE(seen[*code]) << *code;
    seen[*code] = true;
    pids.insert(record.FindInt("pid").value_or(0));
  }
  EXPECT_EQ(pids.size(), 2u);
}

// Needs no fixture, since taking an id touches no file. Only the step of one is checked: earlier
// tests in the same process may have taken ids, so the first value is not known.
TEST(EventIdTest, CountsUpInDecimal) {
  int first = 0;
  int second = 0;
  ASSERT_TRUE(base::StringToInt(NewEventId(), &first));
  ASSERT_TRUE(base::StringToInt(NewEventId(), &second));
  EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace updater
