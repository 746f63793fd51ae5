// Starts the built updater in a worker mode as the parent does: one end of
// a platform channel on its command line and an invitation sent over the
// other, whose pipe is the connection to the worker's service.
#ifndef BRISEL_UPDATER_APP_TEST_WORKER_PROCESS_LAUNCHER_H_
#define BRISEL_UPDATER_APP_TEST_WORKER_PROCESS_LAUNCHER_H_

#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/launch_with_retry.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater::test {

inline base::CommandLine WorkerCommandLine(const std::string& mode) {
  base::CommandLine command_line(base::FilePath::FromUTF8(UPDATER_EXE));
  command_line.AppendSwitch(mode);
  return command_line;
}

// The worker's exit code, or -1 when it did not end in time.
inline int WaitForExit(base::Process& process) {
  int exit_code = -1;
  EXPECT_TRUE(process.WaitForExitWithTimeout(base::Minutes(2), &exit_code));
  return exit_code;
}

struct LaunchedWorker {
  base::Process process;
  mojo::MojoHandle pipe = 0;  // 0 when the invitation was not sent
};

// With `invite` false the parent's end closes without an invitation.
inline LaunchedWorker LaunchWorker(const std::string& mode,
                                   bool invite = true) {
  mojo::PlatformChannel channel = mojo::CreateChannel();
  base::ProcessLaunchOptions options;
  base::CommandLine command_line = WorkerCommandLine(mode);
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  LaunchedWorker worker;
  worker.process = base::test::LaunchChild(L"worker_process_launcher",
                                           command_line.ToString(), options);
  channel.CloseRemoteEndAfterLaunch();
  if (!worker.process.IsValid() || !invite)
    return worker;
  worker.pipe = mojo::SendInvitation(channel.TakeLocalEndpoint(), "",
                                     worker.process.Handle(), 0);
  return worker;
}

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_TEST_WORKER_PROCESS_LAUNCHER_H_
