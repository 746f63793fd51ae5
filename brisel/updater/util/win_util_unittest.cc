#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include <optional>

#include "base/process/process_iterator.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(LoggedOnUserTokenTest, IsAnImpersonationTokenOfTheConsoleShell) {
  std::optional<base::win::ScopedHandle> token = GetLoggedOnUserToken();
  if (!token) {
    // Nobody is logged on at the console, or no shell runs at all.
    base::ExecutableProcessIterator shells(L"EXPLORER.EXE", nullptr);
    while (const base::ProcessEntry* entry = shells.NextAccepted()) {
      DWORD session = 0;
      if (::ProcessIdToSessionId(entry->th32ProcessID, &session)) {
        EXPECT_NE(session, ::WTSGetActiveConsoleSessionId());
      }
    }
    return;
  }
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token->Get(), TokenType, &type,
                                    sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
  ASSERT_TRUE(::ImpersonateLoggedOnUser(token->Get()));
  EXPECT_TRUE(::RevertToSelf());
}

}  // namespace
}  // namespace updater
