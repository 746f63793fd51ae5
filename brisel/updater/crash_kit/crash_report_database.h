// The crash kit's report database: a directory with the upload setting
// (settings.json) and the reports, each a minidump and its metadata, under
// "pending" until uploaded and under "completed" afterwards. The kit is the
// updater's own: a handler process, this database and the upload.
#ifndef BRISEL_UPDATER_CRASH_KIT_CRASH_REPORT_DATABASE_H_
#define BRISEL_UPDATER_CRASH_KIT_CRASH_REPORT_DATABASE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace crash_kit {

struct CrashReport {
  // Names the report's files.
  std::string uuid;
  // The minidump.
  base::FilePath file_path;
  // What the crash service answered the upload with; empty before.
  std::string id;
  base::Time creation_time;
  int upload_attempts = 0;
  bool uploaded = false;
  // Annotations and crash keys, name to value.
  std::map<std::string, std::string> annotations;
  std::vector<base::FilePath> attachments;
};

class CrashReportDatabase {
 public:
  // Who may read and write the database's files.
  enum class Access {
    // Whatever the parent directory passes on.
    kInherited,
    // LocalSystem and the administrators alone: each folder of the database
    // gets a protected access list of the two, which the files made in it
    // inherit. For the system scope, whose dumps hold a service's memory.
    kSystemAndAdministrators,
  };

  // Creates the directory and its parts when missing, and gives them
  // `access`; null when either fails.
  static std::unique_ptr<CrashReportDatabase> Initialize(
      const base::FilePath& path,
      Access access = Access::kInherited);

  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;
  ~CrashReportDatabase();

  const base::FilePath& path() const { return path_; }

  // Off until set; a damaged settings file reads as off.
  bool GetUploadsEnabled() const;
  bool SetUploadsEnabled(bool enabled);

  // Reports whose metadata cannot be read are left out (and logged). When
  // the directory cannot be listed there are none, and `error` (when given)
  // says why; FILE_OK otherwise.
  std::vector<CrashReport> GetPendingReports(
      base::File::Error* error = nullptr) const;
  std::vector<CrashReport> GetCompletedReports(
      base::File::Error* error = nullptr) const;

  // A new pending report: the path its minidump is to be written to, and
  // the uuid. Nothing when the files cannot be made.
  std::optional<CrashReport> PrepareReport();
  // Writes the report's metadata; the report is pending from then on.
  bool FinishReport(const CrashReport& report);
  // Counts an upload attempt; a successful one moves the report to
  // "completed" with the service's id.
  bool RecordUploadAttempt(CrashReport report, bool success,
                           const std::string& id);

 private:
  explicit CrashReportDatabase(const base::FilePath& path);

  std::vector<CrashReport> ReadReports(const base::FilePath& directory,
                                       base::File::Error* error) const;

  const base::FilePath path_;
};

}  // namespace crash_kit

#endif  // BRISEL_UPDATER_CRASH_KIT_CRASH_REPORT_DATABASE_H_
