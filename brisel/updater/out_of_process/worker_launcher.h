// Starting a worker child of this updater version: the executable for the
// scope started with the worker's switch and one end of a new platform
// channel, and an isolated invitation sent over the other end, whose one
// pipe is the connection to the worker's service.
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_LAUNCHER_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_LAUNCHER_H_

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "brisel/updater/updater_scope.h"
#include "mojo/public/c/system/types.h"

namespace updater {

// The results of a patch operation that do not come from the patch service.
inline constexpr int kErrorNoUpdaterExecutable = 75071;
inline constexpr int kErrorWorkerLaunchFailed = 75073;
inline constexpr int kErrorWorkerInvitationFailed = 75076;
inline constexpr int kErrorWorkerDisconnected = 75035;

// The executable, `mode`, and "system" in the system scope.
base::CommandLine MakeWorkerCommandLine(const base::FilePath& executable,
                                        const std::string& mode,
                                        UpdaterScope scope);

struct LaunchedWorker {
  // 0, or one of the codes above when there is no pipe.
  int error = 0;
  mojo::MojoHandle pipe = 0;
};

// Starts this version's updater for `scope` in `mode`, at idle priority when
// `background`, and invites it. `invitation_failure` is logged when the
// invitation gives no pipe. The parent never waits for the child.
LaunchedWorker LaunchWorker(UpdaterScope scope,
                            const std::string& mode,
                            bool background,
                            const char* invitation_failure);

}  // namespace updater

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_LAUNCHER_H_
