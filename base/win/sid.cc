/*
 * Builds, copies and compares Windows SIDs and keeps ACLs in memory of its own. A SecurityId holds
 * the bytes of one SID, taken from a table, a pointer or text; a DaclEntry joins it with a mode
 * and rights, and OwnedAcl::SetEntries merges such entries through SetEntriesInAclW and takes over
 * the result. Whatever the system allocates is copied first and then released with LocalFree. An
 * OwnedAcl without a buffer is a null ACL, unlike an empty one, which has a header and no entries.
 */
#include "base/win/sid.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {

namespace {

// The parts of a SID of revision 1: {5, 2, {32, 544}} becomes S-1-5-32-544. Only the first
// sub_authority_count values are used.
struct KnownSidRecord {
  BYTE authority;
  BYTE sub_authority_count;
  DWORD sub_authorities[2];
};

// Indexed by KnownSid.
constexpr KnownSidRecord kKnownSids[] = {
    {0, 1, {0}},        // kNullSid
    {1, 1, {0}},        // kEveryone
    {3, 1, {0}},        // kCreatorOwnerSid
    {5, 1, {2}},        // kNetworkLogon
    {5, 1, {3}},        // kBatchLogon
    {5, 1, {4}},        // kInteractiveLogon
    {5, 1, {6}},        // kServiceLogon
    {5, 1, {7}},        // kAnonymousLogon
    {5, 1, {10}},       // kPrincipalSelf
    {5, 1, {11}},       // kAuthenticatedUsers
    {5, 1, {12}},       // kRestrictedCode
    {5, 1, {18}},       // kLocalSystemAccount
    {5, 1, {19}},       // kLocalServiceAccount
    {5, 1, {20}},       // kNetworkServiceAccount
    {5, 2, {32, 544}},  // kAdministratorsGroup
    {5, 2, {32, 545}},  // kUsersGroup
    {5, 2, {32, 546}},  // kGuestsGroup
    {16, 1, {0}},       // kUntrustedIntegrity
    {16, 1, {4096}},    // kLowIntegrity
    {16, 1, {8192}},    // kMediumIntegrity
    {16, 1, {12288}},   // kHighIntegrity
    {16, 1, {16384}},   // kSystemIntegrity
    {5, 1, {33}},       // kWriteRestrictedCode
    {3, 1, {4}},        // kOwnerRights
    {15, 2, {2, 1}},    // kAllAppPackages
    {15, 2, {2, 2}},    // kAllRestrictedAppPackages
};

// The SID must be valid, because GetLengthSid works out the length from the SID's own header.
std::vector<uint8_t> CopySidBytes(PSID sid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<uint8_t> BuildKnownSid(KnownSid known_sid) {
  const auto index = static_cast<size_t>(known_sid);
  CHECK_LT(index, std::size(kKnownSids));
  const KnownSidRecord& record = kKnownSids[index];
  // SECURITY_MAX_SID_SIZE has room for any SID, and the alignment suits the DWORD sub-authorities
  // written below.
  alignas(DWORD) uint8_t buffer[SECURITY_MAX_SID_SIZE] = {};
  // The authority is six bytes with the highest first, so a value below 256 belongs in the last
  // one.
  SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, record.authority}};
  PSID sid = buffer;
  // Sets the header and the count but not the sub-authorities, so the loop has to fill them before
  // the SID is checked.
  CHECK(::InitializeSid(sid, &authority, record.sub_authority_count));
  for (BYTE i = 0; i < record.sub_authority_count; ++i)
    *::GetSidSubAuthority(sid, i) = record.sub_authorities[i];
  CHECK(::IsValidSid(sid));
  return CopySidBytes(sid);
}

}  // namespace

SecurityId::SecurityId(KnownSid known_sid) : sid_(BuildKnownSid(known_sid)) {}

// Takes the bytes unchecked; the callers here pass a copy of a valid SID or the bytes of another
// SecurityId.
SecurityId::SecurityId(std::vector<uint8_t> sid) : sid_(std::move(sid)) {}

SecurityId::~SecurityId() = default;

std::optional<SecurityId> SecurityId::FromPointer(PSID sid) {
  if (!sid || !::IsValidSid(sid))
    return std::nullopt;
  return SecurityId(CopySidBytes(sid));
}

// All or nothing: one text that fails to parse discards the whole result, while an empty list
// gives an empty vector.
std::optional<std::vector<SecurityId>> SecurityId::FromSddlStrings(
    const std::vector<std::wstring>& sddl_sids) {
  std::vector<SecurityId> sids;
  sids.reserve(sddl_sids.size());
  for (const std::wstring& sddl_sid : sddl_sids) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(sddl_sid.c_str(), &sid))
      return std::nullopt;
    // The copy is made before the system's buffer is freed, and the result is tested only
    // afterwards, so the buffer is released either way.
    std::optional<SecurityId> copy = FromPointer(sid);
    ::LocalFree(sid);
    if (!copy)
      return std::nullopt;
    sids.push_back(std::move(*copy));
  }
  return sids;
}

