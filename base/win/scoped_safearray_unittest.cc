/*
 * Checks against real OLE arrays that the scope holds the lock while it lives, gives it up at its
 * end, counts elements from the bounds and refuses null, two-dimensional or differently typed
 * arrays.
 */
#include "base/win/scoped_safearray.h"

#include <windows.h>

#include <oleauto.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(SafeArrayLockScopeTest, LocksAOneDimensionalArrayOfTheExpectedType) {
  SAFEARRAY* array = ::SafeArrayCreateVector(VT_I4, 0, 4);
  ASSERT_NE(array, nullptr);
  {
    std::optional<SafeArrayLockScope> lock =
        SafeArrayLockScope::Lock(array, VT_I4);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->array(), array);
    EXPECT_EQ(lock->type(), VT_I4);
    EXPECT_EQ(lock->size(), 4u);
    static_cast<LONG*>(lock->data())[3] = 77;
    // Locked: it cannot be destroyed meanwhile.
    EXPECT_EQ(::SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  }
  // Read back through the ordinary call after the scope has ended, which shows that the write went
  // to the array's own storage.
  LONG index = 3;
  LONG value = 0;
  ASSERT_EQ(::SafeArrayGetElement(array, &index, &value), S_OK);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(::SafeArrayDestroy(array), S_OK);
}

TEST(SafeArrayLockScopeTest, BoundsOtherThanZeroCountTheElements) {
  // The lower bound is 5 and the length 3, so the indexes run from 5 to 7.
  SAFEARRAY* array = ::SafeArrayCreateVector(VT_UI1, 5, 3);
  ASSERT_NE(array, nullptr);
  {
    std::optional<SafeArrayLockScope> lock =
        SafeArrayLockScope::Lock(array, VT_UI1);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->size(), 3u);
  }
  ::SafeArrayDestroy(array);
}

TEST(SafeArrayLockScopeTest, RefusesNullTwoDimensionalOrOtherTypes) {
  EXPECT_FALSE(SafeArrayLockScope::Lock(nullptr, VT_I4));

  // Each pair is an element count, then a lower bound: 2 by 3, both from 0.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  SAFEARRAY* matrix = ::SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(matrix, nullptr);
  EXPECT_FALSE(SafeArrayLockScope::Lock(matrix, VT_I4));
  EXPECT_EQ(::SafeArrayDestroy(matrix), S_OK);  // Left unlocked.

  SAFEARRAY* strings = ::SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(strings, nullptr);
  EXPECT_FALSE(SafeArrayLockScope::Lock(strings, VT_I4));
  EXPECT_EQ(::SafeArrayDestroy(strings), S_OK);
}

}  // namespace
}  // namespace base::win
