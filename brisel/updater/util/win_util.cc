/*
 * Answers questions about identity and privilege on Windows: whether UAC splits the user's token,
 * whether the process fits an install scope, which session and shell belong to the active user,
 * and whether a COM caller is an administrator. Raw readings come from tokens, processes and
 * sessions, while the decisions drawn from them sit in small functions under internal that take
 * plain values. The active user's token is reached in steps, from session id to shell process id
 * to token, and an empty result at one step ends the chain. Failed readings mostly become an empty
 * optional, but some callers replace them with a default that affects the answer.
 */
#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <rpc.h>
#include <rpcdcep.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/process/process_iterator.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "base/win/user_account_control.h"

namespace updater {
namespace {

// Frees what the session calls hand out.
struct WtsMemoryDeleter {
  void operator()(void* memory) const { ::WTSFreeMemory(memory); }
};
template <typename T>
using ScopedWtsMemory = std::unique_ptr<T, WtsMemoryDeleter>;

std::optional<bool> IsTokenElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation,
                             sizeof(elevation), &size)) {
    return std::nullopt;
  }
  return elevation.TokenIsElevated != 0;
}

// The default type means the token has no linked counterpart. The full and limited types are the
// two halves of an administrator's split token, so either one shows that UAC filtering is at work.
std::optional<TOKEN_ELEVATION_TYPE> GetElevationType(HANDLE token) {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevationType, &type, sizeof(type),
                             &size)) {
    return std::nullopt;
  }
  return type;
}

// Returns the level on the 0 to 5 scale of IntegrityLevelFromLabel, or nothing when the process or
// its token cannot be opened, for example because the process has already exited.
std::optional<int> GetProcessIntegrityLevel(DWORD pid) {
  base::win::ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process.IsValid()) {
    return std::nullopt;
  }
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY | TOKEN_QUERY_SOURCE,
                          &raw_token)) {
    return std::nullopt;
  }
  base::win::ScopedHandle token(raw_token);
  std::optional<std::vector<uint8_t>> label =
      base::win::GetTokenInfo(token.Get(), TokenIntegrityLevel);
  // The size check must come before the cast below. The SID pointer inside the label points into
  // this same buffer, so the buffer has to outlive the conversion.
  if (!label || label->size() < sizeof(TOKEN_MANDATORY_LABEL)) {
    return std::nullopt;
  }
  return internal::IntegrityLevelFromLabel(
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid);
}

}  // namespace

namespace internal {

// Maps a mandatory label SID to its level by dividing the RID by 0x1000: medium, 0x2000, gives 2
// and high, 0x3000, gives 3. A null or malformed SID, or one from another authority, gives
// nothing.
std::optional<int> IntegrityLevelFromLabel(PSID label) {
  if (!label || !::IsValidSid(label)) {
    return std::nullopt;
  }
  static constexpr SID_IDENTIFIER_AUTHORITY kMandatoryLabel =
      SECURITY_MANDATORY_LABEL_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority =
      ::GetSidIdentifierAuthority(label);
  // With exactly one subauthority required here, reading index 0 below stays in bounds.
  if (memcmp(authority, &kMandatoryLabel, sizeof(kMandatoryLabel)) != 0 ||
      *::GetSidSubAuthorityCount(label) != 1) {
    return std::nullopt;
  }
  const DWORD rid = *::GetSidSubAuthority(label, 0);
  // In-between values are rejected, not rounded down: 0x2100 leaves a remainder of 0x100 and
  // yields nothing.
  if (rid % 0x1000 != 0 || rid > 0x5000) {
    return std::nullopt;
  }
  return static_cast<int>(rid / 0x1000);
}

// Decides from readings already taken, so it touches no process itself. A split token settles the
// matter; otherwise one shell below high integrity is enough.
bool IsUACOnFromReadings(TOKEN_ELEVATION_TYPE elevation_type,
                         std::span<const std::optional<int>> shell_levels) {
  if (elevation_type != TokenElevationTypeDefault) {
    return true;
  }
  // A shell below high integrity means the interactive user runs filtered.
  constexpr int kHighIntegrity = 3;
  // Unreadable shells are skipped and count for neither side. Levels {empty, 3} give false, {3, 2}
  // give true, and an empty list gives false.
  for (const std::optional<int>& level : shell_levels) {
    if (level && *level < kHighIntegrity) {
      return true;
    }
  }
  return false;
}

// System scope needs an administrator, whatever UAC says. User scope rejects only an administrator
// running while UAC is on; with UAC off, an administrator may install for the user.
bool WrongUserForScope(UpdaterScope scope, bool is_admin, bool uac_on) {
  if (scope == UpdaterScope::kSystem) {
    return !is_admin;
  }
  return is_admin && uac_on;
}

}  // namespace internal

