/*
 * Wraps registry keys in an owning handle, deletes keys and whole trees, and iterates over values
 * and subkeys. RegistryKey gets a new handle through Adopt, which replaces the old one and
 * remembers the WOW64 view, so that DeleteKey later works in the same view. Both deletion paths
 * open links as links and try DeleteIfLink first, which keeps them from reaching a link's target.
 * The iterators take the entry count when they are constructed and walk from the last index down
 * to 0, with -1 as the end.
 */
#include "base/win/registry.h"

#include <winternl.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {

namespace {

constexpr REGSAM kWow64AccessMask = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// Characters ReadValue reads and expands at most.
constexpr DWORD kMaxStringLength = 1024;

// Predefined root keys are the HKEY values with the top bit set.
bool IsPredefinedKey(HKEY key) {
  // The root constants are sign-extended on 64-bit Windows, so 0x80000002 becomes
  // 0xFFFFFFFF80000002, which is negative as an intptr_t.
  return reinterpret_cast<intptr_t>(key) < 0;
}

void CloseKey(HKEY key) {
  if (key && !IsPredefinedKey(key))
    ::RegCloseKey(key);
}

using NtDeleteKeyFunction = NTSTATUS(NTAPI*)(HANDLE);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

// GetModuleHandleW adds no reference to the module, so there is nothing to free.
FARPROC GetNtdllExport(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll ? ::GetProcAddress(ntdll, name) : nullptr;
}

LONG NtStatusToError(NTSTATUS status) {
  static const auto to_dos_error =
      reinterpret_cast<RtlNtStatusToDosErrorFunction>(
          GetNtdllExport("RtlNtStatusToDosError"));
  // Without the translation the caller still gets an error, never ERROR_SUCCESS.
  if (!to_dos_error)
    return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(to_dos_error(status));
}

// Deletes `key` itself when it is a symbolic link, so the link's target is
// never reached. `handled` tells whether the key was a link (or could not be
// told apart from one); the result is then the outcome.
LONG DeleteIfLink(HKEY key, bool* handled) {
  // With no data buffer the query returns only the type, which is enough to recognize a link.
  DWORD type = REG_NONE;
  const LONG query = ::RegQueryValueExW(key, L"SymbolicLinkValue", nullptr,
                                        &type, nullptr, nullptr);
  if (query == ERROR_FILE_NOT_FOUND ||
      (query == ERROR_SUCCESS && type != REG_LINK)) {
    *handled = false;
    return ERROR_SUCCESS;
  }
  *handled = true;
  // A key that could not be examined counts as handled, so callers return this error and do not go
  // on to delete it.
  if (query != ERROR_SUCCESS)
    return query;
  static const auto nt_delete_key =
      reinterpret_cast<NtDeleteKeyFunction>(GetNtdllExport("NtDeleteKey"));
  if (!nt_delete_key)
    return ERROR_ACCESS_DENIED;
  // Deletes by handle. The callers opened the key with REG_OPTION_OPEN_LINK, so the handle stands
  // for the link itself.
  const NTSTATUS status = nt_delete_key(key);
  return status == 0 ? ERROR_SUCCESS : NtStatusToError(status);
}

}  // namespace

RegistryKey::RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access) {
  // Without a root nothing is opened; only the WOW64 view is kept.
  if (!root) {
    wow64access_ = access & kWow64AccessMask;
    return;
  }
  // Any right that writes makes the constructor create a missing key; with read rights alone a
  // missing key stays an error and the object stays empty.
  if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK))
    Create(root, subkey, access);
  else
    Open(root, subkey, access);
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)),
      wow64access_(std::exchange(other.wow64access_, 0)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Without this check, assigning an object to itself would close its own key.
  if (this != &other) {
    Close();
    key_ = std::exchange(other.key_, nullptr);
    wow64access_ = std::exchange(other.wow64access_, 0);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  Close();
}

// Takes ownership of `key`. Callers reach this only after a successful open or create, so a failed
// call leaves the previous key and view in place.
void RegistryKey::Adopt(HKEY key, REGSAM access) {
  CloseKey(key_);
  key_ = key;
  wow64access_ = access & kWow64AccessMask;
}

LONG RegistryKey::Create(HKEY root, const wchar_t* subkey, REGSAM access) {
  DWORD disposition = 0;
  return CreateWithDisposition(root, subkey, &disposition, access);
}

LONG RegistryKey::CreateWithDisposition(HKEY root,
                                        const wchar_t* subkey,
                                        DWORD* disposition,
                                        REGSAM access) {
  HKEY key = nullptr;
  const LONG result =
      ::RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access, nullptr, &key, disposition);
  if (result == ERROR_SUCCESS)
    Adopt(key, access);
  return result;
}

