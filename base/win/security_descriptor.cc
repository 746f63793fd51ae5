/*
 * Holds owned copies of a security descriptor's owner, group, DACL and SACL, and carries them
 * between files, handles, SDDL text and memory. The system readers pass their allocated descriptor
 * to `TakeDescriptor`, which frees it after `FromDescriptor` has copied the parts. Writers go the
 * other way: a clone lends its pointers through `ToAbsolute`, and `WriteInformation` trims the
 * request to the parts that are held. The functions at the end build on this to change the DACL of
 * a registry key or a path.
 */
#include "base/win/security_descriptor.h"

#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"

namespace base::win {

namespace {

// A caller's choice among these bits is dropped in `WriteInformation`, where the object's own
// protected flags decide instead.
constexpr SECURITY_INFORMATION kProtectionBits =
    PROTECTED_DACL_SECURITY_INFORMATION | PROTECTED_SACL_SECURITY_INFORMATION |
    UNPROTECTED_DACL_SECURITY_INFORMATION |
    UNPROTECTED_SACL_SECURITY_INFORMATION;

SE_OBJECT_TYPE ToObjectType(SecuredObjectKind kind) {
  switch (kind) {
    case SecuredObjectKind::kFileObject:
      return SE_FILE_OBJECT;
    case SecuredObjectKind::kRegistryObject:
      return SE_REGISTRY_KEY;
    case SecuredObjectKind::kWindowStationObject:
    case SecuredObjectKind::kDesktopObject:
      return SE_WINDOW_OBJECT;
    case SecuredObjectKind::kKernelObject:
      return SE_KERNEL_OBJECT;
  }
  return SE_UNKNOWN_OBJECT_TYPE;
}

std::optional<SecurityId> CloneSid(const std::optional<SecurityId>& sid) {
  if (!sid)
    return std::nullopt;
  return sid->Clone();
}

std::optional<OwnedAcl> CloneAcl(const std::optional<OwnedAcl>& acl) {
  if (!acl)
    return std::nullopt;
  return acl->Clone();
}

// Present only when the descriptor has the list; a null list pointer stays a
// null ACL. False when the list cannot be copied.
template <typename GetAclFunction>
bool ReadAcl(PSECURITY_DESCRIPTOR descriptor,
             GetAclFunction get_acl,
             std::optional<OwnedAcl>* result) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* acl = nullptr;
  // A descriptor without the list is a success that leaves `*result` untouched, so callers can
  // tell an absent list from a null one.
  if (!get_acl(descriptor, &present, &acl, &defaulted) || !present)
    return true;
  *result = OwnedAcl::FromAcl(acl);
  return result->has_value();
}

// A Windows error code as a result: false with the code as the last error.
bool SucceededWithLastError(DWORD error) {
  // Calls such as `GetSecurityInfo` return their error instead of setting the last error; this
  // brings them in line with calls that report through `GetLastError`.
  if (error == ERROR_SUCCESS)
    return true;
  ::SetLastError(error);
  return false;
}

// Takes a system-allocated descriptor, copies it and frees it.
std::optional<SecurityDescriptorInfo> TakeDescriptor(
    PSECURITY_DESCRIPTOR descriptor) {
  std::optional<SecurityDescriptorInfo> result =
      SecurityDescriptorInfo::FromDescriptor(descriptor);
  // `LocalFree` could overwrite the last error, so the one from a failed copy is saved around it.
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  ::SetLastError(error);
  return result;
}

}  // namespace

SecurityDescriptorInfo::SecurityDescriptorInfo() = default;

SecurityDescriptorInfo::SecurityDescriptorInfo(
    const SecurityDescriptorInfo& other)
    : owner_(CloneSid(other.owner_)),
      group_(CloneSid(other.group_)),
      dacl_(CloneAcl(other.dacl_)),
      dacl_protected_(other.dacl_protected_),
      dacl_auto_inherited_(other.dacl_auto_inherited_),
      sacl_(CloneAcl(other.sacl_)),
      sacl_protected_(other.sacl_protected_),
      sacl_auto_inherited_(other.sacl_auto_inherited_) {}

