// An in-memory copy of a registry key tree (values and subkeys), taken before
// the key is deleted so that an undo can write it back.
#ifndef BRISEL_INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
#define BRISEL_INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_

#include <windows.h>

#include <memory>

namespace installer {

class RegistryKeyBackup {
 public:
  RegistryKeyBackup();
  RegistryKeyBackup(const RegistryKeyBackup&) = delete;
  RegistryKeyBackup& operator=(const RegistryKeyBackup&) = delete;
  ~RegistryKeyBackup();

  // Copies `root`\`key_path` (in the view of `wow64_access`). A missing key
  // succeeds and holds nothing; on failure the backup holds nothing either.
  bool Initialize(HKEY root, const wchar_t* key_path, REGSAM wow64_access);

  // Writes the copy to `root`\`key_path`; without a copy nothing is written.
  // Values and subkeys already there and not in the copy are left alone.
  bool WriteTo(HKEY root, const wchar_t* key_path, REGSAM wow64_access) const;

  bool has_data() const { return key_data_ != nullptr; }

 private:
  class KeyData;

  std::unique_ptr<KeyData> key_data_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
