/*
 * Opens process and thread tokens and answers questions about them through GetTokenInformation.
 * The static openers obtain a raw handle and pass it to the private constructor, so a token object
 * is made only after its handle was opened. Variable-length answers go through GetTokenInfo, whose
 * buffer holds both the structure and the SID or ACL it points to; the fixed-size elevation
 * queries read straight into a local. The three SID queries stop the program when the call fails,
 * while the others show a failed call in their return value.
 */
#include "base/win/access_token.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {

namespace {

// Reads a token query that returns one SID pointer at its start (TokenUser,
// TokenOwner, TokenPrimaryGroup); a token opened with query access always
// answers it.
SecurityId GetSidQuery(HANDLE token,
                       TOKEN_INFORMATION_CLASS info_class,
                       size_t minimum_size) {
  std::optional<std::vector<uint8_t>> info = GetTokenInfo(token, info_class);
  CHECK(info.has_value()) << "token query " << info_class << " failed";
  // The caller passes the size of the query's structure, so the pointer read below stays inside
  // the buffer.
  CHECK_GE(info->size(), minimum_size);
  // The SID lies in the same buffer as the pointer, so `info` must live until the SecurityId has
  // been made.
  PSID sid = *reinterpret_cast<PSID*>(info->data());
  std::optional<SecurityId> result = SecurityId::FromPointer(sid);
  CHECK(result.has_value());
  return std::move(*result);
}

}  // namespace

// Asks twice: the first call, with no buffer, fails by design and only reports the size needed;
// the second fills a buffer of that size.
std::optional<std::vector<uint8_t>> GetTokenInfo(
    HANDLE token,
    TOKEN_INFORMATION_CLASS info_class) {
  DWORD size = 0;
  ::GetTokenInformation(token, info_class, nullptr, 0, &size);
  if (size == 0)
    return std::nullopt;
  std::vector<uint8_t> buffer(size, 0);
  if (!::GetTokenInformation(token, info_class, buffer.data(), size, &size))
    return std::nullopt;
  // Pointers inside the answer aim into this heap block. Moving the vector keeps them valid; a
  // copy's pointers would still aim at the old block.
  return buffer;
}

AccessToken::AccessToken(HANDLE token) : token_(token) {}

AccessToken::~AccessToken() = default;

// static
std::optional<AccessToken> AccessToken::FromToken(HANDLE token,
                                                  ACCESS_MASK desired_access) {
  // The new handle names the same token object but is closed separately, so the caller keeps its
  // own. With options 0 it gets the access asked for here, not that of `token`.
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), token, ::GetCurrentProcess(),
                         &duplicate, desired_access | TOKEN_QUERY, FALSE, 0)) {
    return std::nullopt;
  }
  return AccessToken(duplicate);
}

// static
std::optional<AccessToken> AccessToken::FromProcess(
    HANDLE process,
    bool impersonation,
    ACCESS_MASK desired_access) {
  if (!impersonation) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, desired_access | TOKEN_QUERY, &token))
      return std::nullopt;
    return AccessToken(token);
  }
  HANDLE primary = nullptr;
  if (!::OpenProcessToken(process, TOKEN_DUPLICATE, &primary))
    return std::nullopt;
  // Only the source of the copy, so it is closed on both the failure and the success path.
  ScopedHandle primary_token(primary);
  HANDLE impersonation_token = nullptr;
  // Identification level lets the copy be queried and used in access checks, but not to act as the
  // user.
  if (!::DuplicateTokenEx(primary_token.Get(), desired_access | TOKEN_QUERY,
                          nullptr, SecurityIdentification, TokenImpersonation,
                          &impersonation_token)) {
    return std::nullopt;
  }
  return AccessToken(impersonation_token);
}

// static
std::optional<AccessToken> AccessToken::FromCurrentProcess(
    bool impersonation,
    ACCESS_MASK desired_access) {
  return FromProcess(::GetCurrentProcess(), impersonation, desired_access);
}

// static
std::optional<AccessToken> AccessToken::FromThread(HANDLE thread,
                                                   bool open_as_self,
                                                   ACCESS_MASK desired_access) {
  HANDLE token = nullptr;
  // With open_as_self the right to open the token is checked against the process's identity
  // instead of the one the thread impersonates.
  if (!::OpenThreadToken(thread, desired_access | TOKEN_QUERY, open_as_self,
                         &token)) {
    return std::nullopt;
  }
  return AccessToken(token);
}

// static
std::optional<AccessToken> AccessToken::FromCurrentThread(
    bool open_as_self,
    ACCESS_MASK desired_access) {
  return FromThread(::GetCurrentThread(), open_as_self, desired_access);
}

// static
std::optional<AccessToken> AccessToken::FromEffective(
    ACCESS_MASK desired_access) {
  std::optional<AccessToken> token = FromCurrentThread(true, desired_access);
  // Only ERROR_NO_TOKEN means the thread is not impersonating. Any other failure is returned as
  // nothing, so the process token is not mistaken for the thread's identity.
  if (token || ::GetLastError() != ERROR_NO_TOKEN)
    return token;
  return FromCurrentProcess(false, desired_access);
}

SecurityId AccessToken::User() const {
  return GetSidQuery(get(), TokenUser, sizeof(TOKEN_USER));
}

SecurityId AccessToken::Owner() const {
  return GetSidQuery(get(), TokenOwner, sizeof(TOKEN_OWNER));
}

SecurityId AccessToken::PrimaryGroup() const {
  return GetSidQuery(get(), TokenPrimaryGroup, sizeof(TOKEN_PRIMARY_GROUP));
}

std::optional<OwnedAcl> AccessToken::DefaultDacl() const {
  std::optional<std::vector<uint8_t>> info =
      GetTokenInfo(get(), TokenDefaultDacl);
  if (!info)
    return std::nullopt;
  CHECK_GE(info->size(), sizeof(TOKEN_DEFAULT_DACL));
  const auto* dacl = reinterpret_cast<const TOKEN_DEFAULT_DACL*>(info->data());
  // `DefaultDacl` points into `info`, which must outlive this call.
  return OwnedAcl::FromAcl(dacl->DefaultDacl);
}

DWORD AccessToken::IntegrityLevel() const {
  std::optional<std::vector<uint8_t>> info =
      GetTokenInfo(get(), TokenIntegrityLevel);
  if (!info || info->size() < sizeof(TOKEN_MANDATORY_LABEL))
    return 0xFFFFFFFF;
  PSID sid =
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(info->data())->Label.Sid;
  if (!sid || !::IsValidSid(sid))
    return 0xFFFFFFFF;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0)
    return 0xFFFFFFFF;
  // The level is the last sub-authority: S-1-16-8192 has one, so index 0 gives 0x2000. The check
  // for a zero count keeps the index from going below 0.
  return *::GetSidSubAuthority(sid, count - 1);
}

bool AccessToken::IsElevated() const {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!::GetTokenInformation(get(), TokenElevation, &elevation,
                             sizeof(elevation), &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

bool AccessToken::IsSplit() const {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(get(), TokenElevationType, &type, sizeof(type),
                             &size)) {
    return false;
  }
  // Full and limited are the two halves of a pair; default means the token has no linked partner.
  return type != TokenElevationTypeDefault;
}

bool AccessToken::IsMember(KnownSid known_sid) const {
  const SecurityId sid(known_sid);
  BOOL is_member = FALSE;
  // A failed call and a missing or disabled group both give false.
  return ::CheckTokenMembership(get(), sid.Get(), &is_member) && is_member;
}

}  // namespace base::win
