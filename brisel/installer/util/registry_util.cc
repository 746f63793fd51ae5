/*
 * Deletes registry keys and values, treating one that is already gone as success, and reads a
 * value whose size may change during the read. The deletions open the key with just the right they
 * need and fold the open and the delete into one result. The read first asks for the size, then
 * runs the test hook if one is set, then reads with a bounded number of retries.
 */
#include "brisel/installer/util/registry_util.h"

#include <utility>

#include "base/logging.h"
#include "base/win/registry.h"

namespace installer {
namespace {

// A value that keeps growing faster than it can be read fails the read.
constexpr int kMaxReadAttempts = 8;

// Returns a reference, so the setter and the read share one process-wide hook.
base::RepeatingCallback<void()>& ReadHook() {
  // Never destroyed: the hook may be read while the process exits.
  static auto* hook = new base::RepeatingCallback<void()>();
  return *hook;
}

}  // namespace

bool DeleteRegistryKey(HKEY root,
                       const std::wstring& key_path,
                       REGSAM wow64_access) {
  VLOG(1) << "Deleting registry key " << key_path;
  base::win::RegistryKey key;
  LONG result = key.Open(root, key_path.c_str(), DELETE | wow64_access);
  if (result == ERROR_SUCCESS)
    result = key.DeleteKey(L"", /*recursive=*/true);
  // Not found can come from the open or from the delete, when the key vanished in between; both
  // mean the work is done.
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    LOG(ERROR) << "Failed to delete registry key: " << key_path
               << " error: " << result;
    return false;
  }
  return true;
}

bool DeleteRegistryValue(HKEY root,
                         const std::wstring& key_path,
                         REGSAM wow64_access,
                         const std::wstring& value_name) {
  base::win::RegistryKey key;
  LONG result = key.Open(root, key_path.c_str(), KEY_SET_VALUE | wow64_access);
  if (result == ERROR_SUCCESS)
    result = key.DeleteValue(value_name.c_str());
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    LOG(ERROR) << "Failed to delete registry value: " << value_name
               << " error: " << result;
    return false;
  }
  return true;
}

LONG ReadRegistryValueForUndo(HKEY key,
                              const std::wstring& value_name,
                              DWORD* type,
                              std::vector<uint8_t>* data) {
  DWORD size = 0;
  DWORD value_type = REG_NONE;
  LONG result = ::RegQueryValueExW(key, value_name.c_str(), nullptr,
                                   &value_type, nullptr, &size);
  if (result != ERROR_SUCCESS)
    return result;
  // Runs once, ahead of the retry loop, so a changed value is met by the first read.
  if (ReadHook())
    ReadHook().Run();
  std::vector<uint8_t> buffer;
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    // A failed read stores the needed size in `size`, and the next pass uses it. If a value of 1
    // byte grows to 5000, the first read reports ERROR_MORE_DATA and 5000, and the second
    // succeeds.
    buffer.resize(size);
    // One spare byte keeps the pointer valid for an empty value.
    buffer.reserve(size + 1);
    result = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &value_type,
                                buffer.data(), &size);
    if (result != ERROR_MORE_DATA)
      break;
  }
  if (result != ERROR_SUCCESS)
    return result;
  // Trims the buffer to the bytes actually read, in case the value shrank after the size query.
  buffer.resize(size);
  *type = value_type;
  *data = std::move(buffer);
  return ERROR_SUCCESS;
}

void SetRegistryValueReadHookForTesting(base::RepeatingCallback<void()> hook) {
  ReadHook() = std::move(hook);
}

}  // namespace installer
