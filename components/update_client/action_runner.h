// The "run" step: runs an action of the installed application through the
// embedder's action handler. A missing or failed action never fails the
// pipeline.
#ifndef COMPONENTS_UPDATE_CLIENT_ACTION_RUNNER_H_
#define COMPONENTS_UPDATE_CLIENT_ACTION_RUNNER_H_

#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/pipeline.h"

namespace update_client {

base::OnceClosure RunActionOperation(base::SharedRef<ActionHandler> handler,
                                     base::SharedRef<CrxInstaller> installer,
                                     const std::string& path,
                                     const std::string& session_id,
                                     EventCallback event_callback,
                                     StateCallback state_callback,
                                     const base::FilePath& input,
                                     OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_ACTION_RUNNER_H_
