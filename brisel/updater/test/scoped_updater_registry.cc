#include "brisel/updater/test/scoped_updater_registry.h"

#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater::test {
namespace {

void Clear() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      base::win::DeleteKeyTree(root, L"Software\\Brackenfold\\Update", view);
    }
  }
}

}  // namespace

ScopedUpdaterRegistry::ScopedUpdaterRegistry() {
  Clear();
}

ScopedUpdaterRegistry::~ScopedUpdaterRegistry() {
  Clear();
}

void WriteString(HKEY root,
                 const std::wstring& key,
                 const wchar_t* name,
                 const std::wstring& value,
                 REGSAM view) {
  base::win::RegistryKey registry_key(root, key.c_str(), KEY_SET_VALUE | view);
  ASSERT_TRUE(registry_key.Valid()) << key;
  ASSERT_EQ(registry_key.WriteValueString(name, value), ERROR_SUCCESS);
}

void WriteDword(HKEY root,
                const std::wstring& key,
                const wchar_t* name,
                DWORD value,
                REGSAM view) {
  base::win::RegistryKey registry_key(root, key.c_str(), KEY_SET_VALUE | view);
  ASSERT_TRUE(registry_key.Valid()) << key;
  ASSERT_EQ(registry_key.WriteValueDW(name, value), ERROR_SUCCESS);
}

}  // namespace updater::test
