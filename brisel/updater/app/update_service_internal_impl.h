// The internal services a server of one version serves: the active
// version's, which runs the scope's periodic tasks through the active
// update service, and the inactive version's, which only replies.
#ifndef BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_H_
#define BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// Makes the client of the scope's active update service, which may live in
// another process; none when no client can be made.
using UpdateServiceClientFactory =
    base::RepeatingCallback<base::SharedRef<UpdateService>(UpdaterScope)>;

// How long the active `Run` waits for the periodic tasks' reply: a service
// that dies in the call never replies (its client learns of it only when
// COM collects the dead server's references, minutes later on Windows,
// never under Wine), and the wake that waits for this reply must end before
// its task's next start.
inline constexpr base::TimeDelta kPeriodicTasksReplyTimeout = base::Minutes(45);

class UpdateServiceInternalImpl : public UpdateServiceInternal {
 public:
  // The periodic tasks' reply is waited for at most `reply_timeout`.
  explicit UpdateServiceInternalImpl(
      UpdateServiceClientFactory make_client,
      base::TimeDelta reply_timeout = kPeriodicTasksReplyTimeout);

  // UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalImpl() override;

  const UpdateServiceClientFactory make_client_;
  const base::TimeDelta reply_timeout_;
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
