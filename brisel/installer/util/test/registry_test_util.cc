/*
 * Reads, writes and dumps registry values as raw type and bytes, so that tests can compare them
 * without any string conversion. DumpRegTree opens the top key and DumpInto walks down from it,
 * adding to one shared map whose sorted keys make the enumeration order irrelevant. The
 * single-value helpers open the key anew on each call, with the caller's view flag added to the
 * access mask. ScopedMachineTestKey supplies a path to work under and removes it afterwards, and
 * SampleValues supplies content to write there.
 */
#include "brisel/installer/util/test/registry_test_util.h"

#include <cstring>

#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace installer::test {
namespace {

// Adds the values of `key` first, then recurses into each subkey with its name appended to
// `prefix`. Value x in subkey a of the dumped key is stored as "\a|x", and the default value of
// the dumped key itself as "|".
void DumpInto(HKEY key, const std::wstring& prefix, RegTree* tree) {
  DWORD value_count = 0;
  DWORD subkey_count = 0;
  ASSERT_EQ(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkey_count,
                               nullptr, nullptr, &value_count, nullptr, nullptr,
                               nullptr, nullptr),
            ERROR_SUCCESS);
  // Without this placeholder an empty key would leave no trace in the dump, and its creation or
  // removal would go unnoticed.
  if (value_count == 0)
    (*tree)[prefix + L"|*"] = RegValue();
  for (DWORD i = 0; i < value_count; ++i) {
    // Registry value names have at most 16383 characters, so this holds the longest one and its
    // terminator.
    wchar_t name[16384];
    DWORD name_size = 16384;
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer this call only yields the type and the size in bytes.
    ASSERT_EQ(::RegEnumValueW(key, i, name, &name_size, nullptr, &type, nullptr,
                              &size),
              ERROR_SUCCESS);
    RegValue value;
    value.type = type;
    value.data.resize(size);
    // The call above replaced the buffer size with the length of the name, so it must be reset
    // before the name is read again.
    name_size = 16384;
    ASSERT_EQ(::RegEnumValueW(key, i, name, &name_size, nullptr, &type,
                              value.data.data(), &size),
              ERROR_SUCCESS);
    value.data.resize(size);
    (*tree)[prefix + L"|" + std::wstring(name, name_size)] = value;
  }
  for (DWORD i = 0; i < subkey_count; ++i) {
    // Key names are limited to 255 characters plus the terminator.
    wchar_t name[256];
    DWORD name_size = 256;
    ASSERT_EQ(::RegEnumKeyExW(key, i, name, &name_size, nullptr, nullptr,
                              nullptr, nullptr),
              ERROR_SUCCESS);
    HKEY subkey = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(key, name, 0, KEY_READ, &subkey), ERROR_SUCCESS);
    DumpInto(subkey, prefix + L"\\" + name, tree);
    ::RegCloseKey(subkey);
  }
}

}  // namespace

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// RegValue.
void PrintTo(const RegValue& value, std::ostream* out) {
  *out << "{type " << value.type << ", " << value.data.size() << " bytes:";
  // The cast prints numbers instead of characters, so 0xff appears as 255. Stopping at 16 keeps
  // large values from flooding the message.
  for (size_t i = 0; i < value.data.size() && i < 16; ++i)
    *out << " " << static_cast<int>(value.data[i]);
  *out << "}";
}

RegTree DumpRegTree(HKEY root, const std::wstring& path, REGSAM view) {
  RegTree tree;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) !=
      ERROR_SUCCESS) {
    return tree;
  }
  DumpInto(key, L"", &tree);
  ::RegCloseKey(key);
  return tree;
}

// Also false when the key exists but cannot be opened for querying.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
  base::win::RegistryKey key;
  return key.Open(root, path.c_str(), KEY_QUERY_VALUE | view) == ERROR_SUCCESS;
}

