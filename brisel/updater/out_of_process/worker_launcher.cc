#include "brisel/updater/out_of_process/worker_launcher.h"

#include <windows.h>

#include <optional>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "brisel/updater/util/util.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {

base::CommandLine MakeWorkerCommandLine(const base::FilePath& executable,
                                        const std::string& mode,
                                        UpdaterScope scope) {
  base::CommandLine command_line(executable);
  command_line.AppendSwitch(mode);
  if (scope == UpdaterScope::kSystem)
    command_line.AppendSwitch("system");
  return command_line;
}

namespace {

// Starts tried before an operation fails with kErrorWorkerLaunchFailed.
constexpr int kWorkerLaunchAttempts = 2;
constexpr base::TimeDelta kPauseBeforeRetry = base::Milliseconds(100);

// The worker's process, or an invalid one when every start failed; each
// failure is logged with its system error.
base::Process StartWorkerProcess(const base::CommandLine& command_line,
                                 const base::ProcessLaunchOptions& options) {
  for (int attempt = 1;; ++attempt) {
    base::Process process =
        base::LaunchProcessWithOptions(command_line, options);
    if (process.IsValid())
      return process;
    const logging::SystemErrorCode error = ::GetLastError();
    if (attempt == kWorkerLaunchAttempts) {
      VLOG(2) << "Failure. " << logging::WindowsErrorToString(error);
      return process;
    }
    // A start that failed under load mostly succeeds when tried again a
    // moment later; nothing was started, so the channel's end is still
    // unclaimed.
    VLOG(2) << "Failure. " << logging::WindowsErrorToString(error)
            << " Trying once more.";
    base::PlatformThread::Sleep(kPauseBeforeRetry);
  }
}

}  // namespace

LaunchedWorker LaunchWorker(UpdaterScope scope,
                            const std::string& mode,
                            bool background,
                            const char* invitation_failure) {
  const std::optional<base::FilePath> executable =
      GetUpdaterExecutablePath(scope);
  if (!executable)
    return {.error = kErrorNoUpdaterExecutable};
  base::CommandLine command_line =
      MakeWorkerCommandLine(*executable, mode, scope);
  mojo::PlatformChannel channel = mojo::CreateChannel();
  base::ProcessLaunchOptions options;
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  VLOG(2) << "Launching " << base::ConvertWideToUTF8(command_line.ToString());
  base::Process process = StartWorkerProcess(command_line, options);
  if (!process.IsValid())
    return {.error = kErrorWorkerLaunchFailed};
  if (background)
    process.SetPriority(base::Process::Priority::kBestEffort);
  channel.CloseRemoteEndAfterLaunch();
  const mojo::MojoHandle pipe = mojo::SendInvitation(
      channel.TakeLocalEndpoint(), "", process.Handle(), 0);
  if (!pipe) {
    VLOG(0) << invitation_failure;
    return {.error = kErrorWorkerInvitationFailed};
  }
  // The process handle closes here; the worker ends with its connection.
  return {.pipe = pipe};
}

}  // namespace updater