bool IsUACOn() {
  TOKEN_ELEVATION_TYPE elevation_type = TokenElevationTypeDefault;
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    base::win::ScopedHandle token(raw_token);
    // A token that cannot be opened or queried leaves the default type, which sends the decision
    // on to the shells instead of failing.
    elevation_type =
        GetElevationType(token.Get()).value_or(TokenElevationTypeDefault);
  }
  // Returning here avoids walking the process list when the token alone gives the answer.
  if (elevation_type != TokenElevationTypeDefault) {
    return true;
  }
  std::vector<std::optional<int>> shell_levels;
  base::ExecutableProcessIterator shells(kShellExecutableName, nullptr);
  while (const base::ProcessEntry* entry = shells.NextAccepted()) {
    shell_levels.push_back(GetProcessIntegrityLevel(entry->th32ProcessID));
  }
  return internal::IsUACOnFromReadings(elevation_type, shell_levels);
}

// Builds one line of diagnostic text. The IsUserNonElevatedAdmin field is left out when the
// process token cannot be opened, so a reader must not rely on a fixed number of fields.
std::string GetUACState() {
  const bool is_admin = ::IsUserAnAdmin();
  const bool uac_on = IsUACOn();
  // Each part is formatted separately into this buffer. The longest, the one with two UAC fields,
  // takes 36 characters, and a longer label would be cut off by snprintf rather than overflow.
  char part[64];
  std::snprintf(part, sizeof(part), "IsUserAdmin: %d, ", is_admin ? 1 : 0);
  std::string state = part;
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    base::win::ScopedHandle token(raw_token);
    const bool elevated = IsTokenElevated(token.Get()).value_or(false);
    const bool split =
        GetElevationType(token.Get()).value_or(TokenElevationTypeDefault) !=
        TokenElevationTypeDefault;
    // A split token that is not elevated is the limited half held by an administrator who has not
    // gone through elevation.
    std::snprintf(part, sizeof(part), "IsUserNonElevatedAdmin: %d, ",
                  split && !elevated ? 1 : 0);
    state += part;
  }
  std::snprintf(part, sizeof(part), "IsUACOn: %d, IsElevatedWithUACOn: %d, ",
                uac_on ? 1 : 0, is_admin && uac_on ? 1 : 0);
  state += part;
  std::snprintf(part, sizeof(part), "LUA: %d",
                base::win::IsUserAccountControlOn() ? 1 : 0);
  state += part;
  return state;
}

// Once the group check passes, a token that cannot be opened or queried counts as elevated, so
// only a definite reading of not elevated turns the answer to false.
bool IsElevatedAdministrator() {
  if (!::IsUserAnAdmin())
    return false;
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token))
    return true;
  base::win::ScopedHandle token(raw_token);
  return IsTokenElevated(token.Get()).value_or(true);
}

// What counts as administrator depends on the scope: user scope also asks for elevation, while
// system scope takes the group check alone.
bool WrongUserForScope(UpdaterScope scope) {
  const bool is_admin = scope == UpdaterScope::kUser
                            ? IsElevatedAdministrator()
                            : ::IsUserAnAdmin() != FALSE;
  // The shells are only looked at when the answer depends on them.
  const bool uac_on = scope == UpdaterScope::kUser && is_admin && IsUACOn();
  return internal::WrongUserForScope(scope, is_admin, uac_on);
}

// A missing id or a failed query reads as not active, so callers cannot tell an unknown session
// from a disconnected one.
bool IsSessionActive(std::optional<DWORD> session_id) {
  if (!session_id) {
    return false;
  }
  wchar_t* raw_state = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, *session_id,
                                     WTSConnectState, &raw_state, &bytes)) {
    return false;
  }
  ScopedWtsMemory<wchar_t> state(raw_state);
  // For this query the buffer holds an enum value, not text, despite its wchar_t type. The byte
  // count is therefore checked against the enum before the cast.
  if (!state || bytes < sizeof(WTS_CONNECTSTATE_CLASS)) {
    return false;
  }
  return *reinterpret_cast<const WTS_CONNECTSTATE_CLASS*>(state.get()) ==
         WTSActive;
}

