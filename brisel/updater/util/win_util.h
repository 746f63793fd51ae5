// Windows queries of the updater about who it runs as and who is at the
// console: administrators and UAC, sessions and the desktop shell, the
// process's user, and DACL entries for that user.
#ifndef BRISEL_UPDATER_UTIL_WIN_UTIL_H_
#define BRISEL_UPDATER_UTIL_WIN_UTIL_H_

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The executable name of the desktop shell.
inline constexpr wchar_t kShellExecutableName[] = L"EXPLORER.EXE";

// Whether UAC splits tokens here: this process's token is one half of a
// pair, or a desktop shell runs below high integrity.
bool IsUACOn();

// "IsUserAdmin: 1, IsUserNonElevatedAdmin: 0, IsUACOn: 1,
// IsElevatedWithUACOn: 1, LUA: 1" for the start-up log.
std::string GetUACState();

// Whether this process has an administrator's rights: an administrator's
// elevated token (Windows' IsUserAnAdmin answers so for a limited token too;
// Wine counts an administrator whatever the token).
bool IsElevatedAdministrator();

// An administrator must not serve one user while UAC is on (the user's own
// processes could not reach it), and a non-administrator cannot serve the
// machine.
bool WrongUserForScope(UpdaterScope scope);

// False for no session.
bool IsSessionActive(std::optional<DWORD> session_id);
// The console session when it is active, else the first active session.
std::optional<DWORD> GetActiveSessionId();
std::optional<DWORD> GetExplorerPidForActiveSession();
// The primary token of the active session's shell, with assign-primary,
// duplicate and impersonate access.
std::optional<base::win::AccessToken> GetActiveSessionUserToken();

// The user of this process: any of the outputs may be null. The SID text
// decides the result; a failed name lookup leaves `name` and `domain` as
// they were.
HRESULT GetProcessUser(std::wstring* name,
                       std::wstring* domain,
                       std::wstring* sid);

// `sddl` ("D:" when empty) with an allow entry for the effective token's
// user added to its DACL; none on failure.
std::optional<std::wstring> AddUserAceToSddl(const std::wstring& sddl,
                                             ACCESS_MASK access_mask,
                                             DWORD inheritance);

// An impersonation token of the user whose desktop shell ("EXPLORER.EXE")
// runs in the active console session, with query, duplicate, impersonate
// and assign-primary access; none when there is no such process or a step
// fails.
std::optional<base::win::ScopedHandle> GetLoggedOnUserToken();

// Either a value or a failed HRESULT.
template <typename T>
class HResultOr {
 public:
  HResultOr(T value) : value_(std::move(value)) {}  // NOLINT: like a value.
  static HResultOr Error(HRESULT error) {
    CHECK(FAILED(error));
    return HResultOr(error, 0);
  }

  bool has_value() const { return value_.has_value(); }
  const T& value() const {
    CHECK(has_value());
    return *value_;
  }
  HRESULT error() const {
    CHECK(!has_value());
    return error_;
  }

 private:
  HResultOr(HRESULT error, int) : error_(error) {}

  std::optional<T> value_;
  HRESULT error_ = S_OK;
};

// Whether the client of the COM call this thread is serving belongs to the
// administrators group. Outside a COM call there is no caller to vouch for:
// the answer is false (never the server's own rights, which a machine-wide
// server would otherwise lend to every caller).
HResultOr<bool> IsCOMCallerAdmin();

namespace internal {

// The integrity level (0 untrusted to 5 protected process) that a mandatory
// label SID stands for: authority S-1-16, one sub-authority, a multiple of
// 0x1000 up to 0x5000. None for anything else.
std::optional<int> IntegrityLevelFromLabel(PSID label);

// IsUACOn from what it reads: this process's elevation type and the
// integrity levels of the shells (none where one could not be read).
bool IsUACOnFromReadings(TOKEN_ELEVATION_TYPE elevation_type,
                         std::span<const std::optional<int>> shell_levels);

bool WrongUserForScope(UpdaterScope scope, bool is_admin, bool uac_on);

// The first desktop shell running in `session`.
std::optional<DWORD> FindShellInSession(DWORD session);
// The shell's primary token, as GetActiveSessionUserToken hands it out.
std::optional<base::win::AccessToken> OpenShellToken(DWORD pid);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_WIN_UTIL_H_
