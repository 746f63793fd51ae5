#include "brisel/updater/lock.h"

#include <windows.h>

#include <string>
#include <thread>

#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "components/named_system_lock/named_system_lock.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A base name no earlier run and no other test uses.
std::string UniqueBaseName() {
  static int counter = 0;
  return "{lock-test-" + base::NumberToString(::GetCurrentProcessId()) + "-" +
         base::NumberToString(++counter) + "-" +
         base::NumberToString(static_cast<long long>(::GetTickCount64())) + "}";
}

std::wstring UniqueEventName() {
  return base::ConvertUTF8ToWide("lock-test-event-" + UniqueBaseName());
}

// How long a holder may take to start and report the lock held, and to end
// once told to: a child can take many seconds to start on a loaded machine.
constexpr DWORD kHolderWaitMilliseconds = 60000;

// A child process that holds a lock until told to let go.
class LockHolder {
 public:
  LockHolder(const std::string& base_name,
             UpdaterScope scope,
             bool abandon = false)
      : ready_name_(UniqueEventName()), release_name_(UniqueEventName()) {
    ready_.Set(::CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str()));
    release_.Set(::CreateEventW(nullptr, TRUE, FALSE, release_name_.c_str()));
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring child =
        base::FilePath(exe).DirName().Append(L"lock_test_child.exe").value();
    const std::wstring command_line =
        L"\"" + child + L"\" \"" + base::ConvertUTF8ToWide(base_name) + L"\" " +
        (scope == UpdaterScope::kSystem ? L"2" : L"1") + L" " + ready_name_ +
        L" " + release_name_ + (abandon ? L" abandon" : L"");
    started_ = base::test::LaunchWithRetry(
        L"LockHolder", command_line, base::ProcessLaunchOptions(), process_);
  }
  ~LockHolder() {
    if (process_.IsValid()) {
      Release();
    }
  }

  // Whether the child holds the lock; otherwise why not: it did not start
  // (with the system error), it ended without the lock (with its exit code)
  // or it did not report the lock in time.
  testing::AssertionResult WaitUntilHeld() {
    if (!started_) {
      return started_;
    }
    HANDLE handles[] = {ready_.Get(), process_.Handle()};
    const DWORD result =
        ::WaitForMultipleObjects(2, handles, FALSE, kHolderWaitMilliseconds);
    if (result == WAIT_OBJECT_0) {
      return testing::AssertionSuccess();
    }
    if (result == WAIT_OBJECT_0 + 1) {
      DWORD code = 0;
      ::GetExitCodeProcess(process_.Handle(), &code);
      return testing::AssertionFailure()
             << "the lock holder ended without the lock: exit code " << code;
    }
    return testing::AssertionFailure()
           << "the lock holder did not report the lock held within "
           << kHolderWaitMilliseconds << " ms";
  }
  // Lets go and waits for the child's end; its exit code, or STILL_ACTIVE
  // when it did not end in time.
  DWORD Release() {
    ::SetEvent(release_.Get());
    if (::WaitForSingleObject(process_.Handle(), kHolderWaitMilliseconds) !=
        WAIT_OBJECT_0) {
      ADD_FAILURE() << "the lock holder still ran " << kHolderWaitMilliseconds
                    << " ms after its release";
      process_.Terminate(1, true);
      process_ = base::Process();
      return STILL_ACTIVE;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.Handle(), &code);
    process_ = base::Process();
    return code;
  }

 private:
  std::wstring ready_name_;
  std::wstring release_name_;
  base::win::ScopedHandle ready_;
  base::win::ScopedHandle release_;
  base::Process process_;
  testing::AssertionResult started_ = testing::AssertionFailure();
};

TEST(LockTest, NamesPerScope) {
  EXPECT_EQ(GetLockName(kPrefsAccessMutex, UpdaterScope::kSystem),
            L"Global\\G{1FD09090-CDC8-4C16-9720-64D6D966CC2F}");
  const std::wstring user = GetLockName(kPrefsAccessMutex, UpdaterScope::kUser);
  const std::wstring prefix =
      L"Global\\G{1FD09090-CDC8-4C16-9720-64D6D966CC2F}S-1-5-";
  EXPECT_EQ(user.rfind(prefix, 0), 0u) << user;
  EXPECT_GT(user.size(), prefix.size());
}

