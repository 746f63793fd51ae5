/*
 * Reduces a pipe's security descriptor to a list of users and two group flags, then judges callers
 * by them. FromDescriptor reads the text once, and Admits afterwards works from the stored result
 * alone. A caller has to be identified and reach the minimum integrity before any grant is looked
 * at.
 */
#include "components/named_mojo_ipc_server/caller_policy.h"

#include <windows.h>

#include <sddl.h>

#include <utility>

#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace named_mojo_ipc_server {

namespace {

using base::win::KnownSid;
using base::win::SecurityId;

bool IsOneOf(const SecurityId& sid, std::initializer_list<KnownSid> known) {
  for (KnownSid k : known) {
    if (sid == SecurityId(k)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<CallerPolicy> CallerPolicy::FromDescriptor(
    const std::wstring& descriptor,
    const SecurityId& server_user) {
  const std::wstring sddl = descriptor.empty()
                                ? std::wstring(mojo::kDefaultSecurityDescriptor)
                                : descriptor;
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &converted, nullptr)) {
    return std::nullopt;
  }
  CallerPolicy policy;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // Points into `converted`, as do the entries read from it, so that block is freed only after the
  // loop.
  PACL dacl = nullptr;
  // A missing or null DACL leaves the policy without grants, so it admits nobody, although Windows
  // itself takes a null DACL as access for everyone.
  if (::GetSecurityDescriptorDacl(converted, &present, &dacl, &defaulted) &&
      present && dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      // Deny and other entry types are passed over. The access mask plays no part: an allow entry
      // counts whatever rights it gives.
      if (!::GetAce(dacl, i, &ace) ||
          static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        continue;
      }
      std::optional<SecurityId> sid = SecurityId::FromPointer(
          &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
      if (!sid) {
        continue;
      }
      if (*sid == SecurityId(KnownSid::kOwnerRights)) {
        policy.users_.push_back(server_user.Clone());
      } else if (*sid == SecurityId(KnownSid::kAdministratorsGroup)) {
        // A group's SID is never a caller's user SID, so it becomes a flag that Admits pairs with
        // is_administrator.
        policy.administrators_ = true;
      } else if (*sid == SecurityId(KnownSid::kAuthenticatedUsers)) {
        policy.authenticated_users_ = true;
      } else {
        policy.users_.push_back(std::move(*sid));
      }
    }
  }
  ::LocalFree(converted);
  return policy;
}

bool CallerPolicy::Admits(const PeerInfo& caller) const {
  // Comes first because the checks below dereference `caller.user`. Low integrity, 0x1000, fails
  // here even for a user the descriptor names.
  if (!caller.user || caller.integrity_level < kMinimumCallerIntegrity) {
    return false;
  }
  if (administrators_ && caller.is_administrator) {
    return true;
  }
  // Anonymous and guest logons are no authenticated users.
  if (authenticated_users_ &&
      !IsOneOf(*caller.user, {KnownSid::kAnonymousLogon, KnownSid::kNullSid,
                              KnownSid::kEveryone})) {
    return true;
  }
  // Also reached by the logons excluded above, which can still be admitted if the descriptor names
  // their SID itself.
  for (const SecurityId& user : users_) {
    if (*caller.user == user) {
      return true;
    }
  }
  return false;
}

}  // namespace named_mojo_ipc_server
