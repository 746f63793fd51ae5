/*
 * Creates two keys under a random name in the real HKCU, points HKLM and HKCU at them for the
 * object's lifetime, then restores the roots and deletes the keys. The write helpers take a root,
 * so while such an object lives, what they write to HKLM or HKCU lands in those keys.
 */
#include "brisel/updater/test/scoped_updater_registry.h"

#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater::test {
namespace {

HKEY CreateKey(const std::wstring& path) {
  HKEY key = nullptr;
  EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

}  // namespace

ScopedUpdaterRegistry::ScopedUpdaterRegistry()
    : test_key_(L"Software\\BriselRegistryTest\\" +
                base::ConvertUTF8ToWide(base::GenerateRandomUuidString())) {
  // Both keys are created before either override: once HKCU is redirected, the same path would be
  // looked up inside the test's own key.
  machine_ = CreateKey(test_key_ + L"\\HKLM");
  user_ = CreateKey(test_key_ + L"\\HKCU");
  EXPECT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
}

ScopedUpdaterRegistry::~ScopedUpdaterRegistry() {
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegCloseKey(machine_);
  ::RegCloseKey(user_);
  // Runs after the HKCU override is lifted, since test_key_ is a path in the real HKCU.
  base::win::DeleteKeyTree(HKEY_CURRENT_USER, test_key_.c_str(), 0);
}

void WriteString(HKEY root,
                 const std::wstring& key,
                 const wchar_t* name,
                 const std::wstring& value,
                 REGSAM view) {
  base::win::RegistryKey registry_key(root, key.c_str(), KEY_SET_VALUE | view);
  // A failed assertion returns from this helper only; the calling test goes on.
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
