#include "brisel/updater/out_of_process/worker_launcher.h"

#include <optional>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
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
  base::Process process = base::LaunchProcessWithOptions(command_line, options);
  if (!process.IsValid()) {
    VLOG(2) << "Failure.";
    return {.error = kErrorWorkerLaunchFailed};
  }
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