std::wstring ReadString(HKEY root,
                        const std::wstring& path,
                        REGSAM view,
                        const wchar_t* name) {
  base::win::RegistryKey key;
  std::wstring value;
  if (key.Open(root, path.c_str(), KEY_QUERY_VALUE | view) != ERROR_SUCCESS ||
      key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return value;
}

bool ReadRegValue(HKEY root,
                  const std::wstring& path,
                  REGSAM view,
                  const wchar_t* name,
                  RegValue* value) {
  base::win::RegistryKey key;
  // `value` is left untouched if this open or the size query fails; after that its type and data
  // are overwritten even if the second read fails.
  if (key.Open(root, path.c_str(), KEY_QUERY_VALUE | view) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  DWORD type = 0;
  if (key.QueryValueRaw(name, nullptr, &size, &type) != ERROR_SUCCESS)
    return false;
  value->type = type;
  // The spare byte keeps the buffer pointer non-null for a value of zero length; the resize after
  // the read drops it again.
  value->data.resize(size + 1);
  if (key.QueryValueRaw(name, value->data.data(), &size, &type) !=
      ERROR_SUCCESS) {
    return false;
  }
  value->data.resize(size);
  return true;
}

void WriteRegValue(HKEY root,
                   const std::wstring& path,
                   REGSAM view,
                   const wchar_t* name,
                   const RegValue& value) {
  base::win::RegistryKey key(root, path.c_str(), KEY_SET_VALUE | view);
  ASSERT_TRUE(key.Valid()) << path;
  ASSERT_EQ(
      key.WriteValue(name, value.data.empty() ? nullptr : value.data.data(),
                     static_cast<DWORD>(value.data.size()), value.type),
      ERROR_SUCCESS);
}

// Only makes up the name; nothing is created in the registry until a test writes below the path.
ScopedMachineTestKey::ScopedMachineTestKey()
    : path_(L"Software\\BriselWorkItemTest" +
            base::ConvertUTF8ToWide(base::GenerateRandomUuidString())) {}

// A test may have written through either view, so the tree is deleted from both.
ScopedMachineTestKey::~ScopedMachineTestKey() {
  base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_32KEY);
  base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_64KEY);
}

std::vector<std::pair<std::wstring, RegValue>> SampleValues() {
  auto bytes = [](const void* data, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(begin, begin + size);
  };
  // The sizeof of these arrays counts the terminator, so it becomes part of the stored data: 11
  // characters, 22 bytes here.
  const wchar_t sz[] = L"text value";
  const wchar_t expand_sz[] = L"%SystemRoot%\\x";
  // The literal's implicit terminator supplies the second NUL that ends a REG_MULTI_SZ list: 9
  // characters in all.
  const wchar_t multi_sz[] = L"one\0two\0";
  const DWORD dword = 0xdeadbeef;
  const uint64_t qword = 0x0123456789abcdefULL;
  const uint8_t binary[] = {0, 1, 2, 0xff, 0x80, 0};
  // A value larger than any read buffer the items start with.
  std::vector<uint8_t> large(70000);
  // Byte values wrap modulo 256, e.g. index 37 gives 259, stored as 3. Neighbouring bytes differ,
  // so shifted or repeated chunks show up in a comparison.
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<uint8_t>(i * 7);
  // Includes the unnamed default value and two values without any data, the cases where a null or
  // empty buffer matters.
  return {
      {L"", {REG_SZ, {}}},
      {L"sz", {REG_SZ, bytes(sz, sizeof(sz))}},
      {L"expand", {REG_EXPAND_SZ, bytes(expand_sz, sizeof(expand_sz))}},
      {L"multi", {REG_MULTI_SZ, bytes(multi_sz, sizeof(multi_sz))}},
      {L"dword", {REG_DWORD, bytes(&dword, sizeof(dword))}},
      {L"qword", {REG_QWORD, bytes(&qword, sizeof(qword))}},
      {L"binary", {REG_BINARY, bytes(binary, sizeof(binary))}},
      {L"none", {REG_NONE, {}}},
      {L"large", {REG_BINARY, large}},
  };
}

}  // namespace installer::test
