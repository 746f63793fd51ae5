/*
 * Tests the lock across processes, because a mutex lets the thread that owns it in again and so a
 * second attempt on the same thread proves nothing. Holder runs a child that keeps the lock until
 * an event is set, and OtherProcessCanAcquire runs one that tries once and reports by exit code.
 * Tests that need a foreign owner call WaitUntilHeld before they try the lock themselves.
 */
#include "components/named_system_lock/named_system_lock.h"

#include <windows.h>

#include <stdint.h>

#include <string>
#include <thread>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/rand_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace named_system_lock {
namespace {

// A name no other test run shares.
std::wstring UniqueName(const wchar_t* what) {
  return std::wstring(L"Local\\named_system_lock_test.") + what + L"." +
         std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(base::RandomUint64());
}

std::wstring ChildPath() {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  // The + 1 keeps the backslash: C:\out\test.exe gives C:\out\lock_holder_child.exe. Without a
  // backslash, npos + 1 wraps to 0 and the bare file name is left.
  return path.substr(0, path.find_last_of(L'\\') + 1) +
         L"lock_holder_child.exe";
}

base::Process StartChild(const std::wstring& arguments) {
  return base::test::LaunchChild(
      L"named_system_lock_unittest",
      base::QuoteArgument(ChildPath()) + L" " + arguments,
      base::ProcessLaunchOptions());
}

int ExitCodeOf(const base::Process& process) {
  int exit_code = -1;
  // A child still running after a minute is killed, so it cannot go on holding a lock. The -1
  // differs from the codes the child itself returns.
  if (!process.WaitForExitWithTimeout(base::Minutes(1), &exit_code)) {
    process.Terminate(1, true);
    return -1;
  }
  return exit_code;
}

// Whether another process could take `name` at once.
bool OtherProcessCanAcquire(const std::wstring& name) {
  // The child drops the lock before it exits and ExitCodeOf waits for that exit, so a successful
  // probe leaves the lock free again.
  return ExitCodeOf(StartChild(L"try " + base::QuoteArgument(name))) == 0;
}

// A child process that holds the lock until Release().
class Holder {
 public:
  explicit Holder(const std::wstring& lock_name)
      : ready_name_(UniqueName(L"ready")),
        release_name_(UniqueName(L"release")),
        ready_(::CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str())),
        release_(::CreateEventW(nullptr, TRUE, FALSE, release_name_.c_str())) {
    // The child only opens the events by name, so they must exist before it starts. They are
    // manual-reset and stay signaled once set, even if nobody is waiting yet.
    process_ = StartChild(L"hold " + base::QuoteArgument(lock_name) + L" " +
                          base::QuoteArgument(ready_name_) + L" " +
                          base::QuoteArgument(release_name_));
  }
  ~Holder() {
    if (process_.IsValid()) {
      ::SetEvent(release_.Get());
      ExitCodeOf(process_);
    }
  }

  // True once the child holds the lock; false when it ended first.
  bool WaitUntilHeld() {
    const HANDLE handles[] = {ready_.Get(), process_.Handle()};
    // WAIT_OBJECT_0 means index 0, the ready event. A child that exits first gives WAIT_OBJECT_0 +
    // 1, and a timeout another value, so both count as not held.
    return process_.IsValid() &&
           ::WaitForMultipleObjects(2, handles, FALSE, 60000) == WAIT_OBJECT_0;
  }
  void Release() { ::SetEvent(release_.Get()); }
  base::Process& process() { return process_; }

 private:
  const std::wstring ready_name_;
  const std::wstring release_name_;
  base::win::ScopedHandle ready_;
  base::win::ScopedHandle release_;
  base::Process process_;
};

TEST(NamedSystemLockTest, WaitMilliseconds) {
  // INFINITE is 0xFFFFFFFF, so the longest finite wait is 4294967294 ms, about 49.7 days; the
  // 1000-year case is cut down to it.
  const struct {
    base::TimeDelta wait;
    DWORD expected;
  } kCases[] = {
      {base::Seconds(5), 5000},
      {base::Microseconds(1999), 1},
      {base::Microseconds(999), 0},
      {base::TimeDelta(), 0},
      {base::TimeDelta::Max(), INFINITE},
      {base::TimeDelta::Min(), 0},
      {base::Milliseconds(-5), 0},
      {base::Milliseconds(INFINITE - 1), INFINITE - 1},
      // Finite waits never become INFINITE, nor short through their low
      // 32 bits (0x1'0000'0005 ms would otherwise wait 5 ms).
      {base::Milliseconds(INFINITE), INFINITE - 1},
      {base::Milliseconds(0x1'0000'0005), INFINITE - 1},
      {base::Days(365 * 1000), INFINITE - 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NamedSystemLock::WaitMilliseconds(c.wait), c.expected)
        << c.wait.InMicroseconds() << " us";
  }
}

