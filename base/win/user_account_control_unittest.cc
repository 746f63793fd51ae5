/*
 * Points the policy reader at a test key under HKEY_CURRENT_USER, so the machine's real setting is
 * neither read nor changed.
 */
#include "base/win/user_account_control.h"

#include <windows.h>

#include <string>

#include "base/win/test/test_registry_key.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

class UserAccountControlTest : public test::OwnRegistryKeyTest {
 protected:
  bool IsOn() const {
    return internal::IsUserAccountControlOnAt(HKEY_CURRENT_USER,
                                              path().c_str());
  }
};

TEST_F(UserAccountControlTest, OffOnlyWhenEnableLuaIsDwordZero) {
  EXPECT_TRUE(IsOn());  // Missing value.
  // The text "0" must not pass for the number 0.
  ASSERT_EQ(key_.WriteValueString(L"EnableLUA", L"0"), ERROR_SUCCESS);
  EXPECT_TRUE(IsOn());  // Another type.
  ASSERT_EQ(key_.WriteValueDW(L"EnableLUA", 1), ERROR_SUCCESS);
  EXPECT_TRUE(IsOn());
  ASSERT_EQ(key_.WriteValueDW(L"EnableLUA", 0), ERROR_SUCCESS);
  EXPECT_FALSE(IsOn());
  // The key itself is absent here, while the first check had a key without the value.
  EXPECT_TRUE(internal::IsUserAccountControlOnAt(
      HKEY_CURRENT_USER, (path() + L"\\missing").c_str()));
}

}  // namespace
}  // namespace base::win
