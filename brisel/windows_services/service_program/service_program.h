// The host of an own-process Windows service: connects the process to the
// Service Control Manager, reports the service's state, sets up COM and its
// process-wide security on the service thread, runs the delegate's work
// there and passes a stop request on to it. One instance per process.
#ifndef BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_
#define BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_

#include <windows.h>

#include <cstdint>

#include "base/command_line.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"

namespace windows_services {

class ServiceProgramDelegate;

class ServiceProgram : public base::ThreadSafeRefCounted<ServiceProgram> {
 public:
  // `delegate` must outlive the program's run. A second live instance ends
  // the process.
  explicit ServiceProgram(ServiceProgramDelegate* delegate);
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Makes the calling thread the service dispatcher until the service has
  // stopped; returns the service's Win32 exit code, or the system error when
  // the dispatcher cannot connect (as from a console).
  int32_t ServiceProgramRun();

  // The service entry that the manager calls on a thread of its own.
  static void WINAPI ServiceMain(DWORD argc, wchar_t** argv);

  // Under the lock: sets and reports the state; after SERVICE_STOPPED
  // nothing more is reported.
  void ReportServiceState(DWORD state);

  static ServiceProgram* GetInstance();

 private:
  friend class base::ThreadSafeRefCounted<ServiceProgram>;
  ~ServiceProgram();

  int32_t RunServiceDispatcher();
  void RunServiceMain(const base::CommandLine& command_line);
  // Called with the lock held; releases it while the delegate runs.
  HRESULT RunServiceBody(const base::CommandLine& command_line);
  void ReportServiceStateLocked(DWORD state);
  static void WINAPI ServiceControlHandler(DWORD control);

  ServiceProgramDelegate* const delegate_;
  bool own_run_ = false;
  base::Lock lock_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_ = {SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_STOPPED,
                            SERVICE_ACCEPT_STOP,
                            0,
                            0,
                            0,
                            0};
};

// Sets up COM's process-wide security for a service: calls from LocalSystem,
// the administrators and interactive users, packet privacy, identify-level
// impersonation.
HRESULT SetUpComSecurity();

}  // namespace windows_services

#endif  // BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_