TEST(LockTest, TheSetupLockExcludesOnlyTheSameVersion) {
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const std::string base_name = UniqueBaseName();
    const std::string this_version =
        std::string(kSetupMutex) + base_name + ".1.0";
    const std::string other_version =
        std::string(kSetupMutex) + base_name + ".2.0";
    LockHolder holder(this_version, scope);
    ASSERT_TRUE(holder.WaitUntilHeld());
    // The modes' setup-lock wait: the holder keeps it for all of it.
    EXPECT_FALSE(CreateScopedLock(this_version, scope, base::Seconds(5)));
    ScopedLock other =
        CreateScopedLock(other_version, scope, base::TimeDelta());
    EXPECT_TRUE(other);

    // A waiter gets the lock once the holder lets go.
    ScopedLock waited;
    std::thread waiter([&] {
      waited = CreateScopedLock(this_version, scope, base::Seconds(120));
    });
    EXPECT_EQ(holder.Release(), 0u);
    waiter.join();
    EXPECT_TRUE(waited);
    ScopedLockRelease(std::move(waited));
  }
}

TEST(LockTest, AnAbandonedLockIsAcquired) {
  const std::string base_name = UniqueBaseName();
  LockHolder holder(base_name, UpdaterScope::kUser, /*abandon=*/true);
  ASSERT_TRUE(holder.WaitUntilHeld());
  EXPECT_EQ(holder.Release(), 0u);
  EXPECT_TRUE(
      CreateScopedLock(base_name, UpdaterScope::kUser, base::Seconds(60)));
}

// In the user scope the squatter stands for another user's process.
TEST(LockTest, EachScopeRefusesAMutexOfAnotherOwner) {
  for (UpdaterScope scope : {UpdaterScope::kSystem, UpdaterScope::kUser}) {
    const std::string base_name = UniqueBaseName();
    // A squatter: the same name, created first, owned by the Users group and
    // open to everyone.
    std::optional<base::win::SecurityDescriptorInfo> descriptor =
        base::win::SecurityDescriptorInfo::FromSddl(L"O:BUG:BUD:(A;;GA;;;WD)");
    ASSERT_TRUE(descriptor);
    SECURITY_DESCRIPTOR absolute = descriptor->ToAbsolute();
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &absolute, FALSE};
    base::win::ScopedHandle squatter(::CreateMutexW(
        &attributes, FALSE, GetLockName(base_name, scope).c_str()));
    ASSERT_TRUE(squatter.IsValid());
    std::optional<base::win::SecurityDescriptorInfo> actual =
        base::win::SecurityDescriptorInfo::FromHandle(
            squatter.Get(), base::win::SecuredObjectKind::kKernelObject,
            OWNER_SECURITY_INFORMATION);
    ASSERT_TRUE(actual && actual->owner());
    ASSERT_EQ(*actual->owner(),
              base::win::SecurityId(base::win::KnownSid::kUsersGroup));
    EXPECT_FALSE(CreateScopedLock(base_name, scope, base::Seconds(60)));
    squatter.Close();

    // The updater's own mutex, made by the first acquirer, is accepted by the
    // next one.
    LockHolder holder(base_name, scope);
    ASSERT_TRUE(holder.WaitUntilHeld());
    EXPECT_EQ(holder.Release(), 0u);
    EXPECT_TRUE(CreateScopedLock(base_name, scope, base::Seconds(60)));
  }
}

TEST(LockTest, TheUserScopesLockIsTheUsersAlone) {
  const std::string base_name = UniqueBaseName();
  const std::wstring name = GetLockName(base_name, UpdaterScope::kUser);
  // The lock the user's own process made: owned as the user's token gives,
  // open to the user alone, and accepted by the user's next process.
  LockHolder holder(base_name, UpdaterScope::kUser);
  ASSERT_TRUE(holder.WaitUntilHeld());
  base::win::ScopedHandle opened(
      ::OpenMutexW(READ_CONTROL, FALSE, name.c_str()));
  ASSERT_TRUE(opened.IsValid());
  std::optional<base::win::SecurityDescriptorInfo> own =
      base::win::SecurityDescriptorInfo::FromHandle(
          opened.Get(), base::win::SecuredObjectKind::kKernelObject,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  opened.Close();
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  ASSERT_TRUE(own && own->owner() && own->dacl() && !own->dacl()->is_null());
  EXPECT_EQ(*own->owner(), token->Owner());
  ACL* acl = own->dacl()->Get();
  ASSERT_EQ(acl->AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(acl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                         token->User().Get()));
  EXPECT_EQ(holder.Release(), 0u);
  EXPECT_TRUE(
      CreateScopedLock(base_name, UpdaterScope::kUser, base::Seconds(60)));
}

}  // namespace
}  // namespace updater
