/*
 * Reads the XML manifest of an offline install and turns it into the values an installer run
 * needs. Checks on the directory GUID and the app id come before any path is built from them, then
 * the manifest is found, size-checked, loaded and parsed. From there the outputs are assigned one
 * stage at a time, so an early return keeps what earlier stages wrote. The helpers serve two of
 * those stages: matching the app entry and picking a fallback installer.
 */
#include "brisel/updater/win/offline_manifest.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/xml_update_response.h"

namespace updater {
namespace {

// The first file (not directory) of `directory` in listing order, or empty.
base::FilePath FirstFileIn(const base::FilePath& directory) {
  base::FileEnumerator files(directory, /*recursive=*/false,
                             base::FileEnumerator::kFiles);
  return files.Next();
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

}  // namespace

void ReadOfflineManifestCommand(const std::wstring& offline_dir_guid,
                                const std::string& app_id,
                                const std::string& install_data_index,
                                SystemRequirements& requirements,
                                std::string& installer_version,
                                base::FilePath& installer_path,
                                std::string& install_args,
                                std::string& install_data) {
  if (offline_dir_guid.empty()) {
    VLOG(1) << "Unexpected: offline install without an offline directory.";
    return;
  }
  // Only the validity of the text matters here, so no GUID is asked for. The text becomes a
  // directory name below, and a tail such as "\..\x" must not get through.
  if (!GuidFromString(offline_dir_guid, nullptr)) {
    VLOG(1) << "Unexpected: offline directory needs to be a GUID: "
            << base::ConvertWideToUTF8(offline_dir_guid);
    return;
  }
  // The id names a file and a directory here: one that could leave the
  // offline directory is refused before any path is built.
  if (!IsValidAppId(app_id)) {
    VLOG(1) << "Unexpected: offline install for an invalid app id: " << app_id;
    return;
  }
  base::FilePath executable_directory;
  if (!base::PathRegistry::Get(base::ExecutableDirectory,
                               &executable_directory)) {
    // Clearing on failure lets the one empty check below cover both a failed lookup and an empty
    // result.
    executable_directory.clear();
  }
  if (executable_directory.empty()) {
    VLOG(1) << "Unexpected: offline directory empty.";
    return;
  }
  const base::FilePath offline_dir =
      executable_directory.Append(kOfflineDirectoryName)
          .Append(offline_dir_guid);

  // The fixed name wins; only when it is absent is the id tried, so "app" looks for "app.vqm".
  base::FilePath manifest = offline_dir.Append(kOfflineManifestFileName);
  if (!base::PathExists(manifest)) {
    manifest =
        offline_dir.AppendUTF8(app_id).AddExtension(kOfflineManifestExtension);
    if (manifest.empty() || !base::PathExists(manifest)) {
      VLOG(2) << "Cannot find manifest file in: " << offline_dir.ToUTF8();
      return;
    }
  }

  const std::optional<int64_t> size = base::QueryFileSize(manifest);
  if (!size) {
    VLOG(2) << "Cannot determine manifest file size.";
    return;
  }
  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. It bounds the allocation below
  // and keeps the cast of the size to int from overflowing.
  if (*size > kMaxOfflineManifestSize) {
    VLOG(2) << "Manifest file is too large.";
    return;
  }
  std::string contents(static_cast<size_t>(*size), '\0');
  const int read = base::ReadFileToBuffer(manifest, contents.data(),
                                          static_cast<int>(contents.size()));
  if (read < 0) {
    VLOG(2) << "Failed to load manifest file: " << manifest.ToUTF8();
    return;
  }
  // The file may have shrunk since its size was taken, so the unread zero bytes are cut off before
  // parsing.
  contents.resize(static_cast<size_t>(read));

  const std::optional<XmlUpdateResponse> response =
      ParseXmlUpdateResponse(contents);
  if (!response) {
    VLOG(2) << "Failed to parse XML manifest file: " << manifest.ToUTF8();
    return;
  }
  // Assigned before the app is looked up, so a manifest that lacks the app still reports its
  // requirements.
  requirements = response->system_requirements;

  // Points into `response`, which lives until the function returns. The first matching entry wins.
  const XmlApp* app = nullptr;
  for (const XmlApp& candidate : response->apps) {
    if (EqualsIgnoringAsciiCase(candidate.app_id, app_id)) {
      app = &candidate;
      break;
    }
  }
  if (!app) {
    VLOG(2) << "No manifest data for app: " << app_id;
    return;
  }
  installer_version = app->manifest_version;

  const base::FilePath run = base::FilePath::FromUTF8(app->run);
  if (run.IsAbsolute() || run.ReferencesParent()) {
    VLOG(1) << "Manifest run path is unsafe (absolute or traversal): "
            << app->run;
    // An unsafe path does not fall back to the first file in the directory, and the remaining
    // outputs are still filled.
    installer_path.clear();
  } else {
    // Uses the caller's spelling of the id, not the manifest's, which may differ in case.
    const base::FilePath app_dir = offline_dir.AppendUTF8(app_id);
    const base::FilePath candidate = app_dir.Append(run);
    // A directory is no installer: without a `run` the candidate is the
    // application directory itself.
    installer_path =
        base::PathExists(candidate) && !base::DirectoryExists(candidate)
            ? candidate
            : FirstFileIn(app_dir);
  }
  install_args = app->arguments;

  if (install_data_index.empty())
    return;
  // Indexes are compared exactly, case included, and the first of several equal ones is taken.
  for (const XmlData& data : app->data) {
    if (data.index == install_data_index) {
      install_data = data.text;
      return;
    }
  }
  VLOG(2) << "Install data index not found: " << install_data_index;
}

}  // namespace updater