std::optional<std::wstring> SecurityId::ToSddlString() const {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(Get(), &text))
    return std::nullopt;
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

bool SecurityId::Equals(const SecurityId& other) const {
  return ::EqualSid(Get(), other.Get()) != FALSE;
}

SecurityId SecurityId::Clone() const {
  return SecurityId(sid_);
}

// The Windows calls take a non-const pointer. It points into this object and must not outlive it.
PSID SecurityId::Get() const {
  return const_cast<uint8_t*>(sid_.data());
}

DaclEntry::DaclEntry(SecurityId sid,
                     AceAccessMode mode,
                     DWORD access_mask,
                     DWORD inheritance)
    : sid(std::move(sid)),
      mode(mode),
      access_mask(access_mask),
      inheritance(inheritance) {}

DaclEntry::DaclEntry(KnownSid known_sid,
                     AceAccessMode mode,
                     DWORD access_mask,
                     DWORD inheritance)
    : DaclEntry(SecurityId(known_sid), mode, access_mask, inheritance) {}

// One uint64_t is exactly the 8 bytes of an ACL header, zeroed and suitably aligned.
OwnedAcl::OwnedAcl() : acl_(new uint64_t[1]()), size_(sizeof(ACL)) {
  ACL* acl = Get();
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = sizeof(ACL);
  acl->AceCount = 0;
}

OwnedAcl::OwnedAcl(const ACL* acl, size_t size) {
  if (!acl)
    return;
  CHECK_GE(size, sizeof(ACL));
  // Rounds up to whole 8-byte units: 28 bytes need (28 + 7) / 8 = 4 units, or 32 bytes.
  acl_.reset(new uint64_t[(size + sizeof(uint64_t) - 1) / sizeof(uint64_t)]());
  std::memcpy(acl_.get(), acl, size);
  size_ = size;
}

// Leaves the source as a null ACL of size 0.
OwnedAcl::OwnedAcl(OwnedAcl&& other) noexcept
    : acl_(std::move(other.acl_)), size_(std::exchange(other.size_, 0)) {}

OwnedAcl& OwnedAcl::operator=(OwnedAcl&& other) noexcept {
  acl_ = std::move(other.acl_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

OwnedAcl::~OwnedAcl() = default;

// A null pointer is valid input and gives a null ACL; a malformed list gives nothing. The error is
// set by hand because IsValidAcl reports none.
std::optional<OwnedAcl> OwnedAcl::FromAcl(const ACL* acl) {
  if (!acl)
    return OwnedAcl(nullptr, 0);
  if (!::IsValidAcl(const_cast<ACL*>(acl))) {
    ::SetLastError(ERROR_INVALID_ACL);
    return std::nullopt;
  }
  return OwnedAcl(acl, acl->AclSize);
}

bool OwnedAcl::SetEntries(std::span<const DaclEntry> entries) {
  if (entries.empty())
    return true;
  CHECK_LE(entries.size(), std::numeric_limits<ULONG>::max());
  std::vector<EXPLICIT_ACCESS_W> access(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const DaclEntry& entry = entries[i];
    const auto mode = static_cast<int>(entry.mode);
    CHECK(mode >= 0 && mode <= static_cast<int>(AceAccessMode::kRevoke));
    access[i].grfAccessPermissions = entry.access_mask;
    // ACCESS_MODE reserves 0 for NOT_USED_ACCESS, so each mode moves up by one: 0 becomes
    // GRANT_ACCESS, which is 1.
    access[i].grfAccessMode = static_cast<ACCESS_MODE>(mode + 1);
    access[i].grfInheritance = entry.inheritance;
    ::BuildTrusteeWithSidW(&access[i].Trustee, entry.sid.Get());
  }
  ACL* new_acl = nullptr;
  // The trustees only point at the SIDs in `entries`, which must live until this returns. The
  // error comes back as the result, and on failure the present ACL stays as it was.
  const DWORD error = ::SetEntriesInAclW(static_cast<ULONG>(access.size()),
                                         access.data(), Get(), &new_acl);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  if (!new_acl)
    return false;
  OwnedAcl copy(new_acl, new_acl->AclSize);
  ::LocalFree(new_acl);
  *this = std::move(copy);
  return true;
}

bool OwnedAcl::SetEntry(const SecurityId& sid,
                        AceAccessMode mode,
                        DWORD access_mask,
                        DWORD inheritance) {
  // The entry owns its SID, hence the clone; it lives on the stack for the length of the call.
  const DaclEntry entry(sid.Clone(), mode, access_mask, inheritance);
  return SetEntries(std::span<const DaclEntry>(&entry, 1));
}

OwnedAcl OwnedAcl::Clone() const {
  // A null ACL clones to a null one, as the constructor stops early on a null pointer.
  return OwnedAcl(Get(), size_);
}

}  // namespace base::win
