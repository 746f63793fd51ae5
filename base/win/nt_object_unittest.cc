/*
 * Runs the native queries on real event handles, on pseudo and null handles, and after a failed
 * file open. Output variables start with a marker value wherever a test must show that a failed
 * query leaves them alone.
 */
#include "base/win/nt_object.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace base::win {
namespace {

constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);

// A status of 0 is success, and the name must come back without a terminator or padding.
TEST(NtObjectTest, ObjectTypeNameOfAnEventIsEvent) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::wstring name;
  EXPECT_EQ(GetObjectTypeName(event, &name), 0);
  EXPECT_EQ(name, L"Event");
  ::CloseHandle(event);
}

TEST(NtObjectTest, ObjectTypeNameOfPseudoAndNullHandlesIsInvalidHandle) {
  std::wstring name = L"untouched";
  // The current process and thread handles are constants, not entries in the handle table, so they
  // are refused like null.
  EXPECT_EQ(GetObjectTypeName(::GetCurrentProcess(), &name),
            kStatusInvalidHandle);
  EXPECT_EQ(GetObjectTypeName(::GetCurrentThread(), &name),
            kStatusInvalidHandle);
  EXPECT_EQ(GetObjectTypeName(nullptr, &name), kStatusInvalidHandle);
  EXPECT_EQ(name, L"untouched");
}

TEST(NtObjectTest, GrantedAccessIsWhatTheHandleWasOpenedWith) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE narrow = nullptr;
  // Without DUPLICATE_SAME_ACCESS the new handle gets just SYNCHRONIZE. Both handles name one
  // event, so differing results show that the rights belong to the handle.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event,
                                ::GetCurrentProcess(), &narrow, SYNCHRONIZE,
                                FALSE, 0));
  ACCESS_MASK access = 0xDEADBEEF;
  EXPECT_EQ(GetGrantedAccess(narrow, &access), 0);
  EXPECT_EQ(access, static_cast<ACCESS_MASK>(SYNCHRONIZE));
  EXPECT_EQ(GetGrantedAccess(event, &access), 0);
  // A right the narrow handle lacks and the creating handle has.
  EXPECT_EQ(access & EVENT_MODIFY_STATE,
            static_cast<ACCESS_MASK>(EVENT_MODIFY_STATE));
  access = 0xDEADBEEF;
  EXPECT_EQ(GetGrantedAccess(nullptr, &access), kStatusInvalidHandle);
  EXPECT_EQ(access, 0xDEADBEEFu);
  ::CloseHandle(narrow);
  ::CloseHandle(event);
}

TEST(NtObjectTest, LastNtStatusFollowsAFailedCall) {
  // The directory itself is missing, which gives the path status; a missing file in an existing
  // directory would give a different one.
  const HANDLE file =
      ::CreateFileW(L"C:\\brackenfold-missing-dir\\missing.txt", GENERIC_READ,
                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(file, INVALID_HANDLE_VALUE);
  // STATUS_OBJECT_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastNtStatus(), static_cast<LONG>(0xC000003A));
}

}  // namespace
}  // namespace base::win
