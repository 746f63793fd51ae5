// The "puff" and "zucc" steps: apply a downloaded patch to the previous
// package, which the CRX cache keeps under its hash, and check the result
// against the hash the update answer names.
#ifndef COMPONENTS_UPDATE_CLIENT_DELTA_PATCH_OPERATION_H_
#define COMPONENTS_UPDATE_CLIENT_DELTA_PATCH_OPERATION_H_

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/unzipper.h"

namespace update_client {

inline constexpr wchar_t kDeltaPatchOutputFileName[] = L"delta_patch_out";

// Neither can be cancelled: a running patch always finishes.
base::OnceClosure PuffOperation(base::SharedRef<CrxCache> crx_cache,
                                std::unique_ptr<Patcher> patcher,
                                EventCallback event_callback,
                                StateCallback state_callback,
                                const std::string& sha256_previous,
                                const std::string& sha256_out,
                                bool is_foreground,
                                const base::FilePath& input,
                                OperationCallback callback);
base::OnceClosure ZuccOperation(base::SharedRef<CrxCache> crx_cache,
                                std::unique_ptr<Patcher> patcher,
                                EventCallback event_callback,
                                StateCallback state_callback,
                                const std::string& sha256_previous,
                                const std::string& sha256_out,
                                bool is_foreground,
                                const base::FilePath& input,
                                OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_DELTA_PATCH_OPERATION_H_
