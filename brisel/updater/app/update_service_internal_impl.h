// The internal services a server of one version serves: the active
// version's, which runs the scope's periodic tasks through the active
// update service, and the inactive version's, which only replies.
#ifndef BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_H_
#define BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// Makes the client of the scope's active update service, which may live in
// another process; none when no client can be made.
using UpdateServiceClientFactory =
    base::RepeatingCallback<base::SharedRef<UpdateService>(UpdaterScope)>;

class UpdateServiceInternalImpl : public UpdateServiceInternal {
 public:
  explicit UpdateServiceInternalImpl(UpdateServiceClientFactory make_client);

  // UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalImpl() override;

  const UpdateServiceClientFactory make_client_;
};

class UpdateServiceInternalInactive : public UpdateServiceInternal {
 public:
  UpdateServiceInternalInactive();

  // UpdateServiceInternal: both reply after the call has returned.
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalInactive() override;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_H_
