/*
 * Connects to a scope's update server in repeated tries on the thread pool. Both public entries
 * post ConnectMojoImpl, which activates the COM class, opens the named pipe and lets the owner and
 * process checks decide whether the endpoint is handed on. A try that settles nothing posts the
 * next one and moves the callback into it, so a single try holds the callback at a time and it
 * runs once. The state of the optional endpoint records how a try failed, and that decides between
 * giving up early and going on until the deadline.
 */
#include "brisel/updater/ipc/dialer.h"

#include <aclapi.h>
#include <objbase.h>

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"
#include "base/win/access_token.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/sid.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/ipc/local_server_activation.h"
#include "ferrow/common/feature_flags/feature_flag_definitions.h"
#include "ferrow/common/feature_flags/feature_flags.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace updater {
namespace {

// Multiplied by the number of the try that failed, so the pauses are 0, 200, 400, 600 ms and so
// on.
constexpr base::TimeDelta kRetryStep = base::Milliseconds(200);

const CLSID& ClassFor(UpdaterScope scope, bool is_internal) {
  const bool system = scope == UpdaterScope::kSystem;
  if (is_internal)
    return system ? CLSID_UpdaterInternalSystemClass
                  : CLSID_UpdaterInternalUserClass;
  return system ? CLSID_UpdaterSystemClass : CLSID_UpdaterUserClass;
}

const char* ScopeText(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

// Shared between the test setter and the tries, which read it on pool threads without a lock: set
// it before dialing and change it only after the answer has come.
std::optional<base::win::SecurityId>& SystemServerUserForTesting() {
  static std::optional<base::win::SecurityId> user;
  return user;
}

std::string GuidText(const GUID& guid) {
  // A GUID in braces takes 38 characters and a terminator. StringFromGUID2 counts the terminator,
  // returning 39, so n - 1 leaves it out of the result; 0 means failure and gives an empty string.
  wchar_t text[40] = {};
  const int n = ::StringFromGUID2(guid, text, std::size(text));
  return n > 0 ? std::string(text, text + n - 1) : std::string();
}

}  // namespace

bool IsPipeOwnerAccepted(HANDLE pipe, UpdaterScope scope) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      ::GetSecurityInfo(pipe, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &owner, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to get security descriptor for pipe: "
               << logging::WindowsErrorToString(error);
    return false;
  }
  // GetSecurityInfo points `owner` into the descriptor's memory, so the SID has to be read before
  // the descriptor is freed.
  std::optional<base::win::SecurityId> owner_sid =
      base::win::SecurityId::FromPointer(owner);
  ::LocalFree(descriptor);
  if (!owner_sid) {
    LOG(ERROR) << "Pipe owner is missing";
    return false;
  }
  // These two owners pass before the scope is looked at; in the system scope no other owner does.
  if (*owner_sid ==
          base::win::SecurityId(base::win::KnownSid::kLocalSystemAccount) ||
      *owner_sid ==
          base::win::SecurityId(base::win::KnownSid::kAdministratorsGroup)) {
    return true;
  }
  // A user's server runs as that user; only the system's needs an
  // administrative owner.
  if (scope == UpdaterScope::kSystem)
    return false;
  // Its pipes get this user's default owner when their descriptor names
  // none: on Windows the user or Administrators, under Wine the primary
  // group.
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  // The user and the default owner can differ in one token, for example when an elevated
  // administrator's new objects go to the Administrators group. A token that cannot be read
  // accepts nobody.
  return token && (token->User() == *owner_sid || token->Owner() == *owner_sid);
}

bool IsPipeServerRunningAs(HANDLE pipe, const base::win::SecurityId& user) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
    PLOG(ERROR) << "Failed to get the pipe's server process";
    return false;
  }
  base::Process server =
      base::Process::Open(static_cast<base::ProcessId>(server_pid),
                          PROCESS_QUERY_LIMITED_INFORMATION);
  // Stays empty both when the process cannot be opened and when its token cannot be read, so the
  // one branch below refuses both.
  std::optional<base::win::AccessToken> token;
  if (server.IsValid()) {
    token = base::win::AccessToken::FromProcess(server.Handle());
  }
  if (!token) {
    PLOG(ERROR) << "Failed to read the token of the pipe's server process "
                << server_pid;
    return false;
  }
  // Compares the token's user, not its groups: a process of some administrator does not pass for
  // LocalSystem.
  if (token->User() != user) {
    LOG(ERROR) << "The pipe's server process " << server_pid
               << " does not run as the scope's server account";
    return false;
  }
  return true;
}

void SetSystemServerUserForTesting(std::optional<base::win::SecurityId> user) {
  SystemServerUserForTesting() = std::move(user);
}

