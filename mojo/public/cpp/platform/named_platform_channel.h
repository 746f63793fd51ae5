// Named pipes that unrelated processes find by name: a server makes
// instances of "\\.\pipe\mojo." followed by its server name, and a client
// opens that name, optionally checking who serves it.
#ifndef MOJO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
#define MOJO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_

#include <windows.h>

#include <stdint.h>

#include <optional>
#include <string>

#include "base/win/sid.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"

namespace mojo {

struct NamedChannelOptions {
  std::wstring server_name;
  // SDDL; empty selects kDefaultSecurityDescriptor.
  std::wstring security_descriptor;
  // Creation fails when a pipe of this name already exists.
  bool first_instance = true;
  // Client side: the server may impersonate the client.
  bool allow_impersonation = false;
  // 1 to 255; any other value ends the process.
  uint64_t max_instances = 1;
  // Client side: check the serving process after connecting.
  bool verify_server = false;
};

// Generic all to LocalSystem, the Administrators group and OWNER RIGHTS.
inline constexpr wchar_t kDefaultSecurityDescriptor[] =
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

class NamedPlatformChannel {
 public:
  NamedPlatformChannel() = default;
  NamedPlatformChannel(NamedPlatformChannel&&) noexcept = default;
  NamedPlatformChannel& operator=(NamedPlatformChannel&&) noexcept = default;

  // One server instance; a random server name when the options give none.
  // The endpoint is invalid when the instance could not be made (nothing is
  // logged: the caller decides). A descriptor that does not convert ends
  // the process.
  static NamedPlatformChannel CreateServer(const NamedChannelOptions& options);

  // "\\.\pipe\mojo." + `server_name`.
  static std::wstring PipeNameFor(const std::wstring& server_name);

  const std::wstring& server_name() const { return server_name_; }
  PlatformChannelServerEndpoint TakeServerEndpoint() {
    return std::move(server_endpoint_);
  }

 private:
  std::wstring server_name_;
  PlatformChannelServerEndpoint server_endpoint_;
};

// The client end of the options' server; invalid when no instance became
// free within the server's default wait, the open was refused or the server
// failed verification. Blocks for up to that wait.
PlatformChannelEndpoint ConnectToNamedServer(
    const NamedChannelOptions& options);

// The verdicts of verify-server. A server that can be opened must run at
// an integrity level not below the client's (an unreadable level, given as
// nullopt, fails); one that cannot be opened must own its pipe as
// LocalSystem or the Administrators group.
bool ServerIntegrityIsTrusted(std::optional<DWORD> server_level,
                              std::optional<DWORD> client_level);
bool ServerPipeOwnerIsTrusted(
    const std::optional<base::win::SecurityId>& owner);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
