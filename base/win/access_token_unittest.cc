/*
 * Runs the token openers and queries against the live tokens of the test process, so expectations
 * are relations that hold for whichever user runs them: two routes give the same user, or two
 * queries agree. Tests that change state do so on a thread of their own or on a duplicated token,
 * which leaves the process token as it was. Where a query through AccessToken would stop the
 * program on failure, the raw GetTokenInfo is tested instead.
 */
#include "base/win/access_token.h"

#include <windows.h>

#include <optional>
#include <thread>

#include "base/test/wine.h"
#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Gives nullopt on failure, which equals no token type; returning `type` would pass for
// TokenPrimary, its starting value.
std::optional<TOKEN_TYPE> TypeOf(const AccessToken& token) {
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenType, &type, sizeof(type),
                             &size)) {
    return std::nullopt;
  }
  return type;
}

TEST(AccessTokenTest, ProcessTokenIsAPrimaryTokenOfTheProcessUser) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(TypeOf(*token), TokenPrimary);
  std::optional<std::wstring> user = token->User().ToSddlString();
  ASSERT_TRUE(user.has_value());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // S-1-5 is the NT authority, under which Windows accounts fall.
  EXPECT_EQ(user->rfind(L"S-1-5-", 0), 0u) << *user;
}

TEST(AccessTokenTest, ImpersonationCopyIsAtIdentificationLevel) {
  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(/*impersonation=*/true);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(TypeOf(*token), TokenImpersonation);
  // Starts at a level other than the expected one, so an unwritten value cannot pass.
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token->get(), TokenImpersonationLevel,
                                    &level, sizeof(level), &size));
  EXPECT_EQ(level, SecurityIdentification);
  EXPECT_TRUE(token->User() == AccessToken::FromCurrentProcess()->User());
}

TEST(AccessTokenTest, FromTokenMakesAnIndependentHandle) {
  std::optional<AccessToken> original = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(original.has_value());
  std::optional<AccessToken> copy = AccessToken::FromToken(original->get());
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->get(), original->get());
  // Closes the first handle; the copy must still answer through its own, as both name one token
  // object.
  original.reset();
  EXPECT_TRUE(copy->User() == AccessToken::FromCurrentProcess()->User());
}

TEST(AccessTokenTest, FromTokenOfNoTokenGivesNothing) {
  EXPECT_FALSE(AccessToken::FromToken(nullptr).has_value());
}

TEST(AccessTokenTest, ThreadWithoutImpersonationHasNoToken) {
  ::SetLastError(0);
  EXPECT_FALSE(AccessToken::FromCurrentThread().has_value());
  // The last error was cleared beforehand, so this code comes from the failed open. FromEffective
  // relies on exactly this code to fall back to the process token.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(AccessTokenTest, EffectiveTokenWithoutImpersonationIsTheProcessToken) {
  std::optional<AccessToken> effective = AccessToken::FromEffective();
  ASSERT_TRUE(effective.has_value());
  EXPECT_EQ(TypeOf(*effective), TokenPrimary);
  EXPECT_TRUE(effective->User() == AccessToken::FromCurrentProcess()->User());
}

TEST(AccessTokenTest, EffectiveTokenOfAnImpersonatingThreadIsItsToken) {
  // On its own thread, so the test thread never impersonates.
  std::thread([] {
    // Gives this thread an impersonation copy of the process's own token, so the user stays the
    // same and only the token type tells the two apart.
    ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
    std::optional<AccessToken> thread_token = AccessToken::FromCurrentThread();
    std::optional<AccessToken> effective = AccessToken::FromEffective();
    std::optional<AccessToken> by_handle =
        AccessToken::FromThread(::GetCurrentThread(), /*open_as_self=*/false);
    ::RevertToSelf();
    // The checks wait until the thread has reverted, because a failed ASSERT returns from the
    // lambda at once and would skip the revert.
    ASSERT_TRUE(thread_token.has_value());
    ASSERT_TRUE(effective.has_value());
    ASSERT_TRUE(by_handle.has_value());
    EXPECT_EQ(TypeOf(*thread_token), TokenImpersonation);
    EXPECT_EQ(TypeOf(*effective), TokenImpersonation);
  }).join();
}

TEST(AccessTokenTest, OwnerIsTheUserOrTheAdministrators) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token.has_value());
  const SecurityId owner = token->Owner();
  EXPECT_TRUE(::IsValidSid(token->PrimaryGroup().Get()));
  SKIP_UNDER_WINE("the owner of a token is the user's primary group");
  // For an administrator's elevated token Windows may make the Administrators group the default
  // owner in place of the user.
  EXPECT_TRUE(owner == token->User() ||
              owner == SecurityId(KnownSid::kAdministratorsGroup))
      << owner.ToSddlString().value_or(L"?") << " user "
      << token->User().ToSddlString().value_or(L"?");
}

