// A connected pair of pipe ends made in one process. The remote end goes to
// a child process by inheritance, its value on the child's command line;
// the child recovers it from there.
#ifndef MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
#define MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"

namespace mojo {

class PlatformChannel {
 public:
  // The child's switch that carries the remote end's handle value.
  static constexpr char kHandleSwitch[] = "mojo-platform-channel-handle";

  PlatformChannel() = default;
  PlatformChannel(PlatformChannelEndpoint local,
                  PlatformChannelEndpoint remote);
  PlatformChannel(PlatformChannel&&) noexcept = default;
  PlatformChannel& operator=(PlatformChannel&&) noexcept = default;
  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;
  // Closes whatever ends are still held.
  ~PlatformChannel() = default;

  PlatformChannelEndpoint& local_endpoint() { return local_; }
  PlatformChannelEndpoint& remote_endpoint() { return remote_; }
  PlatformChannelEndpoint TakeLocalEndpoint() { return std::move(local_); }
  PlatformChannelEndpoint TakeRemoteEndpoint() { return std::move(remote_); }

  // Lists the remote end among the handles the launch lets the child
  // inherit and puts its value on `command_line`. The end is kept.
  void PassRemoteEndpointOnCommandLine(base::ProcessLaunchOptions* options,
                                       base::CommandLine* command_line);
  // Closes this process's copy of the remote end once the child holds its
  // inherited one.
  void CloseRemoteEndAfterLaunch() { remote_.reset(); }

  // The low 32 bits of a handle value as signed decimal text ("420",
  // "-256").
  static std::string HandleValueText(uint64_t value);
  // The end named on `command_line`; invalid when the switch is absent or
  // its value is bad. The endpoint owns the inherited handle.
  static PlatformChannelEndpoint RecoverPassedEndpointFromCommandLine(
      const base::CommandLine& command_line);
  // Strict signed 32-bit decimal text, sign-extended; empty, malformed or
  // unusable values (0, -1) give an invalid endpoint.
  static PlatformChannelEndpoint RecoverPassedEndpointFromString(
      std::string_view value);

 private:
  PlatformChannelEndpoint local_;
  PlatformChannelEndpoint remote_;
};

// Both ends valid, or the process ends: a half-made channel is never
// returned. Neither end is inheritable; a launch marks the remote end for
// its own child only (PassRemoteEndpointOnCommandLine), so no other child
// started meanwhile can take it.
PlatformChannel CreateChannel();

// "\\.\pipe\LOCAL\mojo." for channel pairs; "\\.\pipe\mojo." for named
// servers.
inline constexpr wchar_t kLocalChannelPipePrefix[] =
    L"\\\\.\\pipe\\LOCAL\\mojo.";
inline constexpr wchar_t kNamedServerPipePrefix[] = L"\\\\.\\pipe\\mojo.";
// The random part of a pipe name: process id, thread id and a random
// number, dot-separated, in decimal.
std::wstring MakeRandomPipeNamePart();

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
