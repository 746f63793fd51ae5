// The "xz" step: decodes the input into "decoded_xz" beside it through the
// embedder's unzipper; the input is deleted either way.
#ifndef COMPONENTS_UPDATE_CLIENT_OP_XZ_H_
#define COMPONENTS_UPDATE_CLIENT_OP_XZ_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/unzipper.h"

namespace update_client {

inline constexpr wchar_t kDecodedXzFileName[] = L"decoded_xz";

// Answers the unzipper's cancel action.
base::OnceClosure XzOperation(std::unique_ptr<Unzipper> unzipper,
                              EventCallback event_callback,
                              StateCallback state_callback,
                              bool is_foreground,
                              const base::FilePath& input,
                              OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_XZ_H_
