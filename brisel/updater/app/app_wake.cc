#include "brisel/updater/app/app_wake.h"

#include <utility>

#include "base/functional/bind.h"

namespace updater {
namespace {

class AppWake : public App {
 public:
  AppWake(ServiceClients clients, base::TimeDelta timeout)
      : clients_(std::move(clients)), timeout_(timeout) {}

 private:
  ~AppWake() override = default;

  // The client keeps itself alive until it replies or the time-out ends
  // the call; a failure anywhere is for the logs of the processes involved.
  void FirstTaskRun() override {
    WithServiceTimeout(clients_.update_service_internal.Run(Scope()), timeout_)
        ->Run(base::BindOnce(&App::Shutdown, base::SharedRef<App>(this), 0));
  }

  const ServiceClients clients_;
  const base::TimeDelta timeout_;
};

}  // namespace

base::SharedRef<App> MakeAppWake(ServiceClients clients,
                                 base::TimeDelta timeout) {
  return base::MakeSharedRef<AppWake>(std::move(clients), timeout);
}

}  // namespace updater