TEST(AccessTokenTest, DefaultDaclIsACopyOfAValidAcl) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token.has_value());
  std::optional<OwnedAcl> dacl = token->DefaultDacl();
  ASSERT_TRUE(dacl.has_value());
  // Must hold before the ACL is dereferenced below: a token without a default DACL gives a value
  // that is present but null.
  ASSERT_FALSE(dacl->is_null());
  EXPECT_TRUE(::IsValidAcl(dacl->Get()));
  EXPECT_GT(dacl->Get()->AceCount, 0);
}

TEST(AccessTokenTest, IntegrityLevelFollowsTheMandatoryLabel) {
  // DuplicateTokenEx needs TOKEN_DUPLICATE on its source, which the openers do not add by
  // themselves.
  std::optional<AccessToken> process_token =
      AccessToken::FromCurrentProcess(false, TOKEN_DUPLICATE);
  ASSERT_TRUE(process_token.has_value());
  HANDLE duplicate = nullptr;
  // A separate token object, so lowering its label below does not touch the process's own token.
  ASSERT_TRUE(::DuplicateTokenEx(process_token->get(), TOKEN_ALL_ACCESS,
                                 nullptr, SecurityImpersonation, TokenPrimary,
                                 &duplicate));
  std::optional<AccessToken> token = AccessToken::FromToken(duplicate);
  ::CloseHandle(duplicate);
  ASSERT_TRUE(token.has_value());
  const DWORD level = token->IntegrityLevel();
  EXPECT_NE(level, 0xFFFFFFFFu);
  // 0x1000 is the low level, the same value the lowered label must read back as at the end.
  EXPECT_GE(level, 0x1000u);

  // Lowering a token's label is always allowed.
  SecurityId low(KnownSid::kLowIntegrity);
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = low.Get();
  HANDLE writable = nullptr;
  // `token` was opened with query access only, too little to set a label. This second handle to
  // the same object asks for full access.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), token->get(),
                                ::GetCurrentProcess(), &writable,
                                TOKEN_ALL_ACCESS, FALSE, 0));
  ScopedHandle writable_token(writable);
  // The length counts the structure and the SID it points to.
  ASSERT_TRUE(::SetTokenInformation(writable_token.Get(), TokenIntegrityLevel,
                                    &label,
                                    sizeof(label) + ::GetLengthSid(low.Get())));
  SKIP_UNDER_WINE("a token's integrity label cannot be changed");
  // Written through one handle and read through the other: the label belongs to the token object,
  // not to the handle.
  EXPECT_EQ(token->IntegrityLevel(), 0x1000u);
}

TEST(AccessTokenTest, QueriesOfATokenWithoutQueryAccessFailSoftly) {
  HANDLE token = nullptr;
  ASSERT_TRUE(
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  ScopedHandle no_query(token);
  // The handle is valid but lacks TOKEN_QUERY. User() would end the process here through its
  // CHECK, while GetTokenInfo just gives nothing.
  EXPECT_FALSE(GetTokenInfo(no_query.Get(), TokenUser).has_value());
  EXPECT_FALSE(GetTokenInfo(nullptr, TokenUser).has_value());
}

TEST(AccessTokenTest, MembershipNeedsAnImpersonationToken) {
  std::optional<AccessToken> impersonation =
      AccessToken::FromCurrentProcess(/*impersonation=*/true);
  ASSERT_TRUE(impersonation.has_value());
  EXPECT_TRUE(impersonation->IsMember(KnownSid::kEveryone));
  EXPECT_TRUE(impersonation->IsMember(KnownSid::kAuthenticatedUsers));
  // No token holds the null SID, so this shows that a successful call can also answer no.
  EXPECT_FALSE(impersonation->IsMember(KnownSid::kNullSid));

  // CheckTokenMembership refuses a primary token.
  std::optional<AccessToken> primary = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(primary.has_value());
  // The process does belong to Everyone; false here comes from the failed call, not from the
  // membership.
  EXPECT_FALSE(primary->IsMember(KnownSid::kEveryone));
}

TEST(AccessTokenTest, ElevationMatchesEnabledAdministratorsMembership) {
  // An elevated token holds the Administrators group enabled; a filtered or
  // standard user's token does not.
  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(/*impersonation=*/true);
  ASSERT_TRUE(token.has_value());
  // Two independent answers must agree: the elevation flag and the enabled group. The
  // impersonation copy is there for IsMember, which gives false for a primary token.
  EXPECT_EQ(token->IsElevated(),
            token->IsMember(KnownSid::kAdministratorsGroup));
}

}  // namespace
}  // namespace base::win
