#include "brisel/updater/app/app_wake.h"

#include <utility>

#include "base/functional/bind.h"

namespace updater {
namespace {

class AppWake : public App {
 public:
  explicit AppWake(ServiceClients clients) : clients_(std::move(clients)) {}

 private:
  ~AppWake() override = default;

  // The client keeps itself alive until it replies; a failure anywhere is
  // for the logs of the processes involved.
  void FirstTaskRun() override {
    clients_.update_service_internal.Run(Scope())->Run(
        base::BindOnce(&App::Shutdown, base::SharedRef<App>(this), 0));
  }

  const ServiceClients clients_;
};

}  // namespace

base::SharedRef<App> MakeAppWake(ServiceClients clients) {
  return base::MakeSharedRef<AppWake>(std::move(clients));
}

}  // namespace updater
