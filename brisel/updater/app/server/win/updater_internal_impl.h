// The COM face of the per-version internal service: IUpdaterInternal in the
// variant of the process's scope. Each call is handed to the server's main
// sequence; the caller's callback hears Run(0) from a sequence of the call's
// own, whatever the service did.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_INTERNAL_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_INTERNAL_IMPL_H_

#include <windows.h>

#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"

namespace updater {

class UpdaterInternalImpl : public DynamicIIDsImpl<IUpdaterInternal,
                                                   IID_IUpdaterInternalUser,
                                                   IID_IUpdaterInternalSystem> {
 public:
  UpdaterInternalImpl() = default;

  HRESULT RuntimeClassInitialize();

  IFACEMETHODIMP Run(IUpdaterInternalCallback* callback) override;
  IFACEMETHODIMP Hello(IUpdaterInternalCallback* callback) override;

 private:
  ~UpdaterInternalImpl() override = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_INTERNAL_IMPL_H_
