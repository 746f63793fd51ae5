#include "brisel/updater/event_history.h"

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class EventHistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(path_, 1024 * 1024);
  }
  void TearDown() override { test::CloseHistoryFile(); }

  // Queued writes run on the pool.
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  base::FilePath path_;
};

TEST_F(EventHistoryTest, PostRequestPairSharesItsIdAndSortsItsKeys) {
  PostRequestStartEvent start;
  start.SetRequest(base::Base64Encode("<request/>"));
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
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_LT(lines[0].find("\"eventId\":\""), lines[0].find("\"eventType\""));
  EXPECT_LT(lines[0].find("\"pid\":"), lines[0].find("\"processToken\""));

  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records[0].FindString("eventType"), "POST_REQUEST");
  EXPECT_EQ(*records[0].FindString("bound"), "START");
  EXPECT_EQ(*records[0].FindString("request"),
            base::Base64Encode("<request/>"));
  EXPECT_EQ(*records[1].FindString("bound"), "END");
  EXPECT_EQ(*records[1].FindString("response"),
            base::Base64Encode("<response/>"));
  EXPECT_EQ(*records[0].FindString("eventId"), start.event_id());
  EXPECT_EQ(*records[1].FindString("eventId"), start.event_id());
  EXPECT_EQ(records[0].FindInt("pid"),
            static_cast<int>(::GetCurrentProcessId()));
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
  EXPECT_FALSE(records[0].contains("response"));
}

TEST_F(EventHistoryTest, StartWithoutRequestIsRefused) {
  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    PostRequestStartEvent().Write();
    bool logged = false;
    for (const auto& [severity, text] : capture.lines) {
      logged |= text ==
                "Failed to build PostRequestStartEvent, request is "
                "empty";
    }
    EXPECT_TRUE(logged);
  }
  logging::SetMinLogLevel(previous_level);
  EXPECT_TRUE(test::ReadHistoryLines(path_).empty());

  PostRequestStartEvent().SetRequest("").Write();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(path_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].FindString("request"), "");
}

TEST_F(EventHistoryTest, EveryRecordOfTheProcessCarriesOneToken) {
  const std::string& token = GetProcessToken();
  EXPECT_EQ(token.size(), 24u);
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
  test::CloseHistoryFile();
  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    PostRequestEndEvent().Write();
    ASSERT_FALSE(capture.lines.empty());
    EXPECT_EQ(capture.lines.back().second,
              "Failed to write history event: logging not initialized");
  }
  logging::SetMinLogLevel(previous_level);
  EXPECT_TRUE(test::ReadHistoryLines(path_).empty());
}

// Makes a file of `size` bytes at `path`.
void WriteFileOfSize(const base::FilePath& path, int64_t size) {
  base::File file(path, base::File::kCreateAlways | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_TRUE(file.SetLength(size));
}

TEST_F(EventHistoryTest, RotatesOnlyAFileAboveTheLimit) {
  test::CloseHistoryFile();
  const base::FilePath old_path(path_.value() + L".old");
  WriteFileOfSize(path_, 1024 * 1024);
  OpenHistoryFile(path_, 1024 * 1024);
  test::CloseHistoryFile();
  EXPECT_FALSE(base::PathExists(old_path));

  WriteFileOfSize(old_path, 3);
  WriteFileOfSize(path_, 1024 * 1024 + 1);
  OpenHistoryFile(path_, 1024 * 1024);
  PostRequestEndEvent().Write();
  test::CloseHistoryFile();
  std::string old_contents;
  ASSERT_TRUE(base::ReadFileContents(old_path, &old_contents));
  EXPECT_EQ(old_contents.size(), 1024u * 1024u + 1u);
  EXPECT_EQ(test::ReadHistoryLines(path_).size(), 1u);
}

TEST(EventIdTest, CountsUpInDecimal) {
  int first = 0;
  int second = 0;
  ASSERT_TRUE(base::StringToInt(NewEventId(), &first));
  ASSERT_TRUE(base::StringToInt(NewEventId(), &second));
  EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace updater
