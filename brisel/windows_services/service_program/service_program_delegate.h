// What a Windows service does, as the service host (ServiceProgram) asks it:
// the work of the service and its stop.
#ifndef BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_DELEGATE_H_
#define BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_DELEGATE_H_

#include <windows.h>

#include <cstdint>

#include "base/command_line.h"
#include "base/functional/callback.h"

namespace windows_services {

class ServiceProgramDelegate {
 public:
  // Reports a service state (SERVICE_RUNNING, SERVICE_STOPPED, ...).
  using StatusCallback = base::RepeatingCallback<void(DWORD state)>;

  virtual ~ServiceProgramDelegate() = default;

  // Whether the delegate does the service's work itself in Run; the host
  // requires it.
  virtual bool HandlesOwnRun() = 0;
  // Does the work of the service with its start parameters and returns when
  // it is done: a negative result (an HRESULT) fails the service.
  virtual int32_t Run(const base::CommandLine& command_line,
                      StatusCallback status_callback) = 0;
  // The Service Control Manager asked the service to stop; Run is to end.
  virtual void OnServiceControlStop() = 0;
  // Called after the dispatcher has returned.
  virtual void OnRunFinished() = 0;
};

}  // namespace windows_services

#endif  // BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_DELEGATE_H_
