/*
 * Makes and opens named pipes. The server side turns options into one pipe instance with its own
 * access rules. The client side waits for a free instance, opens it, retries while others win the
 * race, and gives up once a shared deadline has passed. If asked, it then checks the serving
 * process through the open pipe, by integrity level or, when that process cannot be opened, by the
 * pipe's owner. Both sides build the path with PipeNameFor, so equal server names meet.
 */
#include "mojo/public/cpp/platform/named_platform_channel.h"

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/immediate_crash.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo {

namespace {

// The servers' default time-out: how long a client waits for a free
// instance.
constexpr DWORD kServerDefaultWaitMs = 5000;

// Folds a missing token and the 0xFFFFFFFF result into nullopt. Left as a number, 0xFFFFFFFF would
// compare as higher than any other level and let a server with an unreadable level pass.
std::optional<DWORD> IntegrityLevelOf(
    const std::optional<base::win::AccessToken>& token) {
  if (!token) {
    return std::nullopt;
  }
  const DWORD level = token->IntegrityLevel();
  if (level == 0xFFFFFFFF) {
    return std::nullopt;
  }
  return level;
}

// The two checks are alternatives: a server that opens is judged by its level alone, and a low
// level is not made good by the pipe's owner.
bool VerifyServer(HANDLE pipe) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
    return false;
  }
  base::Process server =
      base::Process::Open(static_cast<base::ProcessId>(server_pid),
                          PROCESS_QUERY_LIMITED_INFORMATION);
  if (server.IsValid()) {
    return ServerIntegrityIsTrusted(
        IntegrityLevelOf(base::win::AccessToken::FromProcess(server.Handle())),
        IntegrityLevelOf(base::win::AccessToken::FromCurrentProcess()));
  }
  // Reading the owner needs READ_CONTROL on the pipe, which the client's GENERIC_READ includes.
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromHandle(
          pipe, base::win::SecuredObjectKind::kFileObject,
          OWNER_SECURITY_INFORMATION);
  return descriptor && ServerPipeOwnerIsTrusted(descriptor->owner());
}

}  // namespace

std::wstring NamedPlatformChannel::PipeNameFor(
    const std::wstring& server_name) {
  return kNamedServerPipePrefix + server_name;
}

NamedPlatformChannel NamedPlatformChannel::CreateServer(
    const NamedChannelOptions& options) {
  NamedPlatformChannel channel;
  channel.server_name_ = options.server_name.empty() ? MakeRandomPipeNamePart()
                                                     : options.server_name;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Both branches yield a temporary string, and the reference keeps it alive for the conversion
  // below.
  const std::wstring& sddl = options.security_descriptor.empty()
                                 ? std::wstring(kDefaultSecurityDescriptor)
                                 : options.security_descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    logging::CheckFailure::PCheck(FROM_HERE);
    base::ImmediateCrash();
  }
  // Tested as 64 bits, before the cast to DWORD below: 4294967297 would otherwise be cut down to 1
  // and accepted.
  if (options.max_instances < 1 || options.max_instances > 255) {
    base::ImmediateCrash();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // With the flag, creation fails if the name exists, so later instances of one name must clear
  // first_instance.
  if (options.first_instance) {
    open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  // `attributes` points at the descriptor, which may therefore be freed only after this call. The
  // wait given here is what a client's NMPWAIT_USE_DEFAULT_WAIT selects.
  base::win::ScopedHandle pipe(
      ::CreateNamedPipeW(PipeNameFor(channel.server_name_).c_str(), open_mode,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                             PIPE_REJECT_REMOTE_CLIENTS,
                         static_cast<DWORD>(options.max_instances), 4096, 4096,
                         kServerDefaultWaitMs, &attributes));
  ::LocalFree(descriptor);
  channel.server_endpoint_ =
      PlatformChannelServerEndpoint(PlatformHandle::FromOwnedHandle(pipe));
  return channel;
}

PlatformChannelEndpoint ConnectToNamedServer(
    const NamedChannelOptions& options) {
  const std::wstring name =
      NamedPlatformChannel::PipeNameFor(options.server_name);
  // Without SECURITY_SQOS_PRESENT the system ignores the level chosen here and lets the server
  // impersonate the client.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                      (options.allow_impersonation ? SECURITY_IMPERSONATION
                                                   : SECURITY_ANONYMOUS);
  // A freed instance wakes every client that waits for one, and only the
  // first to open it gets it: the others find the pipe busy and wait again,
  // all within the one default wait.
  const base::TimeTicks deadline =
      base::TimeTicks::Now() + base::Milliseconds(kServerDefaultWaitMs);
  DWORD wait_ms = NMPWAIT_USE_DEFAULT_WAIT;
  base::win::ScopedHandle pipe;
  for (;;) {
    // Fails at once when no pipe of this name exists. Success reserves nothing, so the open below
    // can still find the pipe busy.
    if (!::WaitNamedPipeW(name.c_str(), wait_ms)) {
      return PlatformChannelEndpoint();
    }
    // Data is written, nothing else: a pipe's generic write would also ask
    // for FILE_CREATE_PIPE_INSTANCE, which servers grant their callers no
    // more.
    pipe.Set(::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0,
                           nullptr, OPEN_EXISTING, flags, nullptr));
    if (pipe.IsValid()) {
      break;
    }
    if (::GetLastError() != ERROR_PIPE_BUSY) {
      return PlatformChannelEndpoint();
    }
    // Each retry gets what is left: busy after 1200 ms leaves a wait of 3800 ms, and 0.4 ms is
    // rounded up to 1.
    const base::TimeDelta remaining = deadline - base::TimeTicks::Now();
    if (!remaining.is_positive()) {
      return PlatformChannelEndpoint();
    }
    // Never 0, which would be the whole default wait again.
    wait_ms = static_cast<DWORD>(remaining.InMillisecondsRoundedUp());
  }
  if (options.verify_server && !VerifyServer(pipe.Get())) {
    return PlatformChannelEndpoint();  // `pipe` closes
  }
  return PlatformChannelEndpoint(PlatformHandle::FromOwnedHandle(pipe));
}

bool ServerIntegrityIsTrusted(std::optional<DWORD> server_level,
                              std::optional<DWORD> client_level) {
  // Equal levels pass. A missing level on either side fails, even when both are missing.
  return server_level && client_level && *server_level >= *client_level;
}

bool ServerPipeOwnerIsTrusted(
    const std::optional<base::win::SecurityId>& owner) {
  return owner &&
         (*owner ==
              base::win::SecurityId(base::win::KnownSid::kLocalSystemAccount) ||
          *owner ==
              base::win::SecurityId(base::win::KnownSid::kAdministratorsGroup));
}

}  // namespace mojo