void ConnectMojo(UpdaterScope scope,
                 bool is_internal,
                 base::Time deadline,
                 ConnectMojoCallback callback) {
  // The pipe's name is settled once here and passed from try to try, together with the number of
  // the first try, 0.
  const std::wstring name = is_internal
                                ? GetUpdateServiceInternalServerName(scope)
                                : GetUpdateServiceServerName(scope);
  base::PostTaskOnPool(FROM_HERE, base::TaskAttributes().MayBlock(),
                       base::BindOnce(&ConnectMojoImpl, scope, is_internal, 0,
                                      deadline, std::move(callback), name));
}

// Only the pipe's name comes from the caller. The scope still picks the class to activate and the
// checks on the pipe.
void ConnectMojoWithServerName(UpdaterScope scope,
                               base::Time deadline,
                               ConnectMojoCallback callback,
                               const std::wstring& server_name) {
  base::PostTaskOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock(),
      base::BindOnce(&ConnectMojoImpl, scope, false, 0, deadline,
                     std::move(callback), server_name));
}

void ConnectMojoImpl(UpdaterScope scope,
                     bool is_internal,
                     int tries,
                     base::Time deadline,
                     ConnectMojoCallback callback,
                     const std::wstring& server_name) {
  // Checked only at the start of a try, before anything is activated: a deadline already past
  // starts no server, while a try that began in time may still succeed a little after it.
  if (base::Time::Now() > deadline) {
    VLOG(1) << "Failed to connect to remote mojo service, is_internal_service: "
            << is_internal << ", scope: " << ScopeText(scope)
            << ", connection timed out.";
    std::move(callback).Run(std::nullopt, nullptr);
    return;
  }

  // Empty after a failed activation or a refused pipe; set but invalid when the pipe could not be
  // opened. The retry decision at the end depends on this difference.
  std::optional<mojo::PlatformChannelEndpoint> endpoint;
  Microsoft::WRL::ComPtr<IUnknown> server;
  {
    // Entered for the activation alone and left at the end of this block, before the pipe is
    // opened.
    base::win::ComApartmentScope apartment(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    const CLSID& clsid = ClassFor(scope, is_internal);
    const HRESULT hr = CreateLocalServerInstance(clsid, scope, &server);
    if (FAILED(hr)) {
      VLOG(2) << "::CoCreateInstance failed: " << GuidText(clsid) << ": "
              << std::hex << static_cast<uint32_t>(hr);
      server.Reset();
    }
    // The maker's and the update service's links activate the same class at
    // once; wherever the object is dropped later (a try that failed, a
    // client that goes), it is dropped through the activations' gate.
    server = KeepActivatedObject(std::move(server));
  }
  if (server) {
    mojo::NamedChannelOptions options;
    options.server_name = server_name;
    // Nothing in the system acts as a pipe client, so the server gets no
    // right to.
    options.allow_impersonation = false;
    options.verify_server =
        ferrow::IsFeatureFlagEnabled(ferrow::kKv16427Ff2939Enabled);
    endpoint = mojo::ConnectToNamedServer(options);
    if (endpoint->is_valid()) {
      const HANDLE pipe = endpoint->platform_handle().GetHandle();
      bool accepted = IsPipeOwnerAccepted(pipe, scope);
      // The owner alone does not settle the system scope, since it does not tell which process
      // serves this instance. The user scope stops at the owner check.
      if (accepted && scope == UpdaterScope::kSystem) {
        const base::win::SecurityId server_user =
            SystemServerUserForTesting()
                ? SystemServerUserForTesting()->Clone()
                : base::win::SecurityId(
                      base::win::KnownSid::kLocalSystemAccount);
        accepted = IsPipeServerRunningAs(pipe, server_user);
      }
      // Emptying the optional, rather than keeping the connected endpoint, closes the pipe and
      // makes a refusal count like a failed activation below.
      if (!accepted) {
        endpoint.reset();
      }
    }
  }

  if (endpoint && endpoint->is_valid()) {
    std::move(callback).Run(std::move(endpoint), std::move(server));
    return;
  }
  // A failed activation or a refusal gets one more try: try 0 passes by here, try 1 gives up. An
  // endpoint that is set but invalid, as when the server has not made its pipe yet, is tried again
  // until the deadline.
  if (!endpoint && tries >= 1) {
    VLOG(1) << "Failed to connect to remote mojo service, is_internal_service: "
            << is_internal << ", scope: " << ScopeText(scope);
    std::move(callback).Run(std::nullopt, nullptr);
    return;
  }
  // The activated object is not held through the pause; the next try activates the class anew.
  server.Reset();
  base::PostDelayedTaskOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock(),
      base::BindOnce(&ConnectMojoImpl, scope, is_internal, tries + 1, deadline,
                     std::move(callback), server_name),
      kRetryStep * tries);
}

}  // namespace updater
