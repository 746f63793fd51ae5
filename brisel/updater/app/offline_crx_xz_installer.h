// Offline bundles may carry an application as an xz-compressed CRX3
// package ("<installer>.crx3.xz") instead of a plain installer. The
// installer of such packages is the maker's (ferrow/updater/offline) and
// sits above the update service: its layer hands it down through this slot.
#ifndef BRISEL_UPDATER_APP_OFFLINE_CRX_XZ_INSTALLER_H_
#define BRISEL_UPDATER_APP_OFFLINE_CRX_XZ_INSTALLER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/update_service.h"

namespace update_client {
class CrxCache;
class UnzipperFactory;
}  // namespace update_client

namespace updater {

// True when the final extension of `path` is ".xz" and the one before it
// ".crx3", both in any case.
bool IsCrxXzFile(const base::FilePath& path);

using OfflineInstallCompletion =
    base::OnceCallback<void(UpdateService::Result)>;
// Runs the raw installer found in the package; its completion carries the
// result of the whole install.
using RunRawInstallerCallback =
    base::OnceCallback<void(const base::FilePath& raw_installer,
                            OfflineInstallCompletion completion)>;

// Starts the install of `offline_file` (which passes IsCrxXzFile) and
// returns at once; `completion` runs exactly once, on the calling sequence.
using OfflineCrxXzInstaller =
    void (*)(const base::FilePath& offline_file,
             const std::string& app_id,
             const std::string& product_id,
             const std::vector<uint8_t>& pk_hash,
             int32_t crx_verifier_format,
             base::SharedRef<update_client::UnzipperFactory> unzipper_factory,
             base::SharedRef<update_client::CrxCache> crx_cache,
             OfflineInstallCompletion completion,
             RunRawInstallerCallback run_installer);

// The installer in the slot, or null: without one such packages cannot be
// installed and their installs fail.
OfflineCrxXzInstaller GetOfflineCrxXzInstaller();
// Null empties the slot.
void SetOfflineCrxXzInstaller(OfflineCrxXzInstaller installer);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_OFFLINE_CRX_XZ_INSTALLER_H_