SecurityDescriptorInfo& SecurityDescriptorInfo::operator=(
    const SecurityDescriptorInfo& other) {
  // The copy is complete before anything here is replaced. The temporary also selects the move
  // assignment; with plain `other` this operator would call itself.
  if (this != &other)
    *this = SecurityDescriptorInfo(other);
  return *this;
}

SecurityDescriptorInfo::SecurityDescriptorInfo(
    SecurityDescriptorInfo&& other) noexcept = default;
SecurityDescriptorInfo& SecurityDescriptorInfo::operator=(
    SecurityDescriptorInfo&& other) noexcept = default;
SecurityDescriptorInfo::~SecurityDescriptorInfo() = default;

SecurityDescriptorInfo SecurityDescriptorInfo::Clone() const {
  return SecurityDescriptorInfo(*this);
}

// static
std::optional<SecurityDescriptorInfo> SecurityDescriptorInfo::FromDescriptor(
    PSECURITY_DESCRIPTOR descriptor) {
  // `IsValidSecurityDescriptor` sets no last error, so one is chosen here for callers that look at
  // it.
  if (!descriptor || !::IsValidSecurityDescriptor(descriptor)) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return std::nullopt;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
    return std::nullopt;

  SecurityDescriptorInfo info;
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid)
    info.owner_ = SecurityId::FromPointer(sid);
  sid = nullptr;
  if (::GetSecurityDescriptorGroup(descriptor, &sid, &defaulted) && sid)
    info.group_ = SecurityId::FromPointer(sid);
  // A list that is present but cannot be copied fails the whole read; otherwise the result would
  // look like a descriptor without that list.
  if (!ReadAcl(descriptor, ::GetSecurityDescriptorDacl, &info.dacl_) ||
      !ReadAcl(descriptor, ::GetSecurityDescriptorSacl, &info.sacl_)) {
    return std::nullopt;
  }
  // Kept even when the list is absent; `ToAbsolute` and `WriteInformation` look at these flags
  // only together with a held list.
  info.dacl_protected_ = (control & SE_DACL_PROTECTED) != 0;
  info.dacl_auto_inherited_ = (control & SE_DACL_AUTO_INHERITED) != 0;
  info.sacl_protected_ = (control & SE_SACL_PROTECTED) != 0;
  info.sacl_auto_inherited_ = (control & SE_SACL_AUTO_INHERITED) != 0;
  return info;
}

// static
std::optional<SecurityDescriptorInfo> SecurityDescriptorInfo::FromFile(
    const FilePath& path,
    SECURITY_INFORMATION security_info) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!SucceededWithLastError(::GetNamedSecurityInfoW(
          path.value().c_str(), SE_FILE_OBJECT, security_info, nullptr, nullptr,
          nullptr, nullptr, &descriptor))) {
    return std::nullopt;
  }
  return TakeDescriptor(descriptor);
}

// static
std::optional<SecurityDescriptorInfo> SecurityDescriptorInfo::FromHandle(
    HANDLE handle,
    SecuredObjectKind kind,
    SECURITY_INFORMATION security_info) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!SucceededWithLastError(
          ::GetSecurityInfo(handle, ToObjectType(kind), security_info, nullptr,
                            nullptr, nullptr, nullptr, &descriptor))) {
    return std::nullopt;
  }
  return TakeDescriptor(descriptor);
}

// static
std::optional<SecurityDescriptorInfo> SecurityDescriptorInfo::FromSddl(
    std::wstring_view sddl) {
  // A view need not end in a null, which the conversion requires.
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::nullopt;
  }
  return TakeDescriptor(descriptor);
}

