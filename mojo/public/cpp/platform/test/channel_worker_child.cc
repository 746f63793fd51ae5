// The worker of the platform channel tests, started as the launchers start
// theirs: it recovers its channel end from "mojo-platform-channel-handle",
// accepts the invitation, answers each text with "worker got: " and the
// text, and exits 0 once its peer closes. With "peer-connection=NAME" it
// joins a PeerConnection of that name instead of accepting. Exit codes 10 and
// 11: no endpoint on the command line, no pipe from the invitation.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"
#include "mojo/public/cpp/system/invitation.h"

int wmain(int, wchar_t**) {
  const base::CommandLine command_line =
      base::CommandLine::FromString(::GetCommandLineW());
  mojo::PlatformChannelEndpoint endpoint =
      mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(command_line);
  if (!endpoint.is_valid()) {
    return 10;
  }
  // As a worker starts: the node and its I/O thread first.
  mojo::test::InitIpcForTesting();
  int exit_code = 0;
  {
    const std::string peer_connection =
        command_line.GetSwitchValueASCII("peer-connection");
    const mojo::MojoHandle pipe =
        peer_connection.empty()
            ? mojo::AcceptInvitation(std::move(endpoint))
            : mojo::SendInvitation(std::move(endpoint), peer_connection,
                                   nullptr, 0);
    if (!pipe) {
      exit_code = 11;
    } else {
      while (std::optional<std::string> text = mojo::test::ReadText(pipe)) {
        if (!mojo::test::WriteText(pipe, "worker got: " + *text)) {
          exit_code = 13;
          break;
        }
      }
      mojo::MojoClose(pipe);
    }
  }
  // The node's links close with the process.
  ::ExitProcess(exit_code);
}