LONG RegistryKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  HKEY key = nullptr;
  const LONG result = ::RegOpenKeyExW(root, subkey, 0, access, &key);
  if (result == ERROR_SUCCESS)
    Adopt(key, access);
  return result;
}

LONG RegistryKey::OpenKey(const wchar_t* relative_subkey, REGSAM access) {
  if (!key_)
    return ERROR_INVALID_HANDLE;
  // A relative open must ask for the same WOW64 view the current key was opened with.
  CHECK_EQ(access & kWow64AccessMask, wow64access_);
  HKEY key = nullptr;
  // The new key is opened relative to the old one, so the old handle must stay open until Adopt
  // swaps them.
  const LONG result = ::RegOpenKeyExW(key_, relative_subkey, 0, access, &key);
  if (result == ERROR_SUCCESS)
    Adopt(key, access);
  return result;
}

void RegistryKey::Close() {
  if (!key_)
    return;
  CloseKey(key_);
  key_ = nullptr;
  wow64access_ = 0;
}

bool RegistryKey::HasValue(const wchar_t* name) const {
  // Asks for neither type nor data, so the value's size and type make no difference.
  return ::RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

LONG RegistryKey::GetValueCount(DWORD* count) const {
  DWORD values = 0;
  const LONG result =
      ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  if (result == ERROR_SUCCESS)
    *count = values;
  return result;
}

LONG RegistryKey::ReadValue(const wchar_t* name, std::wstring* out) const {
  // One spare character past the offered room keeps a value stored without
  // its terminator NUL-terminated for the expansion.
  wchar_t raw[kMaxStringLength + 1] = {};
  // The size is in bytes: 1024 characters are 2048 bytes. A larger value makes the query fail, and
  // its error is returned with `out` unchanged.
  DWORD size = kMaxStringLength * sizeof(wchar_t);
  DWORD type = REG_SZ;
  const LONG result = ::RegQueryValueExW(key_, name, nullptr, &type,
                                         reinterpret_cast<BYTE*>(raw), &size);
  if (result != ERROR_SUCCESS)
    return result;
  if (type == REG_SZ) {
    // The stored data may or may not include a terminator; the text ends at the first NUL or after
    // 1024 characters.
    out->assign(raw, ::wcsnlen(raw, kMaxStringLength));
    return ERROR_SUCCESS;
  }
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[kMaxStringLength] = {};
    const DWORD count =
        ::ExpandEnvironmentStringsW(raw, expanded, kMaxStringLength);
    // The count includes the terminator, so 1024 still fits, while 1025 means that the buffer was
    // too small.
    if (count == 0 || count > kMaxStringLength)
      return ERROR_MORE_DATA;
    out->assign(expanded, ::wcsnlen(expanded, kMaxStringLength));
    return ERROR_SUCCESS;
  }
  return ERROR_CANTREAD;
}

LONG RegistryKey::ReadValueDW(const wchar_t* name, DWORD* out) const {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = REG_DWORD;
  const LONG result = ::RegQueryValueExW(
      key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (result != ERROR_SUCCESS)
    return result;
  // Four bytes of REG_BINARY are accepted as a DWORD. A shorter value, say 2 bytes, passes the
  // query and is turned down here by its size.
  if ((type != REG_DWORD && type != REG_BINARY) || size != sizeof(value))
    return ERROR_CANTREAD;
  *out = value;
  return ERROR_SUCCESS;
}

// Hands the stored bytes over unchanged, so string data may lack a terminator.
LONG RegistryKey::QueryValueRaw(const wchar_t* name,
                                void* data,
                                DWORD* size_bytes,
                                DWORD* type) const {
  return ::RegQueryValueExW(key_, name, nullptr, type, static_cast<BYTE*>(data),
                            size_bytes);
}

LONG RegistryKey::WriteValue(const wchar_t* name,
                             const void* data,
                             DWORD size_bytes,
                             DWORD type) {
  return ::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data),
                          size_bytes);
}

LONG RegistryKey::WriteValueDW(const wchar_t* name, DWORD value) {
  return WriteValue(name, &value, sizeof(value), REG_DWORD);
}

