#include "brisel/updater/crash_kit/crash_report_database.h"

#include <span>
#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/rand_util.h"
#include "gtest/gtest.h"

namespace crash_kit {
namespace {

bool WriteText(const base::FilePath& path, const std::string& text) {
  return base::WriteFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                      text.size()));
}

class CrashReportDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    database_ = CrashReportDatabase::Initialize(temp_.GetPath());
    ASSERT_TRUE(database_);
  }

  CrashReport AddReport() {
    std::optional<CrashReport> report = database_->PrepareReport();
    EXPECT_TRUE(report);
    EXPECT_TRUE(WriteText(report->file_path, "MDMP"));
    report->annotations["prod"] = "Quorvia Updater";
    report->attachments.push_back(base::FilePath(L"C:\\log.txt"));
    EXPECT_TRUE(database_->FinishReport(*report));
    return *report;
  }

  base::TempDirScope temp_;
  std::unique_ptr<CrashReportDatabase> database_;
};

TEST_F(CrashReportDatabaseTest, UploadSettingFollowsBothWays) {
  EXPECT_FALSE(database_->GetUploadsEnabled());
  ASSERT_TRUE(database_->SetUploadsEnabled(true));
  EXPECT_TRUE(CrashReportDatabase::Initialize(temp_.GetPath())
                  ->GetUploadsEnabled());
  ASSERT_TRUE(database_->SetUploadsEnabled(false));
  EXPECT_FALSE(database_->GetUploadsEnabled());
  ASSERT_TRUE(WriteText(temp_.GetPath().Append(L"settings.json"), "{oops"));
  EXPECT_FALSE(database_->GetUploadsEnabled());
}

TEST_F(CrashReportDatabaseTest, ReportsMoveFromPendingToCompleted) {
  const CrashReport report = AddReport();
  std::vector<CrashReport> pending = database_->GetPendingReports();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, report.uuid);
  EXPECT_EQ(pending[0].annotations.at("prod"), "Quorvia Updater");
  EXPECT_EQ(pending[0].attachments.size(), 1u);

  ASSERT_TRUE(database_->RecordUploadAttempt(pending[0], false, ""));
  pending = database_->GetPendingReports();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].upload_attempts, 1);

  ASSERT_TRUE(database_->RecordUploadAttempt(pending[0], true, "id-1"));
  EXPECT_TRUE(database_->GetPendingReports().empty());
  std::vector<CrashReport> completed = database_->GetCompletedReports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, "id-1");
  EXPECT_EQ(completed[0].upload_attempts, 2);
  EXPECT_TRUE(base::PathExists(completed[0].file_path));
  EXPECT_EQ(completed[0].creation_time, report.creation_time);
}

// Damaged metadata, as a crash or a full disk may leave it: every variant
// is either read whole or left out, never a crash.
TEST_F(CrashReportDatabaseTest, DamagedMetadataIsLeftOut) {
  const CrashReport report = AddReport();
  const base::FilePath metadata = temp_.GetPath()
                                      .Append(L"pending")
                                      .Append(std::wstring(report.uuid.begin(),
                                                           report.uuid.end()) +
                                              L".json");
  std::string original;
  ASSERT_TRUE(base::ReadFileContents(metadata, &original));
  int read = 0;
  int left_out = 0;
  for (int i = 0; i < 400; ++i) {
    std::string damaged = original;
    const int edits = 1 + base::RandomInt(0, 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = static_cast<size_t>(base::RandomUint64() % damaged.size());
      switch (base::RandomInt(0, 2)) {
        case 0:
          damaged[at] = static_cast<char>(base::RandomInt(0, 255));
          break;
        case 1:
          damaged.erase(at, 1 + static_cast<size_t>(base::RandomUint64() % 8));
          break;
        default:
          damaged.resize(at);
          break;
      }
      if (damaged.empty()) {
        break;
      }
    }
    ASSERT_TRUE(WriteText(metadata, damaged));
    const std::vector<CrashReport> reports = database_->GetPendingReports();
    ASSERT_LE(reports.size(), 1u);
    reports.empty() ? ++left_out : ++read;
  }
  EXPECT_GT(left_out, 0);
  EXPECT_EQ(read + left_out, 400);
}

}  // namespace
}  // namespace crash_kit