// The result borrows the pointers of this object's parts and owns none, so it is usable only while
// this object lives and its parts stay unchanged. The self-relative flag stays off, which marks
// the fields as real pointers rather than offsets.
SECURITY_DESCRIPTOR SecurityDescriptorInfo::ToAbsolute() const {
  SECURITY_DESCRIPTOR descriptor = {};
  descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor.Owner = owner_ ? owner_->Get() : nullptr;
  descriptor.Group = group_ ? group_->Get() : nullptr;
  // The present flag follows whether a list is held, not whether its pointer is null: present with
  // a null pointer means unrestricted access, whereas without the flag the descriptor has no DACL.
  if (dacl_) {
    descriptor.Control |= SE_DACL_PRESENT;
    if (dacl_protected_)
      descriptor.Control |= SE_DACL_PROTECTED;
    if (dacl_auto_inherited_)
      descriptor.Control |= SE_DACL_AUTO_INHERITED;
    descriptor.Dacl = dacl_->Get();
  }
  if (sacl_) {
    descriptor.Control |= SE_SACL_PRESENT;
    if (sacl_protected_)
      descriptor.Control |= SE_SACL_PROTECTED;
    if (sacl_auto_inherited_)
      descriptor.Control |= SE_SACL_AUTO_INHERITED;
    descriptor.Sacl = sacl_->Get();
  }
  return descriptor;
}

