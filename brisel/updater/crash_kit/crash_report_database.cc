/*
 * Stores crash reports and the upload switch as plain files, with no state in memory beyond the
 * root path, so each call reads or writes the disk afresh. A report starts in PrepareReport, which
 * picks its names; the caller writes the minidump and then calls FinishReport, whose metadata file
 * makes the report visible to the listings. RecordUploadAttempt later rewrites that metadata or
 * moves the pair to the completed folder. Text files go through WriteWhole, and ReadReports turns
 * them back into reports through FromDict. Initialize has to come first, as it makes the folders
 * the rest relies on.
 */
#include "brisel/updater/crash_kit/crash_report_database.h"

#include <windows.h>

#include <algorithm>
#include <span>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/values.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"

namespace crash_kit {
namespace {

constexpr wchar_t kSettingsFile[] = L"settings.json";
constexpr wchar_t kPendingDirectory[] = L"pending";
constexpr wchar_t kCompletedDirectory[] = L"completed";
// The two files of a report share one stem, the uuid, and differ in the extension alone;
// ReadReports finds the minidump from the metadata's name by this rule.
constexpr wchar_t kMinidumpExtension[] = L".dmp";
constexpr wchar_t kMetadataExtension[] = L".json";
// Metadata is small: annotations, crash keys and a few paths.
constexpr size_t kMaxMetadataSize = 4 * 1024 * 1024;

// Writes the whole text under a temporary name first, so that readers never
// see half a file.
bool WriteWhole(const base::FilePath& path, const std::string& text) {
  // The temporary file sits beside the target, so the replacement stays within one folder. Its
  // name ends in ".json.tmp", which ReadReports passes over, so a leftover from an interrupted
  // write is not taken for a report.
  const base::FilePath temporary(path.value() + L".tmp");
  if (!base::WriteFile(temporary,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size()))) {
    return false;
  }
  return base::ReplaceFile(temporary, path, nullptr);
}

std::optional<base::Value::Dict> ReadJsonFile(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileContents(path, &text, kMaxMetadataSize)) {
    return std::nullopt;
  }
  return base::JsonReader::ReadDict(text, 0, 16);
}

// Times are stored as decimal text because a JSON number would not hold them exactly: microseconds
// since 1601 are about 1.3e16 today, above both a 32-bit int and 2^53 (about 9.0e15), the limit
// for exact integers in a double.
std::string ToText(int64_t value) {
  return base::NumberToString(static_cast<long long>(value));
}

// The minidump's path is left out on purpose: it follows from where the metadata lies, so moving a
// report leaves no stale path behind. A field added here needs its counterpart in FromDict.
base::Value::Dict ToDict(const CrashReport& report) {
  base::Value::Dict dict;
  dict.Set("uuid", report.uuid);
  dict.Set("id", report.id);
  dict.Set("creation_time",
           ToText(report.creation_time.ToDeltaSinceWindowsEpoch()
                      .InMicroseconds()));
  dict.Set("upload_attempts", report.upload_attempts);
  dict.Set("uploaded", report.uploaded);
  base::Value::Dict annotations;
  for (const auto& [name, value] : report.annotations) {
    annotations.Set(name, value);
  }
  dict.Set("annotations", std::move(annotations));
  base::Value::List attachments;
  for (const base::FilePath& attachment : report.attachments) {
    attachments.Append(base::ConvertWideToUTF8(attachment.value()));
  }
  dict.Set("attachments", std::move(attachments));
  return dict;
}

// Nothing when a field is missing or of the wrong kind.
std::optional<CrashReport> FromDict(const base::Value::Dict& dict,
                                    const base::FilePath& minidump) {
  const std::string* uuid = dict.FindString("uuid");
  const std::string* id = dict.FindString("id");
  const std::string* creation_time = dict.FindString("creation_time");
  const std::optional<int> attempts = dict.FindInt("upload_attempts");
  // Looked up as a plain value, so that a missing field can be told from a stored false.
  const base::Value* uploaded = dict.Find("uploaded");
  const base::Value::Dict* annotations = dict.FindDict("annotations");
  const base::Value::List* attachments = dict.FindList("attachments");
  int64_t microseconds = 0;
  if (!uuid || !id || !creation_time || !attempts || !uploaded ||
      !uploaded->is_bool() || !annotations || !attachments ||
      !base::StringToInt64(*creation_time, &microseconds)) {
    return std::nullopt;
  }
  CrashReport report;
  report.uuid = *uuid;
  report.id = *id;
  report.file_path = minidump;
  report.creation_time = base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(microseconds));
  report.upload_attempts = *attempts;
  report.uploaded = uploaded->GetBool();
  // One entry that is not a string rejects the whole report, not just that entry; the same holds
  // for the attachments below.
  for (const auto [name, value] : *annotations) {
    if (!value.is_string()) {
      return std::nullopt;
    }
    report.annotations[name] = value.GetString();
  }
  for (const base::Value& attachment : *attachments) {
    if (!attachment.is_string()) {
      return std::nullopt;
    }
    report.attachments.emplace_back(
        base::ConvertUTF8ToWide(attachment.GetString()));
  }
  return report;
}