// Prefers the console session and otherwise takes the first active one enumerated, which covers a
// user connected remotely while the console is idle.
std::optional<DWORD> GetActiveSessionId() {
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  // 0xFFFFFFFF is what Windows returns when no session is attached to the console, for instance
  // during a switch between sessions.
  if (console != 0xFFFFFFFF && IsSessionActive(console)) {
    return console;
  }
  WTS_SESSION_INFOW* raw_sessions = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &raw_sessions,
                               &count)) {
    return std::nullopt;
  }
  ScopedWtsMemory<WTS_SESSION_INFOW> sessions(raw_sessions);
  for (DWORD i = 0; sessions && i < count; ++i) {
    if (sessions.get()[i].State == WTSActive) {
      return sessions.get()[i].SessionId;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> GetExplorerPidForActiveSession() {
  const std::optional<DWORD> active = GetActiveSessionId();
  if (!active) {
    return std::nullopt;
  }
  return internal::FindShellInSession(*active);
}

std::optional<base::win::AccessToken> GetActiveSessionUserToken() {
  const std::optional<DWORD> pid = GetExplorerPidForActiveSession();
  if (!pid) {
    return std::nullopt;
  }
  return internal::OpenShellToken(*pid);
}

namespace internal {

// Returns the first shell found in the session; if several run there, enumeration order decides.
std::optional<DWORD> FindShellInSession(DWORD session) {
  base::ExecutableProcessIterator shells(kShellExecutableName, nullptr);
  while (const base::ProcessEntry* entry = shells.NextAccepted()) {
    DWORD shell_session = 0;
    if (::ProcessIdToSessionId(entry->th32ProcessID, &shell_session) &&
        shell_session == session) {
      return entry->th32ProcessID;
    }
  }
  return std::nullopt;
}

// The rights requested let the token be duplicated, impersonated or assigned to a new process. The
// process handle is needed only while the token is being opened.
std::optional<base::win::AccessToken> OpenShellToken(DWORD pid) {
  base::win::ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process.IsValid()) {
    return std::nullopt;
  }
  return base::win::AccessToken::FromProcess(
      process.Get(), /*impersonation=*/false,
      TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE);
}

}  // namespace internal

// Each output may be null when the caller does not need it. The SID is required for success, but
// the names are best effort: S_OK can come back with name and domain untouched.
HRESULT GetProcessUser(std::wstring* name,
                       std::wstring* domain,
                       std::wstring* sid) {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  if (!token) {
    const DWORD error = ::GetLastError();
    // An error code of zero would convert to S_OK and report success, hence E_FAIL in that case.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  const base::win::SecurityId user = token->User();
  const std::optional<std::wstring> sid_text = user.ToSddlString();
  if (!sid_text) {
    return E_FAIL;
  }
  if (sid) {
    *sid = *sid_text;
  }
  if (!name && !domain) {
    return S_OK;
  }
  // The first lookup passes no buffers and is expected to fail; it only fills in the required
  // sizes, terminating null included. Sizes still at zero mean the SID could not be resolved to an
  // account.
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use = SidTypeUnknown;
  ::LookupAccountSidW(nullptr, user.Get(), nullptr, &name_size, nullptr,
                      &domain_size, &use);
  if (name_size == 0 || domain_size == 0) {
    return S_OK;
  }
  std::vector<wchar_t> name_buffer(name_size);
  std::vector<wchar_t> domain_buffer(domain_size);
  if (::LookupAccountSidW(nullptr, user.Get(), name_buffer.data(), &name_size,
                          domain_buffer.data(), &domain_size, &use)) {
    if (name) {
      *name = name_buffer.data();
    }
    if (domain) {
      *domain = domain_buffer.data();
    }
  }
  return S_OK;
}

// Parses the descriptor, grants the mask to the effective token's user in the DACL, and writes it
// back as text. Any failing step gives nothing, never the unchanged input.
std::optional<std::wstring> AddUserAceToSddl(const std::wstring& sddl,
                                             ACCESS_MASK access_mask,
                                             DWORD inheritance) {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromEffective();
  if (!token) {
    VLOG(2) << "Failed to get effective token: "
            << logging::WindowsErrorToString(::GetLastError());
    return std::nullopt;
  }
  // Empty input is parsed as "D:", a DACL that is present but has no entries, so that the new
  // entry has a list to join.
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromSddl(sddl.empty() ? L"D:" : sddl);
  if (!descriptor) {
    return std::nullopt;
  }
  if (!descriptor->SetDaclEntry(*token, base::win::AceAccessMode::kGrant,
                                access_mask, inheritance)) {
    VLOG(2) << "Failed to add ACE: "
            << logging::WindowsErrorToString(::GetLastError());
    return std::nullopt;
  }
  // The DACL is always written because an entry was just added to it. Owner, group and SACL are
  // requested only if the descriptor carries them.
  SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
  if (descriptor->owner()) {
    parts |= OWNER_SECURITY_INFORMATION;
  }
  if (descriptor->group()) {
    parts |= GROUP_SECURITY_INFORMATION;
  }
  if (descriptor->sacl()) {
    parts |= SACL_SECURITY_INFORMATION;
  }
  return descriptor->ToSddl(parts);
}

// Looks only at the console session, unlike GetActiveSessionId, so a user connected remotely is
// not found. The caller owns the returned impersonation token.
std::optional<base::win::ScopedHandle> GetLoggedOnUserToken() {
  const DWORD console_session = ::WTSGetActiveConsoleSessionId();
  if (console_session == 0xFFFFFFFF) {
    return std::nullopt;
  }
  base::ExecutableProcessIterator shells(L"EXPLORER.EXE", nullptr);
  while (const base::ProcessEntry* entry = shells.NextAccepted()) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(entry->th32ProcessID, &session) ||
        session != console_session) {
      continue;
    }
    base::win::ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry->th32ProcessID));
    // The first shell in the console session decides: a failure from here on ends the search
    // instead of trying another shell.
    if (!process.IsValid()) {
      return std::nullopt;
    }
    HANDLE process_token = nullptr;
    if (!::OpenProcessToken(process.Get(), TOKEN_DUPLICATE | TOKEN_QUERY,
                            &process_token)) {
      return std::nullopt;
    }
    base::win::ScopedHandle primary(process_token);
    HANDLE impersonation = nullptr;
    if (!::DuplicateTokenEx(primary.Get(),
                            TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE |
                                TOKEN_ASSIGN_PRIMARY,
                            nullptr, SecurityImpersonation, TokenImpersonation,
                            &impersonation)) {
      return std::nullopt;
    }
    return base::win::ScopedHandle(impersonation);
  }
  return std::nullopt;
}