LONG RegistryKey::WriteValueString(const wchar_t* name,
                                   const std::wstring& value) {
  // The terminator is stored too: "abc" takes (3 + 1) * 2 = 8 bytes. The sum is done in size_t so
  // that the check can catch a size that would not fit a DWORD.
  const size_t size = (value.size() + 1) * sizeof(wchar_t);
  if (size > MAXDWORD)
    return ERROR_INVALID_PARAMETER;
  return WriteValue(name, value.c_str(), static_cast<DWORD>(size), REG_SZ);
}

LONG RegistryKey::DeleteValue(const wchar_t* name) {
  return ::RegDeleteValueW(key_, name);
}

LONG RegistryKey::DeleteKey(const wchar_t* name, bool recursive) {
  if (!key_)
    return ERROR_INVALID_HANDLE;
  HKEY target = nullptr;
  // Opens a link itself and not its target. DELETE is for the removal, KEY_QUERY_VALUE for the
  // look at the type in DeleteIfLink.
  LONG result =
      ::RegOpenKeyExW(key_, name, REG_OPTION_OPEN_LINK,
                      wow64access_ | DELETE | KEY_QUERY_VALUE, &target);
  if (result != ERROR_SUCCESS)
    return result;
  // Having opened the key first means that a missing key is reported as an error here, whereas
  // DeleteKeyTree counts it as success.
  if (recursive) {
    ::RegCloseKey(target);
    return DeleteKeyTree(key_, name, wow64access_);
  }
  bool handled = false;
  result = DeleteIfLink(target, &handled);
  // The empty name stands for the opened key itself. This deletion fails when the key still has
  // subkeys.
  if (!handled)
    result = ::RegDeleteKeyExW(target, L"", wow64access_, 0);
  ::RegCloseKey(target);
  return result;
}

LONG DeleteKeyTree(HKEY parent, const wchar_t* name, REGSAM wow64access) {
  HKEY key = nullptr;
  LONG result = ::RegOpenKeyExW(
      parent, name, REG_OPTION_OPEN_LINK,
      wow64access | DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key);
  // A key that is already gone is the wanted outcome, also for a child that vanishes between
  // enumeration and deletion.
  if (result == ERROR_FILE_NOT_FOUND)
    return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS)
    return result;
  bool handled = false;
  result = DeleteIfLink(key, &handled);
  // A link inside the tree is removed as a link, and the recursion does not go down into its
  // target.
  if (handled) {
    ::RegCloseKey(key);
    return result;
  }
  // A key without subkeys goes at once; the loop below is needed only when this fails.
  if (::RegDeleteKeyExW(key, L"", wow64access, 0) == ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return ERROR_SUCCESS;
  }
  for (;;) {
    // Each deleted child moves the next one to index 0.
    wchar_t subkey[256];
    // Key names have at most 255 characters, so 256 leaves room for the terminator. The call
    // overwrites the length, so it is set again on each pass.
    DWORD length = static_cast<DWORD>(std::size(subkey));
    if (::RegEnumKeyExW(key, 0, subkey, &length, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
      break;
    }
    // Stopping on failure matters: index 0 would keep returning the child that cannot be deleted.
    if (DeleteKeyTree(key, subkey, wow64access) != ERROR_SUCCESS)
      break;
  }
  // This last attempt decides the result. If a child was left behind, the key is not empty and the
  // error comes from here.
  result = ::RegDeleteKeyExW(key, L"", wow64access, 0);
  ::RegCloseKey(key);
  return result;
}

namespace {

// Room for a value name on the first read; a longer one is read again with
// the registry's maximum.
constexpr DWORD kFirstNameRoom = 263;
// Value names have at most 16,383 characters, plus the terminator.
constexpr DWORD kMaxNameRoom = 16384;
constexpr size_t kFirstValueLength = MAX_PATH;

// Opens `subkey` and reads its value or subkey count; null when either
// fails.
HKEY OpenForIteration(HKEY root,
                      const wchar_t* subkey,
                      REGSAM access,
                      bool count_values,
                      DWORD* count) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, subkey, 0, access, &key) != ERROR_SUCCESS)
    return nullptr;
  // Only one of the two counts is requested, depending on `count_values`; the other pointer is
  // null.
  const LONG result = ::RegQueryInfoKeyW(
      key, nullptr, nullptr, nullptr, count_values ? nullptr : count, nullptr,
      nullptr, count_values ? count : nullptr, nullptr, nullptr, nullptr,
      nullptr);
  if (result != ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return nullptr;
  }
  return key;
}

}  // namespace

