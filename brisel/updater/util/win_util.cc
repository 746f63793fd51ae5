#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include "base/logging.h"
#include "base/process/process_iterator.h"
#include "base/win/access_token.h"
#include "base/win/sid.h"

namespace updater {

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

HResultOr<bool> IsCOMCallerAdmin() {
  IServerSecurity* security = nullptr;
  HRESULT hr = ::CoGetCallContext(IID_IServerSecurity,
                                  reinterpret_cast<void**>(&security));
  if (hr == RPC_E_CALL_COMPLETE) {
    LOG(WARNING) << "IsCOMCallerAdmin: not inside a COM call, so the caller "
                    "is not treated as an administrator.";
    return false;
  }
  if (FAILED(hr)) {
    return HResultOr<bool>::Error(hr);
  }
  CHECK(!security->IsImpersonating());
  hr = security->ImpersonateClient();
  if (FAILED(hr)) {
    security->Release();
    return HResultOr<bool>::Error(hr);
  }
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentThread(/*open_as_self=*/true,
                                                TOKEN_QUERY);
  const DWORD error = token ? ERROR_SUCCESS : ::GetLastError();
  const bool is_admin =
      token && token->IsMember(base::win::KnownSid::kAdministratorsGroup);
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