// A protected access list of LocalSystem and the administrators, passed on
// to everything made inside.
std::optional<base::win::SecurityDescriptorInfo> SystemAndAdministrators() {
  base::win::SecurityDescriptorInfo descriptor;
  descriptor.set_dacl(base::win::OwnedAcl());
  // Protection keeps the parent folder's inheritable entries out; without it, a parent that lets
  // users read would add that grant to the two entries below.
  descriptor.set_dacl_protected(true);
  // The two flags pass an entry on to files and to subfolders respectively.
  constexpr DWORD kInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const base::win::DaclEntry entries[] = {
      {base::win::KnownSid::kLocalSystemAccount,
       base::win::AceAccessMode::kGrant, FILE_ALL_ACCESS, kInheritance},
      {base::win::KnownSid::kAdministratorsGroup,
       base::win::AceAccessMode::kGrant, FILE_ALL_ACCESS, kInheritance},
  };
  if (!descriptor.SetDaclEntries(entries)) {
    return std::nullopt;
  }
  return descriptor;
}

// Makes `folder` with `descriptor`, so that it is never open to others, or
// gives an existing one the descriptor's access list: written by name,
// Windows applies it to what the folder already holds.
bool MakeClosedFolder(const base::FilePath& folder,
                      const base::win::SecurityDescriptorInfo& descriptor) {
  SECURITY_DESCRIPTOR absolute = descriptor.ToAbsolute();
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &absolute, FALSE};
  if (::CreateDirectoryW(folder.value().c_str(), &attributes)) {
    return true;
  }
  // The name may also belong to a file, which gives the same error code, hence the check for a
  // directory before the list is written.
  if (::GetLastError() != ERROR_ALREADY_EXISTS ||
      !base::DirectoryExists(folder) ||
      !descriptor.WriteToFile(folder, DACL_SECURITY_INFORMATION)) {
    PLOG(ERROR) << "Cannot close the crash database folder " << folder;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(
    const base::FilePath& path,
    Access access) {
  // The order matters: the root comes before the two folders inside it, since CreateDirectoryW
  // makes a single level and does not create missing parents.
  const base::FilePath folders[] = {path, path.Append(kPendingDirectory),
                                    path.Append(kCompletedDirectory)};
  if (access == Access::kInherited) {
    for (const base::FilePath& folder : folders) {
      if (!base::CreateDirectory(folder)) {
        return nullptr;
      }
    }
    return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
  }
  // The top folder first: nothing is made in the others before they are
  // closed.
  const std::optional<base::win::SecurityDescriptorInfo> descriptor =
      SystemAndAdministrators();
  // The parents of the root are made with whatever access they inherit; the closed list starts at
  // the root itself.
  if (!descriptor || !base::CreateDirectory(path.DirName())) {
    return nullptr;
  }
  for (const base::FilePath& folder : folders) {
    if (!MakeClosedFolder(folder, *descriptor)) {
      return nullptr;
    }
  }
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

CrashReportDatabase::CrashReportDatabase(const base::FilePath& path)
    : path_(path) {}

CrashReportDatabase::~CrashReportDatabase() = default;

// Read from disk at each call, so a change made through another instance or process takes effect
// without reopening the database.
bool CrashReportDatabase::GetUploadsEnabled() const {
  const std::optional<base::Value::Dict> settings =
      ReadJsonFile(path_.Append(kSettingsFile));
  if (!settings) {
    return false;
  }
  const base::Value* enabled = settings->Find("uploads_enabled");
  return enabled && enabled->is_bool() && enabled->GetBool();
}

bool CrashReportDatabase::SetUploadsEnabled(bool enabled) {
  // The file is rebuilt from this one setting, so anything else stored in it is dropped.
  base::Value::Dict settings;
  settings.Set("uploads_enabled", enabled);
  const std::optional<std::string> text = base::WriteJson(settings);
  return text && WriteWhole(path_.Append(kSettingsFile), *text);
}

std::vector<CrashReport> CrashReportDatabase::ReadReports(
    const base::FilePath& directory,
    base::File::Error* error) const {
  std::vector<CrashReport> reports;
  // Every name, filtered here: a pattern that matches nothing would read as
  // a failure of the listing.
  base::FileEnumerator enumerator(
      directory, false, base::FileEnumerator::kFiles, L"*",
      base::FileEnumerator::FolderMatchRule::kMatchOnly,
      base::FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  const std::wstring extension(kMetadataExtension);
  for (base::FilePath metadata = enumerator.Next(); !metadata.empty();
       metadata = enumerator.Next()) {
    if (!metadata.value().ends_with(extension)) {
      continue;
    }
    // For example, "pending\ab.json" loses its five last characters and becomes "pending\ab.dmp".
    // Whether that minidump exists is not checked here.
    std::wstring stem = metadata.value();
    stem.resize(stem.size() - std::wstring(kMetadataExtension).size());
    const base::FilePath minidump(stem + kMinidumpExtension);
    const std::optional<base::Value::Dict> dict = ReadJsonFile(metadata);
    std::optional<CrashReport> report =
        dict ? FromDict(*dict, minidump) : std::nullopt;
    // One damaged file costs its own report and does not end the listing.
    if (!report) {
      LOG(ERROR) << "Unreadable crash report metadata " << metadata;
      continue;
    }
    reports.push_back(std::move(*report));
  }
  if (error) {
    *error = enumerator.GetError();
  }
  // An empty name from Next ends the loop both at the end of the folder and on a failure; the
  // error tells them apart. After a failure the reports read so far are dropped, so a caller does
  // not take a partial list for a full one.
  if (enumerator.GetError() != base::File::FILE_OK) {
    reports.clear();
  }
  return reports;
}

std::vector<CrashReport> CrashReportDatabase::GetPendingReports(
    base::File::Error* error) const {
  return ReadReports(path_.Append(kPendingDirectory), error);
}

std::vector<CrashReport> CrashReportDatabase::GetCompletedReports(
    base::File::Error* error) const {
  return ReadReports(path_.Append(kCompletedDirectory), error);
}

// Creates no file: the report stays out of GetPendingReports until the caller has written the
// minidump to file_path and called FinishReport.
std::optional<CrashReport> CrashReportDatabase::PrepareReport() {
  CrashReport report;
  report.uuid = base::GenerateRandomUuidString();
  report.creation_time = base::Time::Now();
  report.file_path = path_.Append(kPendingDirectory)
                         .Append(base::ConvertUTF8ToWide(report.uuid) +
                                 kMinidumpExtension);
  return report;
}

// Replaces any metadata already stored under the same uuid, which is how a failed upload attempt
// gets its new count saved.
bool CrashReportDatabase::FinishReport(const CrashReport& report) {
  const std::optional<std::string> text = base::WriteJson(ToDict(report));
  return text &&
         WriteWhole(path_.Append(kPendingDirectory)
                        .Append(base::ConvertUTF8ToWide(report.uuid) +
                                kMetadataExtension),
                    *text);
}

// The report is a copy, so the caller's own count does not change; pass one read afresh for the
// next attempt. Starting at 0, a failure stores 1, and a success with the report read back then
// stores 2 in the completed folder.
bool CrashReportDatabase::RecordUploadAttempt(CrashReport report,
                                              bool success,
                                              const std::string& id) {
  ++report.upload_attempts;
  const std::wstring uuid = base::ConvertUTF8ToWide(report.uuid);
  const base::FilePath pending = path_.Append(kPendingDirectory);
  if (!success) {
    return FinishReport(report);
  }
  report.uploaded = true;
  report.id = id;
  const base::FilePath completed = path_.Append(kCompletedDirectory);
  const base::FilePath minidump = completed.Append(uuid + kMinidumpExtension);
  // The minidump moves first, so completed metadata does not appear before the file it describes.
  if (!base::ReplaceFile(report.file_path, minidump, nullptr)) {
    return false;
  }
  report.file_path = minidump;
  const std::optional<std::string> text = base::WriteJson(ToDict(report));
  if (!text ||
      !WriteWhole(completed.Append(uuid + kMetadataExtension), *text)) {
    return false;
  }
  // Deleted last, so the report's metadata is in at least one folder throughout. Between the write
  // above and this step both listings contain the report, and a reader that wants the finished
  // state has to wait until the pending one is gone.
  return base::DeleteFile(pending.Append(uuid + kMetadataExtension));
}

}  // namespace crash_kit
