// Registry access: `RegistryKey` owns one open key in a chosen registry view,
// and two iterators walk the values or the subkeys of a key from the highest
// index down. Every operation returns the Windows error code (0 for success)
// and none of them logs.
#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base::win {

class RegistryKey {
 public:
  RegistryKey() = default;
  // Opens, or creates when `access` asks to set values, create subkeys or
  // create links. With a null root nothing is opened but the view bits of
  // `access` are kept.
  RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  LONG Create(HKEY root, const wchar_t* subkey, REGSAM access);
  // `disposition` receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  LONG CreateWithDisposition(HKEY root,
                             const wchar_t* subkey,
                             DWORD* disposition,
                             REGSAM access);
  LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  // Replaces the held key by its subkey `relative_subkey`. The view bits of
  // `access` must be those of the held key.
  LONG OpenKey(const wchar_t* relative_subkey, REGSAM access);
  // Predefined root keys are never closed.
  void Close();

  bool Valid() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }
  // The KEY_WOW64_32KEY / KEY_WOW64_64KEY bits the key was opened with.
  REGSAM view() const { return wow64access_; }

  bool HasValue(const wchar_t* name) const;
  // Sets `count` to the number of values, or returns the error.
  LONG GetValueCount(DWORD* count) const;

  // REG_SZ and REG_EXPAND_SZ (expanded) values of up to 1024 characters;
  // `out` is written only on success.
  LONG ReadValue(const wchar_t* name, std::wstring* out) const;
  // REG_DWORD, or REG_BINARY of exactly 4 bytes; ERROR_CANTREAD for other
  // types and sizes.
  LONG ReadValueDW(const wchar_t* name, DWORD* out) const;
  LONG QueryValueRaw(const wchar_t* name,
                     void* data,
                     DWORD* size_bytes,
                     DWORD* type) const;

  LONG WriteValue(const wchar_t* name,
                  const void* data,
                  DWORD size_bytes,
                  DWORD type);
  LONG WriteValueDW(const wchar_t* name, DWORD value);
  // A REG_SZ whose stored size counts the terminating NUL.
  LONG WriteValueString(const wchar_t* name, const std::wstring& value);
  LONG DeleteValue(const wchar_t* name);

  // Deletes the subkey `name`, which must exist. Not recursive: a key with
  // subkeys is not deleted. Recursive: the whole tree. A symbolic link is
  // deleted as the link and never followed.
  LONG DeleteKey(const wchar_t* name, bool recursive);

 private:
  // Holds `key` after closing the previous one.
  void Adopt(HKEY key, REGSAM access);

  HKEY key_ = nullptr;
  REGSAM wow64access_ = 0;
};

// Deletes `name` under `parent` with all its subkeys; a missing key counts
// as deleted (0).
LONG DeleteKeyTree(HKEY parent, const wchar_t* name, REGSAM wow64access);

// The values of a key, from the highest index down to 0.
class RegistryValueIterator {
 public:
  RegistryValueIterator(HKEY root, const wchar_t* subkey);
  RegistryValueIterator(const RegistryValueIterator&) = delete;
  RegistryValueIterator& operator=(const RegistryValueIterator&) = delete;
  ~RegistryValueIterator();

  bool Valid() const;
  void Advance();

  const wchar_t* Name() const { return name_.c_str(); }
  // NUL-terminated after the data.
  const wchar_t* Value() const { return value_.data(); }
  DWORD ValueSize() const { return value_size_; }
  DWORD Type() const { return type_; }
  int index() const { return index_; }

 private:
  bool Read();

  HKEY key_ = nullptr;
  int index_ = -1;
  std::wstring name_;
  std::vector<wchar_t> value_;
  DWORD value_size_ = 0;
  DWORD type_ = REG_NONE;
};

// The subkeys of a key, from the highest index down to 0, so the current
// subkey may be deleted while iterating.
class RegistryKeyIterator {
 public:
  RegistryKeyIterator(HKEY root, const wchar_t* subkey, REGSAM wow64access = 0);
  RegistryKeyIterator(const RegistryKeyIterator&) = delete;
  RegistryKeyIterator& operator=(const RegistryKeyIterator&) = delete;
  ~RegistryKeyIterator();

  bool Valid() const;
  void Advance();

  const wchar_t* Name() const { return name_; }
  int index() const { return index_; }

 private:
  void Read();

  HKEY key_ = nullptr;
  int index_ = -1;
  wchar_t name_[MAX_PATH] = {};
};

}  // namespace base::win

#endif  // BASE_WIN_REGISTRY_H_
