// The names of the updater's named mojo servers, which servers and clients
// of one scope derive alike: the pipe is "\\.\pipe\mojo." followed by the
// name. Every version has its own internal server; the versions of a scope
// share the update-service and maker names, served by the active one.
#ifndef BRISEL_UPDATER_IPC_IPC_NAMES_H_
#define BRISEL_UPDATER_IPC_IPC_NAMES_H_

#include <string>

#include "brisel/updater/updater_scope.h"
#include "components/named_mojo_ipc_server/server_endpoint_options.h"

namespace updater {

// The product name, "System" or "User" (any scope but kSystem), "Internal"
// when `is_internal`, `version` and `suffix`, with every blank, tab and
// line break removed.
std::wstring GetServerName(UpdaterScope scope,
                           bool is_internal,
                           const std::wstring& version,
                           const std::wstring& suffix);
std::wstring GetServerNameForProduct(const std::string& product,
                                     UpdaterScope scope,
                                     bool is_internal,
                                     const std::wstring& version,
                                     const std::wstring& suffix);

std::wstring GetUpdateServiceServerName(UpdaterScope scope);
// With this build's version.
std::wstring GetUpdateServiceInternalServerName(UpdaterScope scope);
std::wstring GetFerrowServerName(UpdaterScope scope);

// Full access for LocalSystem and Administrators; authenticated users may
// read and write data (FILE_GENERIC_READ | FILE_WRITE_DATA) and no more. A
// pipe's generic write includes FILE_CREATE_PIPE_INSTANCE, with which any
// user could add instances of the system server's pipe and be given its
// next callers. The descriptor of the update-service and maker servers of
// a process that runs in system scope.
inline constexpr wchar_t kSystemServerSecurityDescriptor[] =
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)";

// The descriptor of the update-service and maker servers of this process:
// the one above in system scope, else empty (the channel's default).
std::wstring GetActiveServerSecurityDescriptor();

// The options of the update-service and maker servers named `server_name`:
// PeerConnection mode, callers invited as untrusted, and the system
// descriptor when this process runs in system scope, whatever the name.
named_mojo_ipc_server::ServerEndpointOptions CreateServerEndpointOptions(
    const std::wstring& server_name);

// The internal server's options: its name alone, every caller trusted by the
// invitation and the channel's default descriptor.
named_mojo_ipc_server::ServerEndpointOptions
CreateInternalServerEndpointOptions(const std::wstring& server_name);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_IPC_NAMES_H_
