// What the updater's Windows services run: with the COM service parameter
// the whole server inside the service, for the internal service a wake of
// the system scope, else nothing.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_

#include <stdint.h>

#include "base/command_line.h"
#include "brisel/windows_services/service_program/service_program_delegate.h"

namespace updater {

class UpdaterServiceDelegate : public windows_services::ServiceProgramDelegate {
 public:
  UpdaterServiceDelegate() = default;
  UpdaterServiceDelegate(const UpdaterServiceDelegate&) = delete;
  UpdaterServiceDelegate& operator=(const UpdaterServiceDelegate&) = delete;
  ~UpdaterServiceDelegate() override = default;

  bool HandlesOwnRun() override;
  int32_t Run(const base::CommandLine& command_line,
              StatusCallback status_callback) override;
  void OnServiceControlStop() override;
  void OnRunFinished() override;
};

// The `windows-service` mode: the service host with this delegate; its
// result is the exit code.
int RunWindowsService();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_
