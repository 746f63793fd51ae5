// The manifest of an offline install: the directory "Offline\<GUID>" beside
// the updater program holds "OfflineManifest.vqm" (or "<app id>.vqm"), an
// update response in XML, and one directory per application with its
// installer.
#ifndef BRISEL_UPDATER_WIN_OFFLINE_MANIFEST_H_
#define BRISEL_UPDATER_WIN_OFFLINE_MANIFEST_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "brisel/updater/win/system_requirements.h"

namespace updater {

inline constexpr wchar_t kOfflineDirectoryName[] = L"Offline";
inline constexpr wchar_t kOfflineManifestFileName[] = L"OfflineManifest.vqm";
inline constexpr wchar_t kOfflineManifestExtension[] = L".vqm";
inline constexpr int64_t kMaxOfflineManifestSize = 1024 * 1024;

// Reads the manifest of the offline install `offline_dir_guid` for
// `app_id` and fills the outputs in order as far as it gets; a failure is
// logged and leaves the later outputs as they were. `installer_path` is
// empty when the manifest names no safe program and the application's
// directory holds no file. `install_data` is that of the data entry whose
// index is `install_data_index`, when that is not empty. The calling thread
// must have COM initialised.
void ReadOfflineManifestCommand(const std::wstring& offline_dir_guid,
                                const std::string& app_id,
                                const std::string& install_data_index,
                                SystemRequirements& requirements,
                                std::string& installer_version,
                                base::FilePath& installer_path,
                                std::string& install_args,
                                std::string& install_data);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_OFFLINE_MANIFEST_H_
