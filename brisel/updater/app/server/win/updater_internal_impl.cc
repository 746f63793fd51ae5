/*
 * Carries the COM calls of the internal service over to the server's own task sequence. Both
 * interface methods go through HandToServer, which refuses a null callback, wraps a good one in a
 * reply closure and posts the chosen operation. The service is looked up only when the posted task
 * runs, so S_OK tells the client that the call was queued, not that it was done.
 */
#include "brisel/updater/app/server/win/updater_internal_impl.h"

#include <wrl/client.h>

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/util/com_util.h"

namespace updater {
namespace {

using Operation = void (UpdateServiceInternal::*)(base::OnceClosure);

// The posted reply keeps `name` as a bare pointer and logs it after this function has returned, so
// it must be a string literal.
HRESULT HandToServer(const char* name,
                     IUpdaterInternalCallback* callback,
                     Operation operation) {
  VLOG(2) << name;
  if (!callback) {
    return E_INVALIDARG;
  }
  // The ComPtr holds a reference to the client's callback until the reply has run. Posting the
  // reply keeps that outgoing COM call off the sequence where the service finishes.
  base::OnceClosure reply = base::BindPostTask(
      com::CreateReplySequence(),
      base::BindOnce(
          [](const char* name,
             Microsoft::WRL::ComPtr<IUpdaterInternalCallback> callback) {
            const HRESULT hr = callback->Run(0);
            VLOG(2) << "UpdaterInternalImpl::" << name << ". "
                    << "IUpdaterInternalCallback::Run returned " << std::hex
                    << hr;
          },
          name, Microsoft::WRL::ComPtr<IUpdaterInternalCallback>(callback)),
      FROM_HERE);
  PostRpcTaskToServer(base::BindOnce(
      [](Operation operation, base::OnceClosure reply) {
        const base::SharedRef<UpdateServiceInternal> service =
            GetAppServerWinInstance()->update_service_internal();
        if (!service) {
          // The client still hears its Run.
          std::move(reply).Run();
          return;
        }
        (service.get()->*operation)(std::move(reply));
      },
      operation, std::move(reply)));
  return S_OK;
}

}  // namespace

HRESULT UpdaterInternalImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  OpenCallerProcess("updater::UpdaterInternalImpl::RuntimeClassInitialize");
  return S_OK;
}

IFACEMETHODIMP UpdaterInternalImpl::Run(IUpdaterInternalCallback* callback) {
  return HandToServer("Run", callback, &UpdateServiceInternal::Run);
}

IFACEMETHODIMP UpdaterInternalImpl::Hello(IUpdaterInternalCallback* callback) {
  return HandToServer("Hello", callback, &UpdateServiceInternal::Hello);
}

}  // namespace updater
