/*
 * Deletes one registry value and, with rollback enabled, first saves its type and bytes for the
 * undo. The outcome of the deletion is left in a status member, and the undo decides by it whether
 * there is anything to write back. A missing key or value counts as success and leaves nothing to
 * restore.
 */
#include "brisel/installer/util/delete_reg_value_work_item.h"

#include "base/logging.h"
#include "base/win/registry.h"
#include "brisel/installer/util/registry_util.h"

namespace installer {
namespace {

constexpr REGSAM kKeyAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

}  // namespace

DeleteRegValueWorkItem::DeleteRegValueWorkItem(HKEY root,
                                               const std::wstring& key_path,
                                               REGSAM wow64_access,
                                               const std::wstring& value_name)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      wow64_access_(wow64_access) {}

DeleteRegValueWorkItem::~DeleteRegValueWorkItem() = default;

bool DeleteRegValueWorkItem::Perform() {
  // The failing returns below all keep this status, so an undo after a failed run writes nothing.
  status_ = kUnchanged;
  base::win::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), kKeyAccess | wow64_access_);
  if (result == ERROR_SUCCESS) {
    // Asks for neither type nor data, just whether the value is there. A missing key makes the
    // open fail with the same code as a missing value does here, so one test below covers both.
    result = ::RegQueryValueExW(key.Handle(), value_name_.c_str(), nullptr,
                                nullptr, nullptr, nullptr);
  }
  if (result == ERROR_FILE_NOT_FOUND) {
    VLOG(1) << "(delete value) Key: " << key_path_
            << " or Value: " << value_name_ << " does not exist.";
    status_ = kDidNotExist;
    return true;
  }
  if (result == ERROR_SUCCESS && rollback_enabled()) {
    // The undo writes back exactly what is read here, so a value that
    // cannot be read is not deleted.
    result = ReadRegistryValueForUndo(key.Handle(), value_name_,
                                      &previous_type_, &previous_data_);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to save original value " << value_name_
                 << ". Error: " << result;
      return false;
    }
  } else if (result != ERROR_SUCCESS && key.Valid() && rollback_enabled()) {
    // The key is open but its value could not be queried, so a deletion would leave the undo
    // without the old data.
    LOG(ERROR) << "Failed to query value " << value_name_
               << ". Error: " << result;
    return false;
  }
  // A key that could not be opened gets this far too, and is given an error code in place of a
  // call on an invalid handle.
  result =
      key.Valid() ? key.DeleteValue(value_name_.c_str()) : ERROR_INVALID_HANDLE;
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to delete value " << value_name_ << " error: " << result;
    return false;
  }
  status_ = kDeleted;
  return true;
}

void DeleteRegValueWorkItem::Undo() {
  if (status_ == kUnchanged || status_ == kDidNotExist) {
    status_ = kRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  // Stops an item that was never executed, and also a second undo, which would otherwise overwrite
  // a value written since the first.
  if (status_ != kDeleted)
    return;
  base::win::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), kKeyAccess | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << key_path_ << " error: " << result;
    return;
  }
  // A value without bytes is written with a null pointer and size zero, as data() of an empty
  // vector has no defined target.
  result =
      key.WriteValue(value_name_.c_str(),
                     previous_data_.empty() ? nullptr : previous_data_.data(),
                     static_cast<DWORD>(previous_data_.size()), previous_type_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "rollback: restoring " << value_name_ << " error: " << result;
    return;
  }
  // After a failed open or write the status stays kDeleted, so the undo can be tried again.
  status_ = kRolledBack;
}

}  // namespace installer
