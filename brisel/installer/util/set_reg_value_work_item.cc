/*
 * Writes one registry value and remembers enough to take the write back. The public constructors
 * turn their argument into raw bytes plus a registry type and delegate to the private one, so
 * Perform handles strings and numbers alike. Perform probes for an old value, saves it when an
 * undo or the callback needs it, writes the new bytes and records the outcome in status_. Undo
 * depends on that status alone to choose between restoring, deleting and doing nothing, so Perform
 * has to run first.
 */
#include "brisel/installer/util/set_reg_value_work_item.h"

#include <cstring>
#include <utility>

#include "base/logging.h"
#include "base/win/registry.h"
#include "brisel/installer/util/registry_util.h"

namespace installer {
namespace {

// UTF-16 characters and one terminating NUL.
std::vector<uint8_t> StringData(const std::wstring& value) {
  // The NUL is part of the stored data: "hello" gives (5 + 1) * 2 = 12 bytes.
  std::vector<uint8_t> data((value.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data(), value.c_str(), data.size());
  return data;
}

// Copies the number's bytes as they lie in memory, little-endian on Windows: DWORD 5 becomes 05 00
// 00 00.
template <typename T>
std::vector<uint8_t> NumberData(T value) {
  std::vector<uint8_t> data(sizeof(value));
  std::memcpy(data.data(), &value, sizeof(value));
  return data;
}

// The text of REG_SZ data without its one trailing NUL.
std::wstring StringFromData(const std::vector<uint8_t>& data) {
  // Registry data need not be whole characters. A single byte gives empty text, and the division
  // drops an odd last byte, so 5 bytes give 2 characters.
  if (data.size() < sizeof(wchar_t))
    return std::wstring();
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  // Strings may be stored without a terminator, so a NUL is removed only if present, and just one.
  if (!text.empty() && text.back() == L'\0')
    text.pop_back();
  return text;
}

}  // namespace

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM wow64_access,
                                         const std::wstring& value_name,
                                         DWORD type,
                                         std::vector<uint8_t> data,
                                         bool overwrite)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      overwrite_(overwrite),
      wow64_access_(wow64_access),
      type_(type),
      value_(std::move(data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM wow64_access,
                                         const std::wstring& value_name,
                                         const std::wstring& value,
                                         bool overwrite)
    : SetRegValueWorkItem(root,
                          key_path,
                          wow64_access,
                          value_name,
                          REG_SZ,
                          StringData(value),
                          overwrite) {}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM wow64_access,
                                         const std::wstring& value_name,
                                         DWORD value,
                                         bool overwrite)
    : SetRegValueWorkItem(root,
                          key_path,
                          wow64_access,
                          value_name,
                          REG_DWORD,
                          NumberData(value),
                          overwrite) {}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM wow64_access,
                                         const std::wstring& value_name,
                                         int64_t value,
                                         bool overwrite)
    : SetRegValueWorkItem(root,
                          key_path,
                          wow64_access,
                          value_name,
                          REG_QWORD,
                          NumberData(value),
                          overwrite) {}

// The data stays empty until Perform runs the callback. Overwriting is fixed to true, since
// without it an existing value would end Perform before the callback.
SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM wow64_access,
                                         const std::wstring& value_name,
                                         ValueCallback value_callback)
    : SetRegValueWorkItem(root,
                          key_path,
                          wow64_access,
                          value_name,
                          REG_SZ,
                          {},
                          /*overwrite=*/true) {
  // Set in the body because a delegating constructor cannot also initialize members.
  value_callback_ = std::move(value_callback);
}

SetRegValueWorkItem::~SetRegValueWorkItem() = default;

// Succeeds without writing when a value exists and overwriting is off. A key that cannot be
// opened, an old value that cannot be saved and a failed write each fail the item.
bool SetRegValueWorkItem::Perform() {
  // Set up front so that each early return below leaves Undo with nothing to reverse.
  status_ = kUnchanged;
  base::win::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(),
                         KEY_READ | KEY_SET_VALUE | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << key_path_ << " error: " << result;
    return false;
  }

  // Asks only whether the value exists, so all outputs are null. Any result but "not found",
  // errors included, counts as an existing value and is sorted out below.
  result = ::RegQueryValueExW(key.Handle(), value_name_.c_str(), nullptr,
                              nullptr, nullptr, nullptr);
  if (result != ERROR_FILE_NOT_FOUND) {
    if (!overwrite_)
      return true;
    if (rollback_enabled() || value_callback_) {
      // The undo and the callback rely on the old value: one that cannot be
      // read is left as it is rather than lost.
      if (result == ERROR_SUCCESS) {
        result = ReadRegistryValueForUndo(key.Handle(), value_name_,
                                          &previous_type_, &previous_value_);
      }
      if (result != ERROR_SUCCESS) {
        LOG(ERROR) << "Failed to save original value " << value_name_
                   << ". Error: " << result;
        return false;
      }
      // Set only after a complete read, so kOverwritten implies that previous_type_ and
      // previous_value_ can be restored.
      has_previous_ = true;
    }
  }

  if (value_callback_) {
    // A missing value leaves previous_type_ at REG_NONE, so the callback gets empty text for it
    // just as for a value of another type.
    const std::wstring existing = previous_type_ == REG_SZ
                                      ? StringFromData(previous_value_)
                                      : std::wstring();
    // Running the callback consumes it, so it computes the value once. The result is stored with
    // its NUL like a plain string.
    value_ = StringData(std::move(value_callback_).Run(existing));
  }

  result = key.WriteValue(value_name_.c_str(), value_.data(),
                          static_cast<DWORD>(value_.size()), type_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write value " << key_path_ << " error: " << result;
    return false;
  }
  if (type_ == REG_SZ) {
    VLOG(1) << "Successfully wrote value " << StringFromData(value_) << " into "
            << key_path_;
  } else {
    VLOG(1) << "Successfully wrote into " << key_path_;
  }
  // Reached only after the write succeeded; from here on Undo has something to reverse.
  status_ = has_previous_ ? kOverwritten : kAdded;
  return true;
}

// Errors are only logged, as there is no result to return. If the key cannot be opened, the status
// stays as it was.
void SetRegValueWorkItem::Undo() {
  if (status_ == kUnchanged) {
    status_ = kRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  // Leaves out an item that was never performed and one already rolled back, so a second Undo
  // changes nothing.
  if (status_ != kAdded && status_ != kOverwritten)
    return;
  base::win::RegistryKey key;
  LONG result =
      key.Open(root_, key_path_.c_str(), KEY_SET_VALUE | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "rollback: can not open " << key_path_ << " error: " << result;
    return;
  }
  // The old type goes back along with the old bytes, so a REG_BINARY replaced by a string becomes
  // REG_BINARY again. An empty old value is written as null with size 0.
  if (status_ == kOverwritten) {
    result = key.WriteValue(
        value_name_.c_str(),
        previous_value_.empty() ? nullptr : previous_value_.data(),
        static_cast<DWORD>(previous_value_.size()), previous_type_);
    VLOG(1) << "rollback: restoring " << value_name_ << " error: " << result;
  } else {
    result = key.DeleteValue(value_name_.c_str());
    VLOG(1) << "rollback: deleting " << value_name_ << " error: " << result;
  }
  status_ = kRolledBack;
}

}  // namespace installer
