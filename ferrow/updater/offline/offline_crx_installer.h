// Installs an application that an offline bundle carries as an
// xz-compressed CRX3 package ("<installer>.crx3.xz"): the package is
// decoded, verified and unpacked, kept in the CRX cache for later
// differential updates, and the installer inside it is handed back to the
// caller to run in the ordinary way.
#ifndef FERROW_UPDATER_OFFLINE_OFFLINE_CRX_INSTALLER_H_
#define FERROW_UPDATER_OFFLINE_OFFLINE_CRX_INSTALLER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/app/offline_crx_xz_installer.h"

namespace ferrow {

// Starts the install of `offline_file`, which must pass IsCrxXzFile, and
// returns at once. `completion` runs exactly once, on the calling sequence;
// every failure answers kInstallFailed. The package is put in the cache only
// once it has been verified and holds its installer, so a broken package
// never replaces the one the application has there.
void RunOfflineCrxXzInstaller(
    const base::FilePath& offline_file,
    const std::string& app_id,
    const std::string& product_id,
    const std::vector<uint8_t>& pk_hash,
    int32_t crx_verifier_format,
    base::SharedRef<update_client::UnzipperFactory> unzipper_factory,
    base::SharedRef<update_client::CrxCache> crx_cache,
    updater::OfflineInstallCompletion completion,
    updater::RunRawInstallerCallback run_installer);

// Puts RunOfflineCrxXzInstaller in the update service's slot.
void InstallOfflineCrxXzInstaller();

// The name prefix of the install's scratch directory in the secure temp
// directory.
inline constexpr wchar_t kOfflineCrxTempDirPrefix[] = L"FerrowOfflineCrx";

}  // namespace ferrow

#endif  // FERROW_UPDATER_OFFLINE_OFFLINE_CRX_INSTALLER_H_
