#include "brisel/updater/crash_kit/crash_report_database.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/rand_util.h"
#include "base/test/wine.h"
#include "base/win/security_descriptor.h"
#include "gtest/gtest.h"

namespace crash_kit {
namespace {

bool WriteText(const base::FilePath& path, const std::string& text) {
  return base::WriteFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                      text.size()));
}

// A new pending report of `database`: its minidump and its metadata.
CrashReport AddReportTo(CrashReportDatabase& database) {
  std::optional<CrashReport> report = database.PrepareReport();
  EXPECT_TRUE(report);
  EXPECT_TRUE(WriteText(report->file_path, "MDMP"));
  report->annotations["prod"] = "Quorvia Updater";
  report->attachments.push_back(base::FilePath(L"C:\\log.txt"));
  EXPECT_TRUE(database.FinishReport(*report));
  return *report;
}

class CrashReportDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    database_ = CrashReportDatabase::Initialize(temp_.GetPath());
    ASSERT_TRUE(database_);
  }

  CrashReport AddReport() { return AddReportTo(*database_); }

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

// What a file's stored DACL says, read back with GetNamedSecurityInfo.
struct StoredDacl {
  bool read = false;
  bool is_protected = false;
  // "S-1-..." of each entry; allow entries only, else `other_entries`.
  std::multiset<std::wstring> allowed;
  int other_entries = 0;
  int inherited_entries = 0;
  std::set<DWORD> masks;
};

StoredDacl ReadDacl(const base::FilePath& path) {
  StoredDacl result;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.value().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  result.read =
      dacl && ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; result.read && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      result.read = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERITED_ACE) {
      ++result.inherited_entries;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++result.other_entries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      result.allowed.insert(text);
      ::LocalFree(text);
    }
    result.masks.insert(allowed->Mask);
  }
  ::LocalFree(descriptor);
  return result;
}

// A folder that passes on to its contents what Program Files passes on: read
// for the users, full control for SYSTEM and the administrators.
bool MakeProgramFilesLikeParent(const base::FilePath& folder) {
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromSddl(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
  return descriptor &&
         descriptor->WriteToFile(folder, DACL_SECURITY_INFORMATION);
}

// Everything the database is and holds, a report's files included.
std::vector<base::FilePath> FillDatabase(CrashReportDatabase& database) {
  std::vector<base::FilePath> paths = {database.path(),
                                       database.path().Append(L"pending"),
                                       database.path().Append(L"completed")};
  EXPECT_TRUE(database.SetUploadsEnabled(true));
  paths.push_back(database.path().Append(L"settings.json"));
  // A pending report, and an uploaded one moved to "completed".
  const CrashReport pending = AddReportTo(database);
  const CrashReport uploaded = AddReportTo(database);
  EXPECT_TRUE(database.RecordUploadAttempt(uploaded, true, "id-1"));
  for (const auto& [folder, report] :
       {std::pair(L"pending", &pending), std::pair(L"completed", &uploaded)}) {
    const std::wstring uuid(report->uuid.begin(), report->uuid.end());
    for (const wchar_t* extension : {L".dmp", L".json"}) {
      paths.push_back(database.path().Append(folder).Append(uuid + extension));
    }
  }
  for (const base::FilePath& path : paths) {
    EXPECT_TRUE(base::PathExists(path)) << path.value();
  }
  return paths;
}

// The system scope's database is closed to all but SYSTEM and the
// administrators: each folder by a protected DACL of the two, each file by
// what it inherits, reports made before the database was closed included.
// A database left to inherit keeps what its parent passes on.
TEST(CrashReportDatabaseAccessTest, RestrictedFoldersAndTheirFilesAllowTwo) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  ASSERT_TRUE(MakeProgramFilesLikeParent(temp.GetPath()));
  const std::multiset<std::wstring> two = {L"S-1-5-18", L"S-1-5-32-544"};
  constexpr auto kRestricted =
      CrashReportDatabase::Access::kSystemAndAdministrators;
  const struct {
    const wchar_t* name;
    CrashReportDatabase::Access access;
    // Made, and given reports, open first.
    bool was_open;
  } cases[] = {
      {L"system", kRestricted, false},
      {L"system over an open one", kRestricted, true},
      {L"user", CrashReportDatabase::Access::kInherited, false},
  };
  const bool wine = base::test::IsRunningUnderWine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::FilePath path = temp.GetPath().Append(c.name);
    std::vector<base::FilePath> paths;
    if (c.was_open) {
      std::unique_ptr<CrashReportDatabase> open =
          CrashReportDatabase::Initialize(path);
      ASSERT_TRUE(open);
      paths = FillDatabase(*open);
    }
    std::unique_ptr<CrashReportDatabase> database =
        CrashReportDatabase::Initialize(path, c.access);
    ASSERT_TRUE(database);
    for (const base::FilePath& made : FillDatabase(*database)) {
      paths.push_back(made);
    }
    for (const base::FilePath& item : paths) {
      SCOPED_TRACE(item.value());
      const StoredDacl dacl = ReadDacl(item);
      ASSERT_TRUE(dacl.read);
      const bool folder = base::DirectoryExists(item);
      if (c.access == CrashReportDatabase::Access::kInherited) {
        EXPECT_FALSE(dacl.is_protected);
        if (!wine) {
          EXPECT_EQ(dacl.allowed.count(L"S-1-5-32-545"), 1u);
        }
        continue;
      }
      if (wine) {
        // Wine keeps a list only as far as the Unix mode bits of a folder
        // made with it: no grant to Everyone. Files inherit nothing, and a
        // list written on a folder that exists changes nothing.
        if (folder && !c.was_open) {
          EXPECT_EQ(dacl.allowed.count(L"S-1-1-0"), 0u);
          EXPECT_EQ(dacl.allowed.count(L"S-1-5-32-545"), 0u);
        }
        continue;
      }
      EXPECT_EQ(dacl.allowed, two);
      EXPECT_EQ(dacl.other_entries, 0);
      EXPECT_EQ(dacl.masks, std::set<DWORD>{FILE_ALL_ACCESS});
      // Folders hold their own list; files take theirs from the folder.
      EXPECT_EQ(dacl.is_protected, folder);
      EXPECT_EQ(dacl.inherited_entries, folder ? 0 : 2);
    }
  }
}

}  // namespace
}  // namespace crash_kit
