// The "crx3" step: verifies and unpacks the package, keeps it in the CRX
// cache once it has passed (a package that fails never displaces the one the
// application has there) and hands the unpacked files to the application's
// installer.
#ifndef COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_
#define COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/verifier_format.h"

namespace update_client {

// Cannot be cancelled once started.
base::OnceClosure InstallOperation(
    base::SharedRef<CrxCache> crx_cache,
    std::unique_ptr<Unzipper> unzipper,
    VerifierFormat crx_format,
    const std::string& app_id,
    const std::string& product_id,
    const std::string& sha256_in,
    const std::vector<uint8_t>& pk_hash,
    base::SharedRef<CrxInstaller> installer,
    std::optional<InstallParams> install_params,
    bool is_foreground,
    EventCallback event_callback,
    StateCallback state_callback,
    InstallProgressCallback install_progress_callback,
    InstallerResultCallback installer_result_callback,
    const base::FilePath& input,
    OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_
