/*
 * Checks handle ownership with real events, and the verifier's bookkeeping with a made-up handle
 * number. The ownership tests ask the system whether an event is still open, since the holder's
 * own state cannot show that. The verifier tests use a private instance, which keeps their records
 * out of the shared one that closes real handles.
 */
#include "base/test/check_death.h"
#include "base/win/scoped_handle.h"

#include <windows.h>

#include "base/synchronization/lock.h"
#include "base/win/handle_verifier.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

HANDLE NewEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return event;
}

// The query fails for a closed handle, so its success serves as the test. It is reliable only
// while no new handle has been given the same number.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(ScopedHandleTest, NonHandleValuesLeaveItEmptyAndCloseThePrevious) {
  // Null, -1 and the pseudo-handles down to -12, the last value refused. Setting any of them must
  // still close the event held before.
  const HANDLE kNonHandles[] = {
      nullptr, INVALID_HANDLE_VALUE, ::GetCurrentProcess(),
      ::GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-12))};
  for (HANDLE value : kNonHandles) {
    HANDLE event = NewEvent();
    ScopedHandle handle(event);
    ASSERT_TRUE(handle.IsValid());
    handle.Set(value);
    EXPECT_FALSE(handle.IsValid()) << value;
    EXPECT_FALSE(IsOpen(event)) << value;
  }
}

TEST(ScopedHandleTest, SettingTheHeldValueKeepsItOpen) {
  HANDLE event = NewEvent();
  ScopedHandle handle(event);
  handle.Set(event);
  EXPECT_EQ(handle.Get(), event);
  EXPECT_TRUE(IsOpen(event));
}

TEST(ScopedHandleTest, CloseKeepsTheCallersLastError) {
  ScopedHandle handle(NewEvent());
  HANDLE next = NewEvent();
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Replacing the first event closes it, so a real close happens between setting the error and
  // reading it.
  handle.Set(next);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ScopedHandleTest, TakeAndMoveTransferWithoutClosing) {
  HANDLE event = NewEvent();
  ScopedHandle first(event);
  ScopedHandle second(std::move(first));
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(second.Get(), event);
  // From here the test owns the event and closes it directly.
  HANDLE raw = second.Take();
  EXPECT_FALSE(second.IsValid());
  EXPECT_TRUE(IsOpen(raw));
  ::CloseHandle(raw);
}

// A close that fails stops at a breakpoint, not at a check.
TEST(ScopedHandleDeathTest, SecondCloseOfOneHandleStopsTheProcess) {
  // Both holders are given the same event, so the second close hits a handle that is already
  // closed. The pattern `^$` requires that nothing is written to the error output.
  EXPECT_EXIT(
      {
        HANDLE event = NewEvent();
        ScopedHandle first(event);
        ScopedHandle second(event);
        first.Close();
        second.Close();
      },
      testing::ExitedWithCode(static_cast<int>(STATUS_BREAKPOINT)), "^$");
}

TEST(HandleVerifierTest, ExecutableExportsTheSharedEnabledVerifier) {
  using GetHandleVerifierFn = HandleVerifierInterface* (*)();
  // Looks the function up by its exported name in the running executable, as another module would,
  // and then compares it with the verifier found through the normal lookup.
  auto exported = reinterpret_cast<GetHandleVerifierFn>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier"));
  ASSERT_NE(exported, nullptr);
  HandleVerifierInterface* verifier = HandleVerifierLookup();
  EXPECT_EQ(exported(), verifier);
  EXPECT_EQ(verifier->GetModule(), ::GetModuleHandleW(nullptr));
  EXPECT_TRUE(static_cast<HandleVerifier*>(verifier)->enabled());
}

class TrackingTest : public testing::Test {
 protected:
  // Declared before the verifier, which receives its address, so it is built first and destroyed
  // last.
  Lock lock_;
  HandleVerifier verifier_{true, &lock_};
  // Just a number to record: these tests track it and never close it as a handle.
  HANDLE handle_ = reinterpret_cast<HANDLE>(0x1234);
  // Only the addresses matter; they stand for two different owners.
  int owner_ = 0, other_owner_ = 0;
};

TEST_F(TrackingTest, StartAndStopByTheOwnerIsQuiet) {
  verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
  // Closing a handle that is not tracked must pass without complaint, even while another one is
  // tracked.
  verifier_.OnHandleBeingClosed(reinterpret_cast<HANDLE>(0x5678), 7);
  verifier_.StopTracking(handle_, &owner_, nullptr, nullptr);
  // Stopping has to remove the record completely, or this second start would count as a duplicate.
  verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
  verifier_.StopTracking(handle_, &owner_, nullptr, nullptr);
}

TEST_F(TrackingTest, ViolationsStopTheProcess) {
  // The four cases are a second start for a tracked handle, a stop without a start, a stop by
  // another owner, and a close while the handle is still tracked.
  EXPECT_CHECK_DEATH(
      {
        verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
        verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
      });
  EXPECT_CHECK_DEATH(verifier_.StopTracking(handle_, &owner_, nullptr, nullptr));
  EXPECT_CHECK_DEATH(
      {
        verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
        verifier_.StopTracking(handle_, &other_owner_, nullptr, nullptr);
      });
  EXPECT_CHECK_DEATH(
      {
        verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
        verifier_.OnHandleBeingClosed(handle_, 3);
      });
}

TEST_F(TrackingTest, DisabledVerifierReportsNothing) {
  // After this the same kinds of violation as above must all pass silently, so the test succeeds
  // by reaching its end.
  verifier_.Disable();
  verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
  verifier_.StartTracking(handle_, &owner_, nullptr, nullptr);
  verifier_.StopTracking(handle_, &other_owner_, nullptr, nullptr);
  verifier_.StopTracking(reinterpret_cast<HANDLE>(0x9999), &owner_, nullptr,
                         nullptr);
  verifier_.OnHandleBeingClosed(handle_, 3);
  EXPECT_FALSE(verifier_.enabled());
}

}  // namespace
}  // namespace base::win