TEST(NamedSystemLockTest, TimeoutZeroAgainstAHolderGivesNoLockAtOnce) {
  const std::wstring name = UniqueName(L"held");
  Holder holder(name);
  ASSERT_TRUE(holder.WaitUntilHeld());

  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  // VLOG(2) logs at severity -2, so this level lets the lock's messages through.
  logging::SetMinLogLevel(-2);
  std::unique_ptr<NamedSystemLock> lock;
  {
    base::test::ScopedLogCapture capture;
    lock = NamedSystemLock::Create(name, nullptr, base::TimeDelta());
    // Restored before the assertions, since a failed ASSERT returns from the test and would leave
    // the level lowered for later ones.
    logging::SetMinLogLevel(old_level);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].second,
              "Trying to acquire the lock: " + base::ConvertWideToUTF8(name));
  }
  EXPECT_FALSE(lock);
  // A bounded wait runs out the same way.
  EXPECT_FALSE(NamedSystemLock::Create(name, nullptr, base::Milliseconds(50)));
}

TEST(NamedSystemLockTest, AcquireAndReleaseAreLogged) {
  const std::wstring name = UniqueName(L"logged");
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-2);
  base::test::ScopedLogCapture capture;
  // reset() destroys the lock while the level is still lowered, so the release message is captured
  // too.
  NamedSystemLock::Create(name, nullptr, base::TimeDelta()).reset();
  logging::SetMinLogLevel(old_level);
  const std::string narrow = base::ConvertWideToUTF8(name);
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0].second, "Trying to acquire the lock: " + narrow);
  EXPECT_EQ(capture.lines[1].second, "Lock acquired: " + narrow);
  EXPECT_EQ(capture.lines[2].second, "Lock released.");
}

TEST(NamedSystemLockTest, AKilledHolderLeavesTheLockAbandonedAndAcquirable) {
  const std::wstring name = UniqueName(L"killed");
  Holder holder(name);
  ASSERT_TRUE(holder.WaitUntilHeld());
  ASSERT_TRUE(holder.process().Terminate(7, true));
  auto lock = NamedSystemLock::Create(name, nullptr, base::TimeDelta());
  ASSERT_TRUE(lock);
  EXPECT_FALSE(OtherProcessCanAcquire(name));
  lock.reset();
  EXPECT_TRUE(OtherProcessCanAcquire(name));
}

TEST(NamedSystemLockTest, AWaiterGetsTheLockWhenTheHolderReleases) {
  const std::wstring name = UniqueName(L"waiter");
  Holder holder(name);
  ASSERT_TRUE(holder.WaitUntilHeld());
  // The waiter holds the lock on its own thread, as a mutex wants.
  base::win::ScopedHandle acquired(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bool got_lock = false;
  std::thread waiter([&] {
    auto lock = NamedSystemLock::Create(name, nullptr, base::TimeDelta::Max());
    // Written before the event is set and read after the wait for it, so the two threads do not
    // race on got_lock.
    got_lock = lock != nullptr;
    ::SetEvent(acquired.Get());
    ::WaitForSingleObject(done.Get(), INFINITE);
  });
  holder.Release();
  ASSERT_EQ(::WaitForSingleObject(acquired.Get(), 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(got_lock);
  // Released, not abandoned, by the holder.
  EXPECT_EQ(ExitCodeOf(holder.process()), 0);
  EXPECT_FALSE(OtherProcessCanAcquire(name));
  ::SetEvent(done.Get());
  // The lock is destroyed as the waiter's lambda ends, on the thread that owns the mutex; join
  // makes sure this has happened before the next probe.
  waiter.join();
  EXPECT_TRUE(OtherProcessCanAcquire(name));
}

TEST(NamedSystemLockTest, TheSameThreadMayTakeANameTwiceAndReleasesEachOnce) {
  const std::wstring name = UniqueName(L"twice");
  auto first = NamedSystemLock::Create(name, nullptr, base::TimeDelta());
  auto second = NamedSystemLock::Create(name, nullptr, base::TimeDelta());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The mutex counts two acquisitions by this thread. This release brings the count to 1, so the
  // child is still refused; the next brings it to 0.
  second.reset();
  EXPECT_FALSE(OtherProcessCanAcquire(name));
  first.reset();
  EXPECT_TRUE(OtherProcessCanAcquire(name));
}

}  // namespace
}  // namespace named_system_lock
