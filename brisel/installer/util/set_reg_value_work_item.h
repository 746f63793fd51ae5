// Writes one registry value (a string, a 32-bit or a 64-bit number, or a
// string computed from the value already there); the undo restores the old
// value or deletes the new one.
#ifndef BRISEL_INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class SetRegValueWorkItem : public WorkItem {
 public:
  enum Status : int32_t {
    kSetting = 0,
    kAdded = 1,
    kOverwritten = 2,
    kUnchanged = 3,
    kRolledBack = 4,
  };
  using ValueCallback = base::OnceCallback<std::wstring(const std::wstring&)>;

  SetRegValueWorkItem(HKEY root,
                      const std::wstring& key_path,
                      REGSAM wow64_access,
                      const std::wstring& value_name,
                      const std::wstring& value,
                      bool overwrite);
  SetRegValueWorkItem(HKEY root,
                      const std::wstring& key_path,
                      REGSAM wow64_access,
                      const std::wstring& value_name,
                      DWORD value,
                      bool overwrite);
  SetRegValueWorkItem(HKEY root,
                      const std::wstring& key_path,
                      REGSAM wow64_access,
                      const std::wstring& value_name,
                      int64_t value,
                      bool overwrite);
  // Writes a REG_SZ made by `value_callback` from the existing string value;
  // always overwrites.
  SetRegValueWorkItem(HKEY root,
                      const std::wstring& key_path,
                      REGSAM wow64_access,
                      const std::wstring& value_name,
                      ValueCallback value_callback);
  ~SetRegValueWorkItem() override;

  Status status() const { return status_; }

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  SetRegValueWorkItem(HKEY root,
                      const std::wstring& key_path,
                      REGSAM wow64_access,
                      const std::wstring& value_name,
                      DWORD type,
                      std::vector<uint8_t> data,
                      bool overwrite);

  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;
  ValueCallback value_callback_;
  const bool overwrite_;
  const REGSAM wow64_access_;
  const DWORD type_;
  std::vector<uint8_t> value_;
  // Whether a value was there before; its type may itself be REG_NONE.
  bool has_previous_ = false;
  DWORD previous_type_ = REG_NONE;
  std::vector<uint8_t> previous_value_;
  Status status_ = kSetting;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
