/*
 * Copies a registry key into a tree of KeyData nodes and writes such a tree back. The public
 * Initialize opens the top key and lets KeyData::Initialize recurse through the subkeys, while the
 * public WriteTo creates the top key and lets KeyData::WriteTo recurse the same way. A null
 * key_data_ stands for a key that did not exist, which both directions treat as success. The
 * registry can change during the copy, so the enumeration loops cope with names and data that grow
 * and with entries that vanish.
 */
#include "brisel/installer/util/registry_key_backup.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/registry.h"

namespace installer {
namespace {

// A key that keeps changing under the copy fails it rather than looping.
constexpr int kMaxRetriesPerIndex = 16;

// KEY_READ without KEY_NOTIFY: enough to list subkeys and query values, so a key that grants no
// notify right can still be copied.
constexpr REGSAM kKeyReadNoNotify =
    READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

struct ValueData {
  std::wstring name;
  std::vector<uint8_t> data;
  DWORD type = REG_NONE;
};

}  // namespace

// One node of the copy: the values of a single key plus a node for each subkey by name. It is
// defined here, so the header needs only the forward declaration.
class RegistryKeyBackup::KeyData {
 public:
  // Reads the values and subkeys of `key`, replacing what this holds.
  bool Initialize(HKEY key);
  bool WriteTo(HKEY key) const;

 private:
  std::vector<ValueData> values_;
  std::map<std::wstring, KeyData> subkeys_;
};

// Collects everything into locals and swaps them in at the end, so a failure at any depth leaves
// this node as it was. Values come first, then subkey names, then the recursion into each subkey.
bool RegistryKeyBackup::KeyData::Initialize(HKEY key) {
  DWORD num_subkeys = 0;
  DWORD max_subkey_name_len = 0;
  DWORD num_values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;
  LONG result =
      ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &num_subkeys,
                         &max_subkey_name_len, nullptr, &num_values,
                         &max_value_name_len, &max_value_len, nullptr, nullptr);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed getting info of key to backup, result: " << result;
    return false;
  }
  // The lengths reported by the info query leave out the terminating NUL, hence the extra
  // character: a longest name of 5 needs a buffer of 6. Both loops share this buffer.
  std::vector<wchar_t> name_buffer(
      std::max(max_subkey_name_len, max_value_name_len) + 1);
  // At least one byte, so data() points at real storage even when no value holds data.
  std::vector<uint8_t> value_buffer(std::max<DWORD>(max_value_len, 1));

  std::vector<ValueData> values;
  values.reserve(num_values);
  int retries = 0;
  // The index moves on only after a value is stored, and the retry count starts afresh with it.
  // The limit is the count from the info query, so values that push the total above it are not
  // read.
  for (DWORD index = 0; index < num_values;) {
    DWORD name_size = static_cast<DWORD>(name_buffer.size());
    DWORD value_size = static_cast<DWORD>(value_buffer.size());
    DWORD type = REG_NONE;
    // Both sizes are in-out: capacity going in, actual length coming out. They are therefore set
    // again from the buffers on each pass.
    result = ::RegEnumValueW(key, index, name_buffer.data(), &name_size,
                             nullptr, &type, value_buffer.data(), &value_size);
    if (result == ERROR_MORE_DATA && ++retries <= kMaxRetriesPerIndex) {
      // The value (or its name) grew since the info query; retry the index.
      if (value_size > value_buffer.size())
        value_buffer.resize(value_size);
      if (name_size + 1 > name_buffer.size())
        name_buffer.resize(name_size + 1);
      else
        name_buffer.resize(name_buffer.size() * 2);
      continue;
    }
    // Values deleted since the info query make the list shorter than num_values; what was read so
    // far is kept.
    if (result == ERROR_NO_MORE_ITEMS)
      break;
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed backing up value " << index
                 << ", result: " << result;
      return false;
    }
    ValueData& value = values.emplace_back();
    // On success name_size excludes the NUL and value_size is the byte count, so only this value's
    // part of the reused buffers is copied.
    value.name.assign(name_buffer.data(), name_size);
    value.data.assign(value_buffer.begin(), value_buffer.begin() + value_size);
    value.type = type;
    ++index;
    retries = 0;
  }

  std::map<std::wstring, KeyData> subkeys;
  retries = 0;
  for (DWORD index = 0; index < num_subkeys;) {
    DWORD name_size = static_cast<DWORD>(name_buffer.size());
    result = ::RegEnumKeyExW(key, index, name_buffer.data(), &name_size,
                             nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA && ++retries <= kMaxRetriesPerIndex) {
      // RegEnumKeyExW does not report the needed length: grow and retry.
      name_buffer.resize(
          std::max<size_t>(name_size + 1, name_buffer.size() * 2));
      continue;
    }
    if (result == ERROR_NO_MORE_ITEMS)
      break;
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed getting name of subkey " << index
                 << " for backup, result: " << result;
      return false;
    }
    // Only the name is recorded, with an empty node that the loop below fills.
    subkeys.try_emplace(std::wstring(name_buffer.data(), name_size));
    ++index;
    retries = 0;
  }

  // Runs after the enumeration is complete, since name_buffer and the index belong to that loop. A
  // subkey deleted in between fails the open and with it the whole copy.
  for (auto& [name, data] : subkeys) {
    base::win::RegistryKey subkey;
    result = subkey.Open(key, name.c_str(), kKeyReadNoNotify);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed opening subkey \"" << name
                 << "\" for backup, result: " << result;
      return false;
    }
    if (!data.Initialize(subkey.Handle())) {
      LOG(ERROR) << "Failed backing up subkey \"" << name << "\"";
      return false;
    }
  }

  values_.swap(values);
  subkeys_.swap(subkeys);
  return true;
}

