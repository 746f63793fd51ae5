// Security identifiers and access-control lists as self-contained values:
// `SecurityId` copies a SID, `OwnedAcl` copies an ACL and changes it by
// explicit entries. Descriptors, IPC endpoint security and protected
// directories are built from them.
#ifndef BASE_WIN_SID_H_
#define BASE_WIN_SID_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace base::win {

// The well-known SIDs the system needs; the value is the index of the kind.
enum class KnownSid {
  kNullSid = 0,                    // S-1-0-0
  kEveryone = 1,                   // S-1-1-0
  kCreatorOwnerSid = 2,            // S-1-3-0
  kNetworkLogon = 3,               // S-1-5-2
  kBatchLogon = 4,                 // S-1-5-3
  kInteractiveLogon = 5,           // S-1-5-4
  kServiceLogon = 6,               // S-1-5-6
  kAnonymousLogon = 7,             // S-1-5-7
  kPrincipalSelf = 8,              // S-1-5-10
  kAuthenticatedUsers = 9,         // S-1-5-11
  kRestrictedCode = 10,            // S-1-5-12
  kLocalSystemAccount = 11,        // S-1-5-18
  kLocalServiceAccount = 12,       // S-1-5-19
  kNetworkServiceAccount = 13,     // S-1-5-20
  kAdministratorsGroup = 14,       // S-1-5-32-544
  kUsersGroup = 15,                // S-1-5-32-545
  kGuestsGroup = 16,               // S-1-5-32-546
  kUntrustedIntegrity = 17,        // S-1-16-0
  kLowIntegrity = 18,              // S-1-16-4096
  kMediumIntegrity = 19,           // S-1-16-8192
  kHighIntegrity = 20,             // S-1-16-12288
  kSystemIntegrity = 21,           // S-1-16-16384
  kWriteRestrictedCode = 22,       // S-1-5-33
  kOwnerRights = 23,               // S-1-3-4
  kAllAppPackages = 24,            // S-1-15-2-1
  kAllRestrictedAppPackages = 25,  // S-1-15-2-2
};

// A copy of one valid SID.
class SecurityId {
 public:
  // A kind outside the table is a programming error.
  explicit SecurityId(KnownSid known_sid);
  SecurityId(const SecurityId& other) = delete;
  SecurityId& operator=(const SecurityId& other) = delete;
  SecurityId(SecurityId&& other) = default;
  SecurityId& operator=(SecurityId&& other) = default;
  ~SecurityId();

  // Nothing for null or an invalid SID.
  static std::optional<SecurityId> FromPointer(PSID sid);
  // Each string is an SDDL alias ("WD") or an "S-1-..." form; nothing when
  // any of them does not convert to a valid SID.
  static std::optional<std::vector<SecurityId>> FromSddlStrings(
      const std::vector<std::wstring>& sddl_sids);

  // "S-1-..." text; nothing when the conversion fails.
  std::optional<std::wstring> ToSddlString() const;
  bool Equals(const SecurityId& other) const;
  bool operator==(const SecurityId& other) const { return Equals(other); }
  SecurityId Clone() const;
  // For Windows calls; valid as long as this value lives.
  PSID Get() const;
  size_t GetLength() const { return sid_.size(); }

 private:
  explicit SecurityId(std::vector<uint8_t> sid);

  std::vector<uint8_t> sid_;
};

// How an explicit entry changes an ACL.
enum class AceAccessMode {
  kGrant = 0,
  kSet = 1,
  kDeny = 2,
  kRevoke = 3,
};

// One explicit entry for `OwnedAcl::SetEntries`.
struct DaclEntry {
  DaclEntry(SecurityId sid,
            AceAccessMode mode,
            DWORD access_mask,
            DWORD inheritance);
  DaclEntry(KnownSid known_sid,
            AceAccessMode mode,
            DWORD access_mask,
            DWORD inheritance);

  SecurityId sid;
  AceAccessMode mode;
  DWORD access_mask;
  // Inheritance flags as for EXPLICIT_ACCESS_W.
  DWORD inheritance;
};

// A copy of an ACL, or a null ACL (no bytes), which Windows reads as a DACL
// that restricts nothing.
class OwnedAcl {
 public:
  // An empty ACL: revision 2, size 8, no entries.
  OwnedAcl();
  OwnedAcl(const OwnedAcl&) = delete;
  OwnedAcl& operator=(const OwnedAcl&) = delete;
  // The source becomes a null ACL.
  OwnedAcl(OwnedAcl&& other) noexcept;
  OwnedAcl& operator=(OwnedAcl&& other) noexcept;
  ~OwnedAcl();

  // Null gives a null ACL; an ACL that fails IsValidAcl gives nothing with
  // ERROR_INVALID_ACL as the last error.
  static std::optional<OwnedAcl> FromAcl(const ACL* acl);

  // Merges the entries into the ACL (SetEntriesInAclW). On failure the last
  // error is the returned code and the ACL is unchanged.
  bool SetEntries(std::span<const DaclEntry> entries);
  bool SetEntry(const SecurityId& sid,
                AceAccessMode mode,
                DWORD access_mask,
                DWORD inheritance);

  OwnedAcl Clone() const;
  // Null for a null ACL.
  ACL* Get() const { return reinterpret_cast<ACL*>(acl_.get()); }
  size_t size() const { return size_; }
  bool is_null() const { return acl_ == nullptr; }

 private:
  // Copies `size` bytes of `acl`; a null `acl` makes a null ACL.
  OwnedAcl(const ACL* acl, size_t size);

  // Heap storage with the alignment an ACL needs.
  std::unique_ptr<uint64_t[]> acl_;
  size_t size_ = 0;
};

}  // namespace base::win

#endif  // BASE_WIN_SID_H_
