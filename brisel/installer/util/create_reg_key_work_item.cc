/*
 * Splits a registry path into its levels with the file path class, creates them from the top down
 * and undoes that from the bottom up. Both passes share one list of key paths; keys that already
 * existed are dropped from it, so after a successful run it holds just the keys the undo may
 * delete.
 */
#include "brisel/installer/util/create_reg_key_work_item.h"

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/win/registry.h"

namespace installer {

CreateRegKeyWorkItem::CreateRegKeyWorkItem(HKEY root,
                                           const std::wstring& path,
                                           REGSAM wow64_access)
    : root_(root), path_(path), wow64_access_(wow64_access) {}

CreateRegKeyWorkItem::~CreateRegKeyWorkItem() = default;

bool CreateRegKeyWorkItem::Perform() {
  if (path_.empty()) {
    VLOG(1) << "no key to create";
    return true;
  }
  key_list_.clear();
  // For A\B\C the list becomes A\B\C, A\B, A. The parent of the bare A is a dot, which ends the
  // climb.
  base::FilePath path(path_);
  while (true) {
    key_list_.push_back(path.value());
    const base::FilePath parent = path.DirName();
    if (parent == path || parent.value() == L".")
      break;
    path = parent;
  }

  // Going level by level from the end of the list yields a disposition for each key, which is how
  // new keys are told from old ones.
  for (size_t i = key_list_.size(); i > 0; --i) {
    const std::wstring key_path = key_list_[i - 1];
    base::win::RegistryKey key;
    DWORD disposition = 0;
    if (key.CreateWithDisposition(root_, key_path.c_str(), &disposition,
                                  KEY_READ | wow64_access_) != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to create " << key_path;
      return false;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
      VLOG(1) << "created " << key_path;
      key_created_ = true;
    } else if (disposition == REG_OPENED_EXISTING_KEY) {
      // Nothing can exist below a key that was created a moment ago, unless something else writes
      // to the same path.
      if (key_created_) {
        LOG(ERROR) << key_path << " exists, this is not expected.";
        return false;
      }
      // Not ours: the undo leaves it. It is the last of the list here.
      key_list_.pop_back();
    } else {
      LOG(ERROR) << "unkown disposition";
      return false;
    }
  }
  return true;
}

void CreateRegKeyWorkItem::Undo() {
  if (!key_created_)
    return;
  // Children come first in the list, so a parent can be empty by its turn. Keys that a failed run
  // never created just fail to open.
  for (const std::wstring& key_path : key_list_) {
    bool deleted = false;
    base::win::RegistryKey key;
    DWORD value_count = 0;
    if (key.Open(root_, key_path.c_str(), KEY_QUERY_VALUE | wow64_access_) ==
            ERROR_SUCCESS &&
        key.GetValueCount(&value_count) == ERROR_SUCCESS && value_count == 0) {
      key.Close();
      // Not recursive: a key that holds subkeys again stays.
      deleted = ::RegDeleteKeyExW(root_, key_path.c_str(), wow64_access_, 0) ==
                ERROR_SUCCESS;
    }
    if (deleted)
      VLOG(1) << "rollback: delete " << key_path;
    else
      VLOG(1) << "rollback: can not delete " << key_path;
  }
  key_created_ = false;
  key_list_.clear();
}

}  // namespace installer
