// SecurityDescriptorInfo: a self-contained, editable copy of a Windows
// security descriptor, read from a file, a handle, SDDL text or a raw
// descriptor and written back to a named object or a handle. AddACEToPath
// adds entries for a list of SIDs to a path's DACL in one call.
#ifndef BASE_WIN_SECURITY_DESCRIPTOR_H_
#define BASE_WIN_SECURITY_DESCRIPTOR_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/sid.h"

namespace base::win {

class AccessToken;

// The object type handed to the Windows security calls.
enum class SecuredObjectKind : int32_t {
  kFileObject = 0,
  kRegistryObject = 1,
  kWindowStationObject = 2,
  kDesktopObject = 3,
  kKernelObject = 4,
};

class SecurityDescriptorInfo {
 public:
  // No owner, group, DACL or SACL.
  SecurityDescriptorInfo();
  SecurityDescriptorInfo(const SecurityDescriptorInfo& other);
  SecurityDescriptorInfo& operator=(const SecurityDescriptorInfo& other);
  SecurityDescriptorInfo(SecurityDescriptorInfo&& other) noexcept;
  SecurityDescriptorInfo& operator=(SecurityDescriptorInfo&& other) noexcept;
  ~SecurityDescriptorInfo();

  // Nothing on failure, with the reason as the last error.
  static std::optional<SecurityDescriptorInfo> FromDescriptor(
      PSECURITY_DESCRIPTOR descriptor);
  static std::optional<SecurityDescriptorInfo> FromFile(
      const FilePath& path,
      SECURITY_INFORMATION security_info);
  static std::optional<SecurityDescriptorInfo> FromHandle(
      HANDLE handle,
      SecuredObjectKind kind,
      SECURITY_INFORMATION security_info);
  static std::optional<SecurityDescriptorInfo> FromSddl(std::wstring_view sddl);

  std::optional<std::wstring> ToSddl(SECURITY_INFORMATION security_info) const;
  // An absolute descriptor that points into this object: valid while it lives
  // and is not changed.
  SECURITY_DESCRIPTOR ToAbsolute() const;

  // Write the parts named by `security_info`; false with the returned code as
  // the last error.
  bool WriteToFile(const FilePath& path,
                   SECURITY_INFORMATION security_info) const;
  bool WriteToName(const std::wstring& name,
                   SecuredObjectKind kind,
                   SECURITY_INFORMATION security_info) const;
  bool WriteToHandle(HANDLE handle,
                     SecuredObjectKind kind,
                     SECURITY_INFORMATION security_info) const;

  // Merges the entries into the DACL, making an empty one first when there
  // is none.
  bool SetDaclEntries(std::span<const DaclEntry> entries);
  bool SetDaclEntry(const SecurityId& sid,
                    AceAccessMode mode,
                    DWORD access_mask,
                    DWORD inheritance);
  bool SetDaclEntry(KnownSid known_sid,
                    AceAccessMode mode,
                    DWORD access_mask,
                    DWORD inheritance);
  // An entry for the token's user.
  bool SetDaclEntry(const AccessToken& token,
                    AceAccessMode mode,
                    DWORD access_mask,
                    DWORD inheritance);

  SecurityDescriptorInfo Clone() const;

  const std::optional<SecurityId>& owner() const { return owner_; }
  void set_owner(std::optional<SecurityId> owner) { owner_ = std::move(owner); }
  const std::optional<SecurityId>& group() const { return group_; }
  void set_group(std::optional<SecurityId> group) { group_ = std::move(group); }
  // Present but null means a null DACL, which restricts nothing.
  const std::optional<OwnedAcl>& dacl() const { return dacl_; }
  void set_dacl(std::optional<OwnedAcl> dacl) { dacl_ = std::move(dacl); }
  bool dacl_protected() const { return dacl_protected_; }
  void set_dacl_protected(bool value) { dacl_protected_ = value; }
  bool dacl_auto_inherited() const { return dacl_auto_inherited_; }
  void set_dacl_auto_inherited(bool value) { dacl_auto_inherited_ = value; }
  const std::optional<OwnedAcl>& sacl() const { return sacl_; }
  void set_sacl(std::optional<OwnedAcl> sacl) { sacl_ = std::move(sacl); }
  bool sacl_protected() const { return sacl_protected_; }
  void set_sacl_protected(bool value) { sacl_protected_ = value; }
  bool sacl_auto_inherited() const { return sacl_auto_inherited_; }
  void set_sacl_auto_inherited(bool value) { sacl_auto_inherited_ = value; }

 private:
  // The information bits of a write, with the protection flags added.
  SECURITY_INFORMATION WriteInformation(
      SECURITY_INFORMATION security_info) const;

  std::optional<SecurityId> owner_;
  std::optional<SecurityId> group_;
  std::optional<OwnedAcl> dacl_;
  bool dacl_protected_ = false;
  bool dacl_auto_inherited_ = false;
  std::optional<OwnedAcl> sacl_;
  bool sacl_protected_ = false;
  bool sacl_auto_inherited_ = false;
};

// Gives the registry key behind `key` (opened with WRITE_DAC) a protected
// DACL, inheriting nothing from its parent, that grants full access to
// LocalSystem and the administrators alone and passes on to its subkeys:
// for keys that hold secrets other users must not read. False, with the
// reason as the last error, when it cannot be written.
bool RestrictRegistryKeyToSystemAndAdministrators(HKEY key);

// Adds one entry per SID (all with the same mode, mask and inheritance) to
// the DACL of `path`. With `recursive`, the system passes inheritable entries
// on to the children. True at once for no SIDs.
bool AddACEToPath(const FilePath& path,
                  const std::vector<SecurityId>& sids,
                  DWORD access_mask,
                  DWORD inheritance,
                  bool recursive,
                  AceAccessMode mode);
// The same with deny entries.
bool AddACEToPath(const FilePath& path,
                  const std::vector<SecurityId>& sids,
                  DWORD access_mask,
                  DWORD inheritance,
                  bool recursive);

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_DESCRIPTOR_H_
