// AccessToken: an owned Windows access token of a process or a thread, and
// the questions the system asks of one: whose it is, its default DACL, its
// integrity level, elevation and group membership.
#ifndef BASE_WIN_ACCESS_TOKEN_H_
#define BASE_WIN_ACCESS_TOKEN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/sid.h"

namespace base::win {

class AccessToken {
 public:
  AccessToken(AccessToken&& other) noexcept = default;
  AccessToken& operator=(AccessToken&& other) noexcept = default;
  AccessToken(const AccessToken&) = delete;
  AccessToken& operator=(const AccessToken&) = delete;
  ~AccessToken();

  // Every opener adds TOKEN_QUERY to `desired_access` and gives nothing on
  // failure, with the reason as the last error.

  // A duplicate of `token`.
  static std::optional<AccessToken> FromToken(HANDLE token,
                                              ACCESS_MASK desired_access = 0);
  // With `impersonation`, an identification-level impersonation copy of the
  // process's primary token.
  static std::optional<AccessToken> FromProcess(HANDLE process,
                                                bool impersonation = false,
                                                ACCESS_MASK desired_access = 0);
  static std::optional<AccessToken> FromCurrentProcess(
      bool impersonation = false,
      ACCESS_MASK desired_access = 0);
  // Nothing (ERROR_NO_TOKEN) when the thread is not impersonating.
  static std::optional<AccessToken> FromThread(HANDLE thread,
                                               bool open_as_self = true,
                                               ACCESS_MASK desired_access = 0);
  static std::optional<AccessToken> FromCurrentThread(
      bool open_as_self = true,
      ACCESS_MASK desired_access = 0);
  // The thread's token when it impersonates, else the process's token.
  static std::optional<AccessToken> FromEffective(
      ACCESS_MASK desired_access = 0);

  // The token answers these for any token opened with query access; a failed
  // query is a programming error.
  SecurityId User() const;
  SecurityId Owner() const;
  SecurityId PrimaryGroup() const;

  // Nothing when it cannot be read; a null ACL when the token has no default
  // DACL.
  std::optional<OwnedAcl> DefaultDacl() const;
  // The relative identifier of the token's mandatory label (0x2000 medium,
  // 0x3000 high); 0xFFFFFFFF when it cannot be read.
  DWORD IntegrityLevel() const;
  bool IsElevated() const;
  // One half of a filtered/elevated pair.
  bool IsSplit() const;
  // Needs an impersonation token (CheckTokenMembership).
  bool IsMember(KnownSid known_sid) const;

  HANDLE get() const { return token_.Get(); }

 private:
  explicit AccessToken(HANDLE token);

  ScopedHandle token_;
};

// The raw answer of GetTokenInformation for `info_class`; nothing when the
// query fails or reports no size.
std::optional<std::vector<uint8_t>> GetTokenInfo(
    HANDLE token,
    TOKEN_INFORMATION_CLASS info_class);

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_TOKEN_H_
