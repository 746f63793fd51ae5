#include "base/win/test/test_registry_key.h"

#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace base::win::test {

TestRegistryKey::TestRegistryKey(const std::wstring& name) {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  const std::string test =
      info ? std::string(info->test_suite_name()) + "." + info->name()
           : std::string("NoTest");
  path_ = std::wstring(kTestRegistryRoot) + L"\\" + ConvertUTF8ToWide(test) +
          name + L"-" + std::to_wstring(::GetCurrentProcessId());
  DeleteKeyTree(HKEY_CURRENT_USER, path_.c_str(), 0);
  RegistryKey key;
  EXPECT_EQ(key.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_WRITE),
            ERROR_SUCCESS);
}

TestRegistryKey::~TestRegistryKey() {
  // A link left below the key goes as the link, not as its target.
  DeleteKeyTree(HKEY_CURRENT_USER, path_.c_str(), 0);
  // Only when no other test's key is left.
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestRegistryRoot);
}

void OwnRegistryKeyTest::SetUp() {
  ASSERT_EQ(key_.Create(HKEY_CURRENT_USER, path().c_str(), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
}

}  // namespace base::win::test
