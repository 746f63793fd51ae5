/*
 * Derives a named mutex's name and security descriptor from a base name and a scope, then acquires
 * the mutex within a time limit. CreateScopedLock first asks GetLockName for the name and stops on
 * an empty one, then turns MakeDescriptor's result into security attributes and passes both to
 * NamedSystemLock. It also passes OwnedByTrustedAccount as a callback, which judges a mutex by its
 * owner. Processes exclude each other only if they arrive at the same name, so the base name and
 * scope must match, and in the user scope the user too. The functions share no mutable state; the
 * returned handle carries the lock.
 */
#include "brisel/updater/lock.h"

#include <windows.h>

#include <accctrl.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/notreached.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/access_token.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "components/named_system_lock/named_system_lock.h"

namespace updater {
namespace {

// The parts carried through the SDDL text. The owner must be among them, since
// OwnedByTrustedAccount decides by it.
constexpr SECURITY_INFORMATION kDescriptorParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
    DACL_SECURITY_INFORMATION;

// The user of this process as SID text; empty when it cannot be read.
std::wstring ProcessUserSid() {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  if (!token) {
    return std::wstring();
  }
  return token->User().ToSddlString().value_or(std::wstring());
}

// Returns nullopt when the token cannot be read or the DACL cannot be built; CreateScopedLock then
// continues without a descriptor.
std::optional<base::win::SecurityDescriptorInfo> MakeDescriptor(
    UpdaterScope scope) {
  base::win::SecurityDescriptorInfo descriptor;
  switch (scope) {
    case UpdaterScope::kSystem: {
      descriptor.set_owner(
          base::win::SecurityId(base::win::KnownSid::kAdministratorsGroup));
      descriptor.set_group(
          base::win::SecurityId(base::win::KnownSid::kAdministratorsGroup));
      // Nobody else is granted access, so an ordinary user's process cannot open a system-scope
      // mutex created with this DACL.
      const base::win::DaclEntry entries[] = {
          {base::win::KnownSid::kLocalSystemAccount,
           base::win::AceAccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE},
          {base::win::KnownSid::kAdministratorsGroup,
           base::win::AceAccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE},
      };
      if (!descriptor.SetDaclEntries(entries)) {
        return std::nullopt;
      }
      return descriptor;
    }
    case UpdaterScope::kUser: {
      std::optional<base::win::AccessToken> token =
          base::win::AccessToken::FromCurrentProcess();
      if (!token) {
        return std::nullopt;
      }
      // A token's default owner can differ from its user: an elevated administrator's token may
      // name the Administrators group. OwnedByTrustedAccount therefore accepts both.
      descriptor.set_owner(token->Owner());
      descriptor.set_group(token->PrimaryGroup());
      if (!descriptor.SetDaclEntry(*token, base::win::AceAccessMode::kGrant,
                                   GENERIC_ALL, NO_INHERITANCE)) {
        return std::nullopt;
      }
      return descriptor;
    }
  }
  NOTREACHED();
}

// Whether an existing mutex was made by an account the scope trusts:
// SYSTEM or the administrators, and in the user scope the user too (as the
// user, or as the default owner that the user's token gives new objects).
// Another user could otherwise create the lock first and hold it.
bool OwnedByTrustedAccount(HANDLE mutex, UpdaterScope scope) {
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromHandle(
          mutex, base::win::SecuredObjectKind::kKernelObject,
          OWNER_SECURITY_INFORMATION);
  if (!descriptor || !descriptor->owner()) {
    LOG(ERROR) << "Refusing the lock: its owner cannot be read.";
    return false;
  }
  const base::win::SecurityId& owner = *descriptor->owner();
  if (owner ==
          base::win::SecurityId(base::win::KnownSid::kLocalSystemAccount) ||
      owner ==
          base::win::SecurityId(base::win::KnownSid::kAdministratorsGroup)) {
    return true;
  }
  if (scope == UpdaterScope::kUser) {
    std::optional<base::win::AccessToken> token =
        base::win::AccessToken::FromCurrentProcess();
    // If the token cannot be read, neither comparison is made and the mutex is refused.
    if (token && (owner == token->User() || owner == token->Owner())) {
      return true;
    }
  }
  LOG(ERROR) << "Refusing the lock: it was created by "
             << owner.ToSddlString().value_or(L"?") << ", not by "
             << (scope == UpdaterScope::kUser
                     ? "this user, SYSTEM or the administrators."
                     : "SYSTEM or the administrators.");
  return false;
}

}  // namespace

std::wstring GetLockName(const std::string& base_name, UpdaterScope scope) {
  std::wstring name = L"Global\\G" + base::ConvertUTF8ToWide(base_name);
  switch (scope) {
    case UpdaterScope::kSystem:
      return name;
    case UpdaterScope::kUser: {
      const std::wstring sid = ProcessUserSid();
      // Without the SID the name would be shared by every user.
      return sid.empty() ? std::wstring() : name + sid;
    }
  }
  NOTREACHED();
}

ScopedLock CreateScopedLock(const std::string& base_name,
                            UpdaterScope scope,
                            base::TimeDelta wait) {
  const std::wstring name = GetLockName(base_name, scope);
  if (name.empty()) {
    LOG(ERROR) << "No lock name: the process user cannot be read.";
    return nullptr;
  }
  // Through SDDL into an absolute descriptor, as every opener builds it.
  std::optional<base::win::SecurityDescriptorInfo> descriptor;
  if (std::optional<base::win::SecurityDescriptorInfo> built =
          MakeDescriptor(scope)) {
    if (std::optional<std::wstring> sddl = built->ToSddl(kDescriptorParts);
        sddl && !sddl->empty()) {
      descriptor = base::win::SecurityDescriptorInfo::FromSddl(*sddl);
    }
  }
  // An absolute descriptor holds pointers to its owner, group and DACL instead of containing them,
  // so `descriptor` and `absolute` must both outlive the Create call below. The FALSE keeps child
  // processes from inheriting the handle.
  SECURITY_DESCRIPTOR absolute = {};
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
  if (descriptor) {
    absolute = descriptor->ToAbsolute();
    attributes.lpSecurityDescriptor = &absolute;
  }
  return named_system_lock::NamedSystemLock::Create(
      name, descriptor ? &attributes : nullptr, wait,
      [scope](HANDLE mutex) { return OwnedByTrustedAccount(mutex, scope); });
}

// Taking the pointer by value makes callers std::move their lock in, which leaves theirs null. A
// null lock is accepted and does nothing.
void ScopedLockRelease(ScopedLock lock) {
  lock.reset();
}

}  // namespace updater