std::optional<std::wstring> SecurityDescriptorInfo::ToSddl(
    SECURITY_INFORMATION security_info) const {
  // `descriptor` points into `copy`, so `copy` has to outlive the conversion.
  const SecurityDescriptorInfo copy = Clone();
  SECURITY_DESCRIPTOR descriptor = copy.ToAbsolute();
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &descriptor, SDDL_REVISION_1, security_info, &text, nullptr)) {
    return std::nullopt;
  }
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// For example, an object that holds only a protected DACL, asked for owner and DACL, answers with
// the DACL bit and the protected DACL bit; the owner bit is gone.
SECURITY_INFORMATION SecurityDescriptorInfo::WriteInformation(
    SECURITY_INFORMATION security_info) const {
  security_info &= ~kProtectionBits;
  // A part this object does not hold is left alone: a null DACL pointer
  // would otherwise be written as a null DACL, which grants everyone
  // everything.
  if (!owner_)
    security_info &= ~OWNER_SECURITY_INFORMATION;
  if (!group_)
    security_info &= ~GROUP_SECURITY_INFORMATION;
  if (!dacl_)
    security_info &= ~DACL_SECURITY_INFORMATION;
  if (!sacl_)
    security_info &= ~SACL_SECURITY_INFORMATION;
  // One of the two bits always goes along with the DACL. The unprotected one lets inheritable
  // entries of the parent apply to the target again, so `dacl_protected_` matters on each DACL
  // write.
  if (security_info & DACL_SECURITY_INFORMATION) {
    security_info |= dacl_protected_ ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (security_info & SACL_SECURITY_INFORMATION) {
    security_info |= sacl_protected_ ? PROTECTED_SACL_SECURITY_INFORMATION
                                     : UNPROTECTED_SACL_SECURITY_INFORMATION;
  }
  return security_info;
}

bool SecurityDescriptorInfo::WriteToFile(
    const FilePath& path,
    SECURITY_INFORMATION security_info) const {
  return WriteToName(path.value(), SecuredObjectKind::kFileObject,
                     security_info);
}

bool SecurityDescriptorInfo::WriteToName(
    const std::wstring& name,
    SecuredObjectKind kind,
    SECURITY_INFORMATION security_info) const {
  // The system calls take writable pointers; they get a copy's.
  const SecurityDescriptorInfo copy = Clone();
  const SECURITY_DESCRIPTOR parts = copy.ToAbsolute();
  return SucceededWithLastError(::SetNamedSecurityInfoW(
      const_cast<wchar_t*>(name.c_str()), ToObjectType(kind),
      copy.WriteInformation(security_info), parts.Owner, parts.Group,
      parts.Dacl, parts.Sacl));
}

bool SecurityDescriptorInfo::WriteToHandle(
    HANDLE handle,
    SecuredObjectKind kind,
    SECURITY_INFORMATION security_info) const {
  const SecurityDescriptorInfo copy = Clone();
  const SECURITY_DESCRIPTOR parts = copy.ToAbsolute();
  return SucceededWithLastError(::SetSecurityInfo(
      handle, ToObjectType(kind), copy.WriteInformation(security_info),
      parts.Owner, parts.Group, parts.Dacl, parts.Sacl));
}

bool SecurityDescriptorInfo::SetDaclEntries(
    std::span<const DaclEntry> entries) {
  // From here on the object counts as holding a DACL, even if `SetEntries` then fails, and a later
  // write that asks for the DACL will include it.
  if (!dacl_)
    dacl_ = OwnedAcl();
  return dacl_->SetEntries(entries);
}

bool SecurityDescriptorInfo::SetDaclEntry(const SecurityId& sid,
                                          AceAccessMode mode,
                                          DWORD access_mask,
                                          DWORD inheritance) {
  const DaclEntry entry(sid.Clone(), mode, access_mask, inheritance);
  return SetDaclEntries(std::span<const DaclEntry>(&entry, 1));
}

bool SecurityDescriptorInfo::SetDaclEntry(KnownSid known_sid,
                                          AceAccessMode mode,
                                          DWORD access_mask,
                                          DWORD inheritance) {
  return SetDaclEntry(SecurityId(known_sid), mode, access_mask, inheritance);
}

bool SecurityDescriptorInfo::SetDaclEntry(const AccessToken& token,
                                          AceAccessMode mode,
                                          DWORD access_mask,
                                          DWORD inheritance) {
  return SetDaclEntry(token.User(), mode, access_mask, inheritance);
}

bool RestrictRegistryKeyToSystemAndAdministrators(HKEY key) {
  SecurityDescriptorInfo descriptor;
  descriptor.set_dacl(OwnedAcl());
  // A protected DACL takes no inheritable entries from the parent key, so none are added to the
  // list built here.
  descriptor.set_dacl_protected(true);
  // Subkeys are containers, so CONTAINER_INHERIT_ACE passes both grants on to them.
  const DaclEntry entries[] = {
      {KnownSid::kLocalSystemAccount, AceAccessMode::kGrant, KEY_ALL_ACCESS,
       CONTAINER_INHERIT_ACE},
      {KnownSid::kAdministratorsGroup, AceAccessMode::kGrant, KEY_ALL_ACCESS,
       CONTAINER_INHERIT_ACE},
  };
  // A list that could not be built is not written. The mask names only the DACL, so the key's
  // owner and group stay as they are; the handle must carry WRITE_DAC.
  return descriptor.SetDaclEntries(entries) &&
         descriptor.WriteToHandle(key, SecuredObjectKind::kRegistryObject,
                                  DACL_SECURITY_INFORMATION);
}

bool AddACEToPath(const FilePath& path,
                  const std::vector<SecurityId>& sids,
                  DWORD access_mask,
                  DWORD inheritance,
                  bool recursive,
                  AceAccessMode mode) {
  // No SIDs means nothing to change: success, without even checking that the path exists.
  if (sids.empty())
    return true;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  // The existing DACL is the starting point; writing a fresh one would drop the entries already on
  // the path.
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromFile(path, DACL_SECURITY_INFORMATION);
  if (!info)
    return false;
  std::vector<DaclEntry> entries;
  entries.reserve(sids.size());
  for (const SecurityId& sid : sids)
    entries.emplace_back(sid.Clone(), mode, access_mask, inheritance);
  if (!info->SetDaclEntries(entries))
    return false;

  // `SetNamedSecurityInfoW` on a file object also passes inheritable entries on to existing
  // children, which provides the recursion.
  if (recursive)
    return info->WriteToFile(path, DACL_SECURITY_INFORMATION);

  // Backup semantics are needed to open a directory, and WRITE_DAC is the right that changing the
  // DACL takes.
  ScopedHandle file(::CreateFileW(path.value().c_str(), WRITE_DAC, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!file.IsValid())
    return false;
  // Naming a kernel object rather than a file keeps the system from walking the children, so only
  // the path itself changes.
  return info->WriteToHandle(file.Get(), SecuredObjectKind::kKernelObject,
                             DACL_SECURITY_INFORMATION);
}

bool AddACEToPath(const FilePath& path,
                  const std::vector<SecurityId>& sids,
                  DWORD access_mask,
                  DWORD inheritance,
                  bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive,
                      AceAccessMode::kDeny);
}

}  // namespace base::win