RegistryValueIterator::RegistryValueIterator(HKEY root, const wchar_t* subkey)
    : value_(kFirstValueLength, L'\0') {
  name_.reserve(kFirstNameRoom);
  DWORD count = 0;
  key_ =
      OpenForIteration(root, subkey, KEY_READ, /*count_values=*/true, &count);
  // An empty key gives 0 - 1 = -1, which Valid takes as the end.
  if (key_)
    index_ = static_cast<int>(count) - 1;
  Read();
}

RegistryValueIterator::~RegistryValueIterator() {
  CloseKey(key_);
}

bool RegistryValueIterator::Valid() const {
  return key_ && index_ != -1;
}

void RegistryValueIterator::Advance() {
  if (index_ != -1)
    --index_;
  Read();
}

bool RegistryValueIterator::Read() {
  if (Valid()) {
    // Offers the whole capacity, so once a long name has made the string grow, later reads start
    // with the larger room.
    DWORD name_room =
        static_cast<DWORD>(std::max<size_t>(name_.capacity(), kFirstNameRoom));
    name_.resize(name_room);
    DWORD offered_name_room = name_room;
    // One character is held back for the terminator: 260 characters offer 259 * 2 = 518 bytes.
    DWORD data_room = static_cast<DWORD>((value_.size() - 1) * sizeof(wchar_t));
    LONG result =
        ::RegEnumValueW(key_, index_, name_.data(), &name_room, nullptr, &type_,
                        reinterpret_cast<BYTE*>(value_.data()), &data_room);
    if (result == ERROR_MORE_DATA) {
      // Rounds an odd byte count up to whole characters: 601 bytes need 301, and the buffer gets
      // 302 with the terminator.
      const size_t needed = (static_cast<size_t>(data_room) + 1) / 2;
      if (needed >= value_.size())
        value_.assign(needed + 1, L'\0');
      data_room = static_cast<DWORD>((value_.size() - 1) * sizeof(wchar_t));
      // A name length that came back unchanged may mean that the name did not fit, so the retry
      // offers the maximum. Otherwise the first room was enough and is offered again.
      name_room =
          name_room == offered_name_room ? kMaxNameRoom : offered_name_room;
      name_.resize(name_room);
      result = ::RegEnumValueW(key_, index_, name_.data(), &name_room, nullptr,
                               &type_, reinterpret_cast<BYTE*>(value_.data()),
                               &data_room);
    }
    if (result == ERROR_SUCCESS) {
      // On success the length excludes the terminator, so the string shrinks to the name itself.
      name_.resize(name_room);
      value_size_ = data_room;
      // The terminator goes after the last character, even a half-filled one: 5 bytes put it at
      // index 3. The character held back above keeps this index in range.
      value_[(static_cast<size_t>(data_room) + 1) / 2] = L'\0';
      return true;
    }
  }
  // Reached at the end and after a failed read. The index is not touched, so after a failure
  // Advance still moves on to the next entry.
  name_.clear();
  value_[0] = L'\0';
  value_size_ = 0;
  return false;
}

RegistryKeyIterator::RegistryKeyIterator(HKEY root,
                                         const wchar_t* subkey,
                                         REGSAM wow64access) {
  DWORD count = 0;
  // The view bits are added to KEY_READ, so the caller chooses which registry view is listed.
  key_ = OpenForIteration(root, subkey, KEY_READ | wow64access,
                          /*count_values=*/false, &count);
  if (key_)
    index_ = static_cast<int>(count) - 1;
  Read();
}

RegistryKeyIterator::~RegistryKeyIterator() {
  CloseKey(key_);
}

bool RegistryKeyIterator::Valid() const {
  return key_ && index_ != -1;
}

void RegistryKeyIterator::Advance() {
  if (index_ != -1)
    --index_;
  Read();
}

void RegistryKeyIterator::Read() {
  // Cleared first, so the name is empty once the iteration has ended.
  name_[0] = L'\0';
  if (!Valid())
    return;
  DWORD room = static_cast<DWORD>(std::size(name_));
  if (::RegEnumKeyExW(key_, index_, name_, &room, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
    // A subkey that cannot be read shows up as an empty name while Valid stays true.
    name_[0] = L'\0';
  }
}

}  // namespace base::win
