/*
 * Chooses what a Windows service process does after its start, and passes a stop request on to the
 * COM server if one exists. RunWindowsService hosts the delegate in a ServiceProgram. In Run the
 * switch is tested first, so it wins even in the internal service.
 */
#include "brisel/updater/app/server/win/updater_service_delegate.h"

#include <windows.h>

#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/process/launch.h"
#include "base/task/single_thread_task_executor.h"
#include "brisel/updater/app/app_server.h"
#include "brisel/updater/app/app_server_win.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/windows_services/service_program/service_program.h"

namespace updater {

bool UpdaterServiceDelegate::HandlesOwnRun() {
  return true;
}

int32_t UpdaterServiceDelegate::Run(const base::CommandLine& command_line,
                                    StatusCallback status_callback) {
  // The service thread's main sequence, for as long as the service runs.
  base::SingleThreadTaskExecutor executor;
  if (command_line.HasSwitch("com-service")) {
    VLOG(2) << "Running COM server within the Windows Service";
    // The server takes the bound closure as its service stop callback; when run, it reports
    // SERVICE_STOP_PENDING through the host's status callback.
    return AppServerWin::Get().RunWithServiceStopCallback(base::BindOnce(
        [](StatusCallback report) { report.Run(SERVICE_STOP_PENDING); },
        std::move(status_callback)));
  }
  if (IsInternalService()) {
    VLOG(2) << "Running Wake task from the Windows Service";
    wchar_t program[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    base::CommandLine wake(base::FilePath{std::wstring(program)});
    wake.AppendSwitch("wake");
    wake.AppendSwitch("system");
    VLOG(2) << "Launching Wake command: " << wake.ToString();
    base::ProcessLaunchOptions options;
    options.hide_window = true;
    // The wake process is not waited for: 0 means that it was started, not that its work
    // succeeded. A failed launch returns the last Windows error as an HRESULT.
    return base::LaunchProcessWithOptions(wake, options).IsValid()
               ? 0
               : HResultFromLastError();
  }
  return 0;
}

void UpdaterServiceDelegate::OnServiceControlStop() {
  VLOG(2) << "OnServiceControlStop";
  // Only a run with the COM service parameter has a server to stop; the
  // server's main sequence is the service thread, so it is never made here.
  if (AppServerWin* server = AppServerWin::GetIfExists()) {
    server->Stop();
  }
}

void UpdaterServiceDelegate::OnRunFinished() {}

int RunWindowsService() {
  // The host is given a bare pointer to this local, which is declared first so that it outlives
  // the `program` reference.
  UpdaterServiceDelegate delegate;
  auto program =
      base::MakeSharedRef<windows_services::ServiceProgram>(&delegate);
  return program->ServiceProgramRun();
}

}  // namespace updater
