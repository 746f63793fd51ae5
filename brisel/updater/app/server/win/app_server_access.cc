#include "brisel/updater/app/server/win/app_server_access.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "brisel/updater/app/server/win/com_server_module.h"

namespace updater {

// The server stays up while its COM module holds a reference, so a server
// reference taken now and dropped when the completion closure runs counts
// the work, whichever sequence finishes it.
void AppServerAccess::PostRpcTaskOnTaskRunner(
    base::SharedRef<base::TaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure completion)> task) {
  ComServerModule::Get().AddServerReference();
  runner->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](base::OnceCallback<void(base::OnceClosure)> task) {
                         std::move(task).Run(base::BindOnce([] {
                           ComServerModule::Get().ReleaseServerReference();
                         }));
                       },
                       std::move(task)));
}

void PostRpcTaskOnTaskRunner(
    base::SharedRef<base::TaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure completion)> task) {
  GetAppServerWinInstance()->PostRpcTaskOnTaskRunner(std::move(runner),
                                                     std::move(task));
}

void PostRpcTaskToServerRunner(base::SharedRef<base::TaskRunner> runner,
                               base::OnceClosure task) {
  PostRpcTaskOnTaskRunner(
      std::move(runner),
      base::BindOnce(
          [](base::OnceClosure task, base::OnceClosure completion) {
            std::move(task).Run();
            std::move(completion).Run();
          },
          std::move(task)));
}

}  // namespace updater