namespace {

// Wine gives a COM call no call context (CoGetCallContext answers
// RPC_E_CALL_COMPLETE inside one), and impersonating its RPC client yields
// the server's own token; the RPC call still names its client's process,
// which waits in the call, so that process's token decides. Outside any
// call nobody is an administrator. Under Wine a limited token still reads
// as a member of the Administrators group, so a member counts only when its
// token is elevated, as Windows answers for a limited token.
HResultOr<bool> IsRpcCallerAdmin() {
  unsigned long client_pid = 0;
  // A null binding asks about the call being served on this thread, so this must run on the thread
  // that received the call.
  if (::I_RpcBindingInqLocalClientPID(nullptr, &client_pid) != RPC_S_OK) {
    LOG(WARNING) << "IsCOMCallerAdmin: not inside a COM call, so the caller "
                    "is not treated as an administrator.";
    return false;
  }
  base::win::ScopedHandle client(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, client_pid));
  std::optional<base::win::AccessToken> token;
  if (client.IsValid()) {
    token = base::win::AccessToken::FromProcess(client.Get(),
                                                /*impersonation=*/true);
  }
  if (!token) {
    // The error is saved before logging, which could overwrite it. Unlike the case outside a call,
    // an unreadable token is reported as an error and not as false.
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "The token of the calling process " << client_pid
               << " cannot be read: " << logging::WindowsErrorToString(error);
    return HResultOr<bool>::Error(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
  }
  return token->IsMember(base::win::KnownSid::kAdministratorsGroup) &&
         token->IsElevated();
}

}  // namespace

// Impersonates the caller just long enough to open its token, then reverts before reporting
// anything. Failures to obtain the context, impersonate or read the token are returned as errors,
// distinct from false.
HResultOr<bool> IsCOMCallerAdmin() {
  IServerSecurity* security = nullptr;
  HRESULT hr = ::CoGetCallContext(IID_IServerSecurity,
                                  reinterpret_cast<void**>(&security));
  if (hr == RPC_E_CALL_COMPLETE) {
    return IsRpcCallerAdmin();
  }
  if (FAILED(hr)) {
    return HResultOr<bool>::Error(hr);
  }
  // The thread must not already be impersonating, since the later revert would drop that identity
  // too.
  CHECK(!security->IsImpersonating());
  hr = security->ImpersonateClient();
  if (FAILED(hr)) {
    security->Release();
    return HResultOr<bool>::Error(hr);
  }
  // Opening as self checks access against the process's identity instead of the impersonated
  // client's, which may lack the right to open the token.
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentThread(/*open_as_self=*/true,
                                                TOKEN_QUERY);
  // The last error is captured now because reverting and releasing below may change it.
  const DWORD error = token ? ERROR_SUCCESS : ::GetLastError();
  const bool is_admin =
      token && token->IsMember(base::win::KnownSid::kAdministratorsGroup);
  // If reverting failed, the thread would keep running as the client, so the process stops instead
  // of continuing.
  CHECK(SUCCEEDED(security->RevertToSelf()));
  security->Release();
  if (!token) {
    LOG(ERROR) << "AccessToken::FromCurrentThread failed: "
               << logging::WindowsErrorToString(error);
    return HResultOr<bool>::Error(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
  }
  return is_admin;
}

}  // namespace updater