// Writes this key's values before its subkeys and stops at the first failure, leaving in place
// what was already written.
bool RegistryKeyBackup::KeyData::WriteTo(HKEY key) const {
  for (const ValueData& value : values_) {
    // An empty name is the key's default value, passed as a null name. Empty data goes as null
    // with size 0, which keeps the type.
    const LONG result = ::RegSetValueExW(
        key, value.name.empty() ? nullptr : value.name.c_str(), 0, value.type,
        value.data.empty() ? nullptr : value.data.data(),
        static_cast<DWORD>(value.data.size()));
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed writing value \"" << value.name
                 << "\", result: " << result;
      return false;
    }
  }
  for (const auto& [name, data] : subkeys_) {
    base::win::RegistryKey subkey;
    const LONG result = subkey.Create(key, name.c_str(), KEY_WRITE);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed creating subkey \"" << name
                 << "\", result: " << result;
      return false;
    }
    if (!data.WriteTo(subkey.Handle())) {
      LOG(ERROR) << "Failed writing subkey \"" << name
                 << "\", result: " << result;
      return false;
    }
  }
  return true;
}

// Defined where KeyData is complete, because the unique_ptr member must be able to delete it.
RegistryKeyBackup::RegistryKeyBackup() = default;
RegistryKeyBackup::~RegistryKeyBackup() = default;

bool RegistryKeyBackup::Initialize(HKEY root,
                                   const wchar_t* key_path,
                                   REGSAM wow64_access) {
  base::win::RegistryKey key;
  const LONG result = key.Open(root, key_path, kKeyReadNoNotify | wow64_access);
  // A missing key also drops a copy from an earlier call, so a later WriteTo does not bring back
  // old data.
  if (result == ERROR_FILE_NOT_FOUND) {
    key_data_.reset();
    return true;
  }
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to open key at " << key_path
               << " to create backup, result: " << result;
    return false;
  }
  // Filled aside and moved into key_data_ only once the entire tree has been read.
  auto key_data = std::make_unique<KeyData>();
  if (!key_data->Initialize(key.Handle())) {
    LOG(ERROR) << "Failed to backup key at " << key_path;
    key_data_.reset();
    return false;
  }
  key_data_ = std::move(key_data);
  return true;
}

bool RegistryKeyBackup::WriteTo(HKEY root,
                                const wchar_t* key_path,
                                REGSAM wow64_access) const {
  if (!key_data_)
    return true;
  base::win::RegistryKey key;
  const LONG result = key.Create(root, key_path, KEY_WRITE | wow64_access);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to create destination key at " << key_path
               << " to write backup, result: " << result;
    return false;
  }
  if (!key_data_->WriteTo(key.Handle())) {
    LOG(ERROR) << "Failed to write key data.";
    return false;
  }
  return true;
}

}  // namespace installer
