// What the COM classes need of the server mode that serves them: the
// served services and the server's task accounting. The server mode
// (AppServerWin) provides these; a process that links the COM classes
// links it too (the COM server's tests link a test server in its place).
// The view is not reference counted: the server behind it lives for the
// process.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_APP_SERVER_ACCESS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_APP_SERVER_ACCESS_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"

namespace updater {

// The server's view that the COM classes read on the main sequence.
class AppServerAccess {
 public:
  // The served update service (its task-tracking wrapper), or none once the
  // server no longer serves one or serves only the internal service.
  virtual base::SharedRef<UpdateService> update_service() = 0;
  // The served internal service, or none.
  virtual base::SharedRef<UpdateServiceInternal> update_service_internal() = 0;
  // The server's configurator, read under the server's lock from any
  // thread; none before the server is set up and after it has shut down.
  // Its persisted data lies over the server's global preferences.
  virtual base::SharedRef<Configurator> configurator() { return nullptr; }
  // Runs `task` on `runner` with a completion closure, as server work from
  // now until that closure has run. This form keeps only the COM module's
  // count raised; the server mode also counts it as a running task.
  virtual void PostRpcTaskOnTaskRunner(
      base::SharedRef<base::TaskRunner> runner,
      base::OnceCallback<void(base::OnceClosure completion)> task);

 protected:
  virtual ~AppServerAccess() = default;
};

// The process's single server, made on first use and never destroyed.
AppServerAccess* GetAppServerWinInstance();

// Posts `task` to the server's main sequence, counted as a server task from
// when it starts running there until it returns.
void PostRpcTaskToServer(base::OnceClosure task);

// Runs `task` on `runner` and hands it a completion closure; the server is
// kept up (it holds a server reference) from now until that closure has
// run, wherever the task passes it on to.
void PostRpcTaskOnTaskRunner(
    base::SharedRef<base::TaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure completion)> task);

// Posts `task` to `runner`, counted as server work until it has run.
void PostRpcTaskToServerRunner(base::SharedRef<base::TaskRunner> runner,
                               base::OnceClosure task);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_APP_SERVER_ACCESS_H_
