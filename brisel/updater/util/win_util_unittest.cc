#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include <optional>

#include "base/process/process_iterator.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/com_apartment_scope.h"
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

TEST(IsCOMCallerAdminTest, OutsideACallNobodyIsAnAdministrator) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  base::test::ScopedLogCapture capture;
  const HResultOr<bool> result = IsCOMCallerAdmin();
  ASSERT_TRUE(result.has_value()) << std::hex << result.error();
  // Whatever the rights of this process, there is no caller to vouch for.
  EXPECT_FALSE(result.value());
  bool logged = false;
  for (const auto& [severity, text] : capture.lines) {
    logged |= text.find("not inside a COM call") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(HResultOrTest, HoldsAValueOrAFailure) {
  const HResultOr<int> value = 7;
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value.value(), 7);
  const HResultOr<int> failure = HResultOr<int>::Error(E_ACCESSDENIED);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), E_ACCESSDENIED);
}

}  // namespace
}  // namespace updater
