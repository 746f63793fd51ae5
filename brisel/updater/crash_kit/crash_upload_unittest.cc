#include "brisel/updater/crash_kit/crash_upload.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "brisel/updater/crash_kit/crash_handler.h"
#include "brisel/updater/crash_kit/crash_report_database.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace crash_kit {
namespace {

bool WriteBytes(const base::FilePath& path, const std::string& text) {
  return base::WriteFile(
      path,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Uploads as the updater's crash handler makes them: through the updater's
// network fetcher to the network tests' server, with the history of this
// process open as the handler has its scope's.
class CrashUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    history_ = temp_.GetPath().Append(L"updater_history.jsonl");
    log_ = temp_.GetPath().Append(L"updater.log");
    updater::OpenHistoryFile(history_, 1024 * 1024,
                             updater::UpdaterScope::kSystem);
    database_ =
        CrashReportDatabase::Initialize(temp_.GetPath().Append(L"Crashpad"));
    ASSERT_TRUE(database_);
  }

  void TearDown() override { updater::test::CloseHistoryFile(); }

  // A pending report whose minidump is `minidump`.
  std::optional<CrashReport> AddReport(
      const std::string& minidump,
      std::vector<base::FilePath> attachments) {
    std::optional<CrashReport> report = database_->PrepareReport();
    EXPECT_TRUE(report);
    if (!report || !WriteBytes(report->file_path, minidump)) {
      ADD_FAILURE() << "cannot write the minidump";
      return std::nullopt;
    }
    report->annotations["prod"] = "Quorvia Updater";
    report->attachments = std::move(attachments);
    EXPECT_TRUE(database_->FinishReport(*report));
    return report;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::TempDirScope temp_;
  base::FilePath history_;
  base::FilePath log_;
  std::unique_ptr<CrashReportDatabase> database_;
};

// The history this process records its posts into is never attached, under
// any spelling of its path; the log and another history are.
TEST_F(CrashUploadTest, TheHistoryTheUploadRecordsIntoIsLeftOut) {
  ASSERT_TRUE(WriteBytes(log_, "the log's lines\n"));
  const base::FilePath other_folder = temp_.GetPath().Append(L"other");
  ASSERT_TRUE(base::CreateDirectory(other_folder));
  const base::FilePath other_history =
      other_folder.Append(L"updater_history.jsonl");
  ASSERT_TRUE(WriteBytes(other_history, "{\"other\":1}\n"));
  std::wstring upper = history_.value();
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') {
      c = static_cast<wchar_t>(c - L'a' + L'A');
    }
  }
  const base::FilePath history_upper(upper);

  const struct {
    const char* name;
    std::vector<base::FilePath> attachments;
    bool log_attached;
    bool history_attached;
  } cases[] = {
      {"log and own history", {log_, history_}, true, false},
      {"own history, other spelling", {history_upper}, false, false},
      {"another history", {log_, other_history}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CrashReport> report = AddReport("MDMP", c.attachments);
    ASSERT_TRUE(report);
    // The echo is the answer, and so the service's report id.
    const std::optional<std::string> echo =
        UploadReport(*report, server_->HttpUrl("/echo"));
    ASSERT_TRUE(echo) << "the upload failed";
    EXPECT_NE(echo->find("name=\"upload_file_minidump\""), std::string::npos);
    EXPECT_EQ(
        echo->find("name=\"attachment_updater.log\"") != std::string::npos,
        c.log_attached);
    EXPECT_EQ(echo->find("name=\"attachment_updater_history.jsonl\"") !=
                  std::string::npos,
              c.history_attached);
    EXPECT_EQ(echo->find("{\"other\":1}") != std::string::npos,
              c.history_attached);
  }
}

// Each upload adds one POST_REQUEST pair to the history, whatever the size
// of the reports: at most 2.5 KiB, the START record's fixed fields with the
// body's size and digest, and the END record's with at most a 1 KiB excerpt
// of the answer in base64 (1368 bytes). Recording bodies, each upload would
// add the dump, the log and the history so far, a third larger.
TEST_F(CrashUploadTest, PendingReportsLeaveTheHistoryWithinABound) {
  constexpr size_t kReports = 4;
  constexpr size_t kBoundPerUpload = 2560;
  const std::string dump_marker = "minidump-marker-5e1f";
  const std::string log_marker = "log-marker-77c3";
  ASSERT_TRUE(WriteBytes(log_, std::string(64 * 1024, 'l') + log_marker));
  for (size_t i = 0; i < kReports; ++i) {
    ASSERT_TRUE(AddReport("MDMP" + std::string(256 * 1024, 'd') + dump_marker,
                          {log_, history_}));
  }
  ASSERT_TRUE(database_->SetUploadsEnabled(true));
  updater::test::WaitForBlockingTasks();
  const int64_t before = base::QueryFileSize(history_).value_or(-1);
  ASSERT_GE(before, 0);

  UploadPendingReports(*database_, server_->HttpUrl("/respond?body=report-7"));
  updater::test::WaitForBlockingTasks();

  EXPECT_TRUE(database_->GetPendingReports().empty());
  const std::vector<CrashReport> completed = database_->GetCompletedReports();
  ASSERT_EQ(completed.size(), kReports);
  for (const CrashReport& report : completed) {
    EXPECT_EQ(report.id, "report-7");
  }
  const int64_t after = base::QueryFileSize(history_).value_or(-1);
  EXPECT_LE(after - before, static_cast<int64_t>(kReports * kBoundPerUpload));

  std::string text;
  ASSERT_TRUE(base::ReadFileContents(history_, &text));
  EXPECT_EQ(text.find(dump_marker), std::string::npos);
  EXPECT_EQ(text.find(log_marker), std::string::npos);
  size_t starts = 0;
  for (const base::Value::Dict& record :
       updater::test::ReadHistoryRecords(history_)) {
    if (*record.FindString("eventType") != "POST_REQUEST" ||
        *record.FindString("bound") != "START") {
      continue;
    }
    ++starts;
    EXPECT_FALSE(record.contains("request"));
    // The dump and the log, no history.
    const std::optional<int> size = record.FindInt("requestSize");
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 320 * 1024);
    EXPECT_LT(*size, 330 * 1024);
    ASSERT_TRUE(record.FindString("requestSha256"));
    EXPECT_EQ(record.FindString("requestSha256")->size(), 64u);
  }
  EXPECT_EQ(starts, kReports);
}

}  // namespace
}  // namespace crash_kit
