// Which callers a named server lets reach its trust callback: those its own
// pipe descriptor grants, at medium integrity or above. The descriptor alone
// is not enough a gate: the server can only be sure of a caller it has
// identified by its token.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_CALLER_POLICY_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_CALLER_POLICY_H_

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/sid.h"
#include "components/named_mojo_ipc_server/peer_info.h"

namespace named_mojo_ipc_server {

// The lowest integrity level admitted: medium.
inline constexpr DWORD kMinimumCallerIntegrity = 0x2000;

class CallerPolicy {
 public:
  // From the allow entries of the SDDL text `descriptor` (empty: the named
  // channel's default). OWNER RIGHTS stands for `server_user`. Nothing when
  // the text does not convert.
  static std::optional<CallerPolicy> FromDescriptor(
      const std::wstring& descriptor,
      const base::win::SecurityId& server_user);

  CallerPolicy(CallerPolicy&&) = default;
  CallerPolicy& operator=(CallerPolicy&&) = default;

  // An identified caller at medium integrity or above whose user the
  // descriptor grants: by name, as LocalSystem, as an administrator where
  // the Administrators group is granted, or as any authenticated user where
  // those are granted.
  bool Admits(const PeerInfo& caller) const;

 private:
  CallerPolicy() = default;

  std::vector<base::win::SecurityId> users_;
  bool administrators_ = false;
  bool authenticated_users_ = false;
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_CALLER_POLICY_H_
