#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include "base/process/process_iterator.h"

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

}  // namespace updater
