/*
 * Starts real child processes through LaunchProcess and the GetAppOutput family and checks what
 * the child saw, what it returned and what state the caller is left in. Test commands name an
 * action for the helper child program, which answers through its exit code, its standard output or
 * an event it signals. RunChild serves the tests that need the exit code; ChildOutput serves those
 * that need the output and expects exit code 0. Handle tests pass a handle's value as text on the
 * command line and then look at both the event and its inherit flag. Later tests cover the
 * memory-protecting DACL, elevation, output collection with timeouts, and the startup record by
 * itself.
 */
#include "base/process/launch.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/process/test/test_child.h"
#include "base/test/check_death.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Starting value for exit codes. It differs from the codes expected of children here, so finding
// it afterwards means that nothing was written.
constexpr int kUntouched = -12345;

// Hexadecimal text of a handle's value, for instance "1a4" for 0x1a4. The child can use the number
// as it stands, because an inherited handle has the same value in the child as in the parent. A
// 64-bit value needs at most 16 digits, so 32 characters leave room for the terminator.
std::wstring HandleText(HANDLE handle) {
  wchar_t text[32] = {};
  std::swprintf(
      text, 32, L"%llx",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

// An event the test can hand to a child, inheritable or not.
win::ScopedHandle CreateTestEvent(bool inheritable) {
  // The third member is bInheritHandle, so `inheritable` sets the flag at creation; the null
  // descriptor means default security.
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, inheritable};
  // Manual reset and initially not signaled. Once a child sets the event it stays set, so a later
  // check cannot miss the signal or use it up.
  return win::ScopedHandle(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
}

// A zero timeout turns the wait into a poll that returns at once.
bool IsSignaled(HANDLE event) {
  return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Returns 0 or HANDLE_FLAG_INHERIT. The starting pattern has the inherit bit set, so if the query
// wrote nothing, the callers that expect 0 would fail too.
DWORD InheritFlag(HANDLE handle) {
  DWORD flags = 0xdeadbeef;
  EXPECT_TRUE(::GetHandleInformation(handle, &flags));
  return flags & HANDLE_FLAG_INHERIT;
}

// Launches the child, waits for it without limit and returns its exit code. It uses EXPECT because
// the ASSERT macros need a function returning void; after a failure the test therefore carries on.
int RunChild(const std::vector<std::wstring>& args,
             const ProcessLaunchOptions& options) {
  Process child = LaunchProcess(test::MakeTestChildCommand(args), options);
  EXPECT_TRUE(child.IsValid());
  int exit_code = kUntouched;
  EXPECT_TRUE(child.WaitForExit(&exit_code));
  return exit_code;
}

// The child's standard output, run with `options`.
std::string ChildOutput(const std::vector<std::wstring>& args,
                        const ProcessLaunchOptions& options) {
  std::string output;
  int exit_code = kUntouched;
  // TimeDelta::Max() means no time limit, and the false leaves standard error out of the collected
  // output.
  EXPECT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest", test::MakeTestChildCommand(args), false, &output,
      &exit_code, TimeDelta::Max(), options, AppOutputObserver(), nullptr))
      << "error " << ::GetLastError();
  EXPECT_EQ(exit_code, 0);
  return output;
}

TEST(LaunchProcessTest, WaitForExitReturnsAnExitedProcess) {
  ProcessLaunchOptions options;
  options.wait_for_exit = true;
  Process child =
      LaunchProcess(test::MakeTestChildCommand({L"exit", L"75009"}), options);
  ASSERT_TRUE(child.IsValid());
  int exit_code = kUntouched;
  // With a zero timeout this succeeds only if the child had already ended when LaunchProcess
  // returned, which is what `wait_for_exit` promises.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 75009);
}

TEST(LaunchProcessTest, MissingProgramStartsNothing) {
  // The directory is the test child's own and exists; only the file is absent. That makes the
  // expected error ERROR_FILE_NOT_FOUND and not ERROR_PATH_NOT_FOUND.
  const FilePath missing =
      test::GetTestChildPath().DirName().Append(L"no_such_program.exe");
  // The quotes keep a path with spaces together as one program name; without them Windows would
  // try the parts before each space as programs.
  Process child =
      LaunchProcess(L"\"" + missing.value() + L"\"", ProcessLaunchOptions());
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Windows hands a new process one command-line string, so an argument with a space and embedded
// quotes survives only if it is quoted and escaped when the string is built. The child must get it
// back as a single argument.
TEST(LaunchProcessTest, CommandLineArgumentsArriveQuoted) {
  std::string output;
  int exit_code = kUntouched;
  ASSERT_TRUE(GetAppOutputWithExitCode(
      test::MakeTestChildCommandLine({L"echo", L"two words \"quoted\""}),
      &output, &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(output, "two words \"quoted\"");
}

TEST(LaunchProcessTest, ListedHandleReachesTheChildAndLosesInheritanceAfter) {
  // Created without the inherit flag, so the child can receive it only if the launch sets the flag
  // itself.
  win::ScopedHandle event = CreateTestEvent(false);
  ASSERT_TRUE(event.IsValid());
  ProcessLaunchOptions options;
  options.inherited_handles.push_back(event.Get());
  EXPECT_EQ(RunChild({L"signal-event", HandleText(event.Get())}, options), 0);
  EXPECT_TRUE(IsSignaled(event.Get()));
  // Made inheritable for that launch only.
  EXPECT_EQ(InheritFlag(event.Get()), 0u);
}

// The flag has to be restored on the failure path too; otherwise a launch that started nothing
// would leave the handle open to later children.
TEST(LaunchProcessTest, FailedLaunchGivesListedHandlesTheirInheritanceBack) {
  win::ScopedHandle event = CreateTestEvent(false);
  ASSERT_TRUE(event.IsValid());
  ProcessLaunchOptions options;
  options.inherited_handles.push_back(event.Get());
  const FilePath missing =
      test::GetTestChildPath().DirName().Append(L"no_such_program.exe");
  EXPECT_FALSE(
      LaunchProcess(L"\"" + missing.value() + L"\"", options).IsValid());
  EXPECT_EQ(InheritFlag(event.Get()), 0u);
}

TEST(LaunchProcessTest, ListedHandleThatWasInheritableStaysInheritable) {
  win::ScopedHandle event = CreateTestEvent(true);
  ASSERT_TRUE(event.IsValid());
  ProcessLaunchOptions options;
  options.inherited_handles.push_back(event.Get());
  // The same handle listed twice on purpose: the duplicate must neither break the launch nor
  // confuse the restoring of the flag, which was set beforehand and has to end up set.
  options.inherited_handles.push_back(event.Get());
  EXPECT_EQ(RunChild({L"signal-event", HandleText(event.Get())}, options), 0);
  EXPECT_EQ(InheritFlag(event.Get()), static_cast<DWORD>(HANDLE_FLAG_INHERIT));
}

// Two launches in a row. The first lists the handle; the second passes every inheritable handle
// and would pick this one up if the first had left its flag set.
TEST(LaunchProcessTest, HandleOfAnEarlierListDoesNotReachALaterChild) {
  win::ScopedHandle event = CreateTestEvent(false);
  ASSERT_TRUE(event.IsValid());
  ProcessLaunchOptions first;
  first.inherited_handles.push_back(event.Get());
  ASSERT_EQ(RunChild({L"exit", L"0"}, first), 0);

  ProcessLaunchOptions all_handles;
  all_handles.handle_inheritance =
      ProcessLaunchOptions::HandleInheritance::kAllHandles;
  // The child gets the handle's number but no such handle, so it reports it as unusable.
  EXPECT_EQ(RunChild({L"signal-event", HandleText(event.Get())}, all_handles),
            test::kTestChildHandleUnusable);
  EXPECT_FALSE(IsSignaled(event.Get()));
}

TEST(LaunchProcessTest,
     ListedHandleOfAWaitingLaunchDoesNotReachAConcurrentChild) {
  win::ScopedHandle listed = CreateTestEvent(false);
  ASSERT_TRUE(listed.IsValid());
  // Process id plus tick count keep the event names apart from those of another run of this test
  // on the same machine.
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64());
  const std::wstring ready_name = L"BaseLaunchTestReady-" + suffix;
  const std::wstring release_name = L"BaseLaunchTestRelease-" + suffix;
  // These two events are opened by name, so the child needs no inherited handle for them and
  // `listed` stays the only one in the list.
  win::ScopedHandle ready(
      ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  win::ScopedHandle release(
      ::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
  ASSERT_TRUE(ready.IsValid());
  ASSERT_TRUE(release.IsValid());

  // This launch lists the handle and waits for its child to exit.
  int waiting_exit_code = kUntouched;
  // LaunchProcess blocks here until the child exits, and the child exits only after `release` is
  // set, so the launch needs a thread of its own.
  std::thread waiting_launch([&] {
    ProcessLaunchOptions options;
    options.inherited_handles.push_back(listed.Get());
    options.wait_for_exit = true;
    Process child =
        LaunchProcess(test::MakeTestChildCommand({L"set-named-event-and-wait",
                                                  ready_name, release_name}),
                      options);
    // If nothing was started the exit code keeps its sentinel, and the check after the join fails.
    if (child.IsValid())
      child.WaitForExit(&waiting_exit_code);
  });
  // The child sets `ready` once it runs, which proves that process creation is over. The 30-second
  // limit keeps a failed launch from hanging the test.
  const bool child_running =
      ::WaitForSingleObject(ready.Get(), 30000) == WAIT_OBJECT_0;
  // Must not be an ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the whole program. Results are gathered first and mostly checked after the join.
  EXPECT_TRUE(child_running);

  // While that launch still waits, the handle is no longer inheritable, and
  // a launch passing all handles from another thread cannot use it.
  const DWORD flag_meanwhile = InheritFlag(listed.Get());
  ProcessLaunchOptions all_handles;
  all_handles.handle_inheritance =
      ProcessLaunchOptions::HandleInheritance::kAllHandles;
  const int other_exit_code =
      RunChild({L"signal-event", HandleText(listed.Get())}, all_handles);

  ::SetEvent(release.Get());
  // `release` has to be set before this, or the child and the join would wait forever. Only after
  // the join may this thread read `waiting_exit_code`, which the other thread writes.
  waiting_launch.join();
  EXPECT_EQ(waiting_exit_code, 0);
  EXPECT_EQ(flag_meanwhile, 0u);
  EXPECT_EQ(other_exit_code, test::kTestChildHandleUnusable);
  EXPECT_FALSE(IsSignaled(listed.Get()));
}

// The unlisted event carries the inherit flag, so the flag alone must not be enough: with
// kSpecificHandles the list decides.
TEST(LaunchProcessTest, OnlyListedHandlesReachTheChild) {
  win::ScopedHandle listed = CreateTestEvent(false);
  win::ScopedHandle unlisted = CreateTestEvent(true);
  ASSERT_TRUE(listed.IsValid());
  ASSERT_TRUE(unlisted.IsValid());
  ProcessLaunchOptions options;
  options.inherited_handles.push_back(listed.Get());
  const int exit_code =
      RunChild({L"signal-event", HandleText(unlisted.Get())}, options);
  EXPECT_EQ(exit_code, test::kTestChildHandleUnusable);
  EXPECT_FALSE(IsSignaled(unlisted.Get()));
}

// No list is given, so the event's own inherit flag is what lets it through. Counterpart to the
// tests that expect kTestChildHandleUnusable.
TEST(LaunchProcessTest, AllHandlesPassesEveryInheritableHandle) {
  win::ScopedHandle event = CreateTestEvent(true);
  ASSERT_TRUE(event.IsValid());
  ProcessLaunchOptions options;
  options.handle_inheritance =
      ProcessLaunchOptions::HandleInheritance::kAllHandles;
  EXPECT_EQ(RunChild({L"signal-event", HandleText(event.Get())}, options), 0);
  EXPECT_TRUE(IsSignaled(event.Get()));
}

// An empty list has to mean no handles at all, not a fallback to every inheritable one. Default
// options select kSpecificHandles.
TEST(LaunchProcessTest, SpecificHandlesWithoutListPassesNone) {
  win::ScopedHandle event = CreateTestEvent(true);
  ASSERT_TRUE(event.IsValid());
  EXPECT_EQ(RunChild({L"signal-event", HandleText(event.Get())},
                     ProcessLaunchOptions()),
            test::kTestChildHandleUnusable);
  EXPECT_FALSE(IsSignaled(event.Get()));
}

TEST(LaunchProcessTest, StartupRecordCarriesWindowAndDesktopChoices) {
  struct Case {
    bool hide_window;
    bool no_feedback_cursor;
    bool blank_desktop;
    // What the child prints: startup flags in hex, the show-window value (1 is SW_SHOWNORMAL, 0 is
    // SW_HIDE) and the desktop name. With the cursor feedback off, 0x1 + 0x80 + 0x100 gives 181;
    // without that bit it is 101. Where the text ends in a space, the desktop name that follows is
    // left open.
    const char* expected;
  };
  // STARTF_USESHOWWINDOW 0x1, STARTF_FORCEOFFFEEDBACK 0x80, and
  // STARTF_USESTDHANDLES 0x100 for the output pipe.
  const Case cases[] = {
      {false, false, false, "101 1 "},
      {true, false, false, "101 0 "},
      {false, true, false, "181 1 "},
      {true, true, true, "181 0 <empty>"},
  };
  for (const Case& test_case : cases) {
    ProcessLaunchOptions options;
    options.hide_window = test_case.hide_window;
    options.no_feedback_cursor = test_case.no_feedback_cursor;
    options.blank_desktop = test_case.blank_desktop;
    const std::string output = ChildOutput({L"startup-info"}, options);
    if (test_case.blank_desktop) {
      EXPECT_EQ(output, test_case.expected);
    } else {
      // The desktop the child reports without one given is the system's.
      EXPECT_EQ(output.substr(0, std::string(test_case.expected).size()),
                test_case.expected);
    }
  }
}

TEST(LaunchProcessTest, WorkingDirectoryIsTheChildsCurrentDirectory) {
  wchar_t system_directory[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system_directory, MAX_PATH), 0u);
  ProcessLaunchOptions options;
  options.working_directory = FilePath(system_directory);
  const std::string output = ChildOutput({L"cwd"}, options);
  std::string expected;
  // Narrows each character by cutting it to one byte, which is right for ASCII paths such as
  // C:\Windows\system32.
  for (const wchar_t* c = system_directory; *c; ++c)
    expected += static_cast<char>(*c);
  EXPECT_EQ(output, expected);
}

// Puts one variable into the test process's own environment for the length of each test, so that
// the tests can tell an inherited environment from a replaced one.
class LaunchEnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::SetEnvironmentVariableW(kInherited, L"from-parent"));
  }
  // A null value deletes the variable, so it does not leak into tests that run later in the same
  // process.
  void TearDown() override { ::SetEnvironmentVariableW(kInherited, nullptr); }

  static constexpr wchar_t kInherited[] = L"BASE_LAUNCH_TEST_INHERITED";
};

TEST_F(LaunchEnvironmentTest, ChildInheritsTheCallersEnvironment) {
  EXPECT_EQ(ChildOutput({L"env", kInherited}, ProcessLaunchOptions()),
            "from-parent");
}

TEST_F(LaunchEnvironmentTest, ChangesApplyOnTopOfTheCallersEnvironment) {
  ProcessLaunchOptions options;
  options.environment_changes[L"BASE_LAUNCH_TEST_ADDED"] = L"added";
  EXPECT_EQ(ChildOutput({L"env", L"BASE_LAUNCH_TEST_ADDED"}, options), "added");
  EXPECT_EQ(ChildOutput({L"env", kInherited}, options), "from-parent");

  // An empty value is a request to remove the variable, not to set it to nothing. RunChild is used
  // here because the child then exits with kTestChildVariableMissing, where ChildOutput expects 0.
  options.environment_changes[kInherited] = L"";
  EXPECT_EQ(RunChild({L"env", kInherited}, options),
            test::kTestChildVariableMissing);
}

// The two options work together: the caller's variables are dropped first, and the changes are
// then applied to the empty environment.
TEST_F(LaunchEnvironmentTest, EmptyEnvironmentDropsTheCallersVariables) {
  ProcessLaunchOptions options;
  options.empty_environment = true;
  options.environment_changes[L"BASE_LAUNCH_TEST_ONLY"] = L"only";
  EXPECT_EQ(RunChild({L"env", kInherited}, options),
            test::kTestChildVariableMissing);
  EXPECT_EQ(ChildOutput({L"env", L"BASE_LAUNCH_TEST_ONLY"}, options), "only");
}

TEST_F(LaunchEnvironmentTest, UserTokenGivesTheUsersOwnEnvironment) {
  HANDLE token = nullptr;
  ASSERT_TRUE(
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  win::ScopedHandle process_token(token);
  HANDLE primary = nullptr;
  // Starting a process with a token takes a primary token, so the process's own token is
  // duplicated as one.
  ASSERT_TRUE(::DuplicateTokenEx(process_token.Get(), TOKEN_ALL_ACCESS, nullptr,
                                 SecurityImpersonation, TokenPrimary,
                                 &primary));
  // The options hold only a raw handle; this owner has to outlive the launches below.
  win::ScopedHandle primary_token(primary);
  ProcessLaunchOptions options;
  options.user_token = primary_token.Get();
  // Not used with a user token.
  options.environment_changes[L"BASE_LAUNCH_TEST_ADDED"] = L"added";
  // The fixture's variable exists only in this process's memory and not in the user's stored
  // environment. Its absence shows that the block was built from the token and not copied from the
  // caller.
  EXPECT_EQ(RunChild({L"env", kInherited}, options),
            test::kTestChildVariableMissing);
  EXPECT_EQ(RunChild({L"env", L"BASE_LAUNCH_TEST_ADDED"}, options),
            test::kTestChildVariableMissing);
  // Rules out an environment that is merely empty: a real user environment contains SystemRoot.
  EXPECT_FALSE(ChildOutput({L"env", L"SystemRoot"}, options).empty());
}

TEST(LaunchProcessTest, ChildJoinsTheJob) {
  win::ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  ProcessLaunchOptions options;
  options.job_object = job.Get();
  // The long sleep keeps the child alive while its job membership is checked; the job ends it well
  // before the minute is up.
  Process child =
      LaunchProcess(test::MakeTestChildCommand({L"sleep", L"60000"}), options);
  ASSERT_TRUE(child.IsValid());
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(child.Handle(), job.Get(), &in_job));
  EXPECT_TRUE(in_job);
  // Ending the job must also end the child, with the job's exit code 6, which confirms the
  // membership a second time.
  EXPECT_TRUE(::TerminateJobObject(job.Get(), 6));
  int exit_code = kUntouched;
  EXPECT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 6);
}

TEST(LaunchProcessTest, ChildThatCannotJoinTheJobIsEnded) {
  // An event is no job, so the assignment fails after the child started.
  win::ScopedHandle not_a_job = CreateTestEvent(false);
  ProcessLaunchOptions options;
  options.job_object = not_a_job.Get();
  // The event plays two parts: it is the handle that fails as a job, and it is the signal by which
  // a surviving child would give itself away. The child needs to inherit it for the second part.
  options.inherited_handles.push_back(not_a_job.Get());
  // The 500 ms delay leaves the launch time to end the child before it signals; the 2000 ms wait
  // below is long enough to notice a child that was left alive.
  Process child =
      LaunchProcess(test::MakeTestChildCommand({L"signal-event-after", L"500",
                                                HandleText(not_a_job.Get())}),
                    options);
  EXPECT_FALSE(child.IsValid());
  // Had the child been left running, it would have signalled by now.
  EXPECT_EQ(::WaitForSingleObject(not_a_job.Get(), 2000),
            static_cast<DWORD>(WAIT_TIMEOUT));
}

// Checks that a launch with this option set still works; the exit code is the only thing looked
// at, not the child's shadow-stack state.
TEST(LaunchProcessTest, ShadowStackSwitchStillLaunches) {
  ProcessLaunchOptions options;
  options.shadow_stacks_off = true;
  EXPECT_EQ(RunChild({L"exit", L"75011"}, options), 75011);
}

TEST(LaunchProcessTest, SameUserTokenLaunchesAsTheCaller) {
  HANDLE token = nullptr;
  ASSERT_TRUE(
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  win::ScopedHandle process_token(token);
  HANDLE primary = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(process_token.Get(), TOKEN_ALL_ACCESS, nullptr,
                                 SecurityImpersonation, TokenPrimary,
                                 &primary));
  win::ScopedHandle primary_token(primary);
  ProcessLaunchOptions options;
  // A duplicate of the caller's own token meets the condition that `same_user_token` belongs to
  // the calling process's user.
  options.same_user_token = primary_token.Get();
  EXPECT_EQ(RunChild({L"exit", L"75012"}, options), 75012);
}

TEST(LaunchProcessDeathTest, StandardHandlesNeedAListUnlessAllThreeAreGiven) {
  ProcessLaunchOptions options;
  // Only one of the three standard handles is set and `inherited_handles` is empty, the
  // combination that LaunchProcess rejects with a CHECK.
  options.standard_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_CHECK_DEATH(
      LaunchProcess(test::MakeTestChildCommand({L"exit", L"0"}), options));
}

TEST(LaunchProcessDeathTest, UserTokenAndSameUserTokenAreExclusive) {
  ProcessLaunchOptions options;
  // GetCurrentProcessToken returns a pseudo handle, which needs no closing.
  options.user_token = ::GetCurrentProcessToken();
  options.same_user_token = ::GetCurrentProcessToken();
  EXPECT_CHECK_DEATH(
      LaunchProcess(test::MakeTestChildCommand({L"exit", L"0"}), options));
}

TEST(LaunchProcessTest, ProtectedChildDeniesEveryoneItsMemory) {
  ProcessLaunchOptions options;
  options.protect_memory = true;
  Process child =
      LaunchProcess(test::MakeTestChildCommand({L"sleep", L"60000"}), options);
  ASSERT_TRUE(child.IsValid());

  // Reads the DACL back from the running process object, so the check covers what Windows applied
  // and not just what the launch prepared.
  std::optional<win::SecurityDescriptorInfo> info =
      win::SecurityDescriptorInfo::FromHandle(
          child.Handle(), win::SecuredObjectKind::kKernelObject,
          DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->dacl().has_value());
  ACL* dacl = info->dacl()->Get();
  ASSERT_NE(dacl, nullptr);
  const win::SecurityId everyone(win::KnownSid::kEveryone);
  bool found_deny = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // The type has to be checked before the cast below, because the layout of an entry depends on
    // it.
    if (header->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    const auto* deny = static_cast<ACCESS_DENIED_ACE*>(ace);
    // The SID is stored inside the entry starting at SidStart, so the address of that field serves
    // as the SID pointer. The mask must match exactly: 0x8 | 0x10 | 0x20 = 0x38, with no further
    // rights denied.
    if (::EqualSid(const_cast<DWORD*>(&deny->SidStart), everyone.Get()) &&
        deny->Mask ==
            (PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE)) {
      found_deny = true;
    }
  }
  EXPECT_TRUE(found_deny);

  // Tries the access for real, besides inspecting the entry. The outcome is kept in `opened` so
  // that the handle can be closed and the child ended before the check.
  win::ScopedHandle reader(::OpenProcess(PROCESS_VM_READ, FALSE, child.Pid()));
  const bool opened = reader.IsValid();
  reader.Close();
  child.Terminate(0, true);
  EXPECT_FALSE(opened);
}

TEST(LaunchProcessTest, FailingToAddTheProtectionEntryIsLogged) {
  // An ACL filled to within a few bytes of the largest size Windows allows,
  // so one more entry cannot fit.
  std::vector<std::wstring> sid_strings;
  // Each SID has one sub-authority and takes 12 bytes, so its entry takes 20. With the 8-byte ACL
  // header that makes 3276 * 20 + 8 = 65528 bytes. The size field is 16 bits wide and ends at
  // 65535, so 7 bytes remain and another 20-byte entry cannot fit. The SIDs all differ, so entries
  // cannot be merged.
  for (int i = 0; i < 3276; ++i)
    sid_strings.push_back(L"S-1-5-" + std::to_wstring(100000 + i));
  std::optional<std::vector<win::SecurityId>> sids =
      win::SecurityId::FromSddlStrings(sid_strings);
  ASSERT_TRUE(sids.has_value());
  std::vector<win::DaclEntry> entries;
  for (win::SecurityId& sid : *sids) {
    entries.emplace_back(std::move(sid), win::AceAccessMode::kGrant,
                         GENERIC_READ, 0);
  }
  win::OwnedAcl dacl;
  ASSERT_TRUE(dacl.SetEntries(entries));
  const size_t full_size = dacl.size();

  // Starts as true so that the false expected below can only come from the call.
  bool added = true;
  std::string captured;
  {
    // Capturing lasts for this block only. The error text is copied out to `captured`, which
    // outlives it.
    test::ScopedLogCapture log;
    added = internal::AddMemoryProtectionEntry(dacl);
    for (const auto& [severity, text] : log.lines) {
      if (severity == logging::LOGGING_ERROR)
        captured += text;
    }
  }

  EXPECT_FALSE(added);
  // A failed addition must leave the list as it was, without a partly written entry.
  EXPECT_EQ(dacl.size(), full_size);
  EXPECT_NE(captured.find("Failed to add the memory-protection entry"),
            std::string::npos)
      << captured;
  // The Windows error follows the text.
  EXPECT_NE(captured.find(": "), std::string::npos) << captured;
}

// Starting from an empty ACL, exactly one entry has to appear.
TEST(LaunchProcessTest, ProtectionEntryIsAddedToAnOrdinaryDacl) {
  win::OwnedAcl dacl;
  ASSERT_TRUE(internal::AddMemoryProtectionEntry(dacl));
  ASSERT_EQ(dacl.Get()->AceCount, 1);
}

// The DACL a launch would give its child: present, and null or not.
struct ChildDacl {
  bool present = false;
  const ACL* acl = nullptr;
};
// Reads the DACL out of the descriptor. `acl` starts as a non-null marker, so a null result really
// was reported by Windows. The returned pointer leads into memory kept by `attributes` and must
// not be used after that object is gone.
ChildDacl DaclOf(internal::LaunchSecurityAttributes& attributes) {
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  ACL* acl = reinterpret_cast<ACL*>(0x1);
  EXPECT_TRUE(::GetSecurityDescriptorDacl(
      attributes.get()->lpSecurityDescriptor, &present, &acl, &defaulted));
  return {present != FALSE, acl};
}

// Runs four combinations: no default DACL or a null one, each with an entry function that works
// and one that fails. Starting from the empty ACL, success leaves 1 entry and failure leaves 0.
// Windows treats a null DACL as access for everyone and an empty one as access for nobody, so the
// two must not be mixed up.
TEST(LaunchProcessTest, TokenWithoutDefaultDaclNeverGivesANullDacl) {
  const struct {
    const char* name;
    // Passed in as a function pointer so that a failure can be produced at will; the lambda below
    // converts to one because it captures nothing.
    bool (*add_entry)(win::OwnedAcl&);
    WORD expected_entries;
  } kCases[] = {
      {"entry added", &internal::AddMemoryProtectionEntry, 1},
      {"adding the entry fails", [](win::OwnedAcl&) { return false; }, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool null_acl : {true, false}) {
      SCOPED_TRACE(null_acl ? "null default DACL" : "no default DACL");
      std::optional<win::OwnedAcl> none;
      if (null_acl) {
        // An OwnedAcl that holds a null ACL, as opposed to the empty optional, which holds no ACL
        // object at all.
        none = win::OwnedAcl::FromAcl(nullptr);
        ASSERT_TRUE(none.has_value());
        ASSERT_TRUE(none->is_null());
      }
      internal::LaunchSecurityAttributes attributes(std::move(none),
                                                    c.add_entry);
      const ChildDacl dacl = DaclOf(attributes);
      EXPECT_TRUE(dacl.present);
      // Empty rather than null: without the entry nobody gets in at all.
      ASSERT_NE(dacl.acl, nullptr);
      EXPECT_EQ(dacl.acl->AceCount, c.expected_entries);
    }
  }
}

TEST(LaunchElevatedProcessTest, MissingProgramStartsNothing) {
  CommandLine command_line(FilePath(L"C:\\no\\such\\program.exe"));
  // Waiting is requested as well, so this also shows that the call returns when there is no
  // process to wait for.
  EXPECT_FALSE(LaunchElevatedProcess(command_line, true, true).IsValid());
}

TEST(LaunchElevatedProcessTest, RunElevatedGoesThroughTheShell) {
  if (!test::IsRunningUnderWine())
    GTEST_SKIP() << "would ask the user for consent";
  ProcessLaunchOptions options;
  options.run_elevated = true;
  options.wait_for_exit = true;
  options.hide_window = true;
  // Ignored on this path.
  options.job_object = reinterpret_cast<HANDLE>(0x1234);
  // If the bogus job handle were used, joining it would fail and the returned Process would be
  // invalid.
  Process child = LaunchProcessWithOptions(
      test::MakeTestChildCommandLine({L"exit", L"75013"}), options);
  ASSERT_TRUE(child.IsValid());
  int exit_code = kUntouched;
  // The zero timeout shows that `wait_for_exit` was honored on this path as well.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 75013);
}

TEST(GetAppOutputTest, CollectsStandardOutputAndExitCode) {
  std::string output;
  int exit_code = kUntouched;
  ASSERT_TRUE(GetAppOutputWithExitCode(
      test::MakeTestChildCommandLine({L"echo", L"hello"}), &output,
      &exit_code));
  EXPECT_EQ(output, "hello");
  EXPECT_EQ(exit_code, 0);
}

TEST(GetAppOutputTest, StandardErrorOnlyWhenAskedFor) {
  const std::wstring command =
      test::MakeTestChildCommand({L"echo-both", L"out", L"err"});
  std::string without_error;
  EXPECT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest", command, false, &without_error, nullptr,
      TimeDelta::Max(), ProcessLaunchOptions(), AppOutputObserver(), nullptr))
      << "error " << ::GetLastError();
  EXPECT_EQ(without_error, "out");

  // Both streams go to one pipe, so the text arrives in the order the child wrote it: "out" and
  // then "err" gives "outerr", with nothing in between.
  std::string with_error;
  EXPECT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest", command, true, &with_error, nullptr, TimeDelta::Max(),
      ProcessLaunchOptions(), AppOutputObserver(), nullptr))
      << "error " << ::GetLastError();
  EXPECT_EQ(with_error, "outerr");
}

// The output has to be read while the child runs. A child that fills the pipe blocks in its write,
// so waiting for its exit before reading would never end.
TEST(GetAppOutputTest, OutputLargerThanThePipeArrivesWholeAndInOrder) {
  constexpr size_t kSize = 300'000;
  std::string output;
  int exit_code = kUntouched;
  AppOutputStatus status = AppOutputStatus::kLaunchFailed;
  ASSERT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest",
      test::MakeTestChildCommand({L"write-bytes", std::to_wstring(kSize)}),
      false, &output, &exit_code, TimeDelta::Max(), ProcessLaunchOptions(),
      AppOutputObserver(), &status))
      << "status " << static_cast<int>(status) << ", error "
      << ::GetLastError();
  EXPECT_EQ(status, AppOutputStatus::kExited);
  ASSERT_EQ(output.size(), kSize);
  for (size_t i = 0; i < kSize; ++i) {
    // The bytes repeat a to z, so byte 27 is 'b'. A 4096-byte chunk is not a multiple of 26 (the
    // remainder is 14), so a swapped or lost chunk shifts the pattern and shows up here. Only the
    // first difference is reported.
    if (output[i] != static_cast<char>('a' + i % 26)) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
}

TEST(GetAppOutputTest, ObserverSeesTheProcessFirstThenEveryChunk) {
  std::vector<size_t> chunk_sizes;
  std::string observed;
  ProcessId observed_pid = 0;
  AppOutputObserver observer = [&](const Process& process,
                                   std::span<const char> bytes) {
    // An empty list marks the first call, the one that announces the process before any output.
    if (chunk_sizes.empty())
      observed_pid = process.Pid();
    chunk_sizes.push_back(bytes.size());
    observed.append(bytes.data(), bytes.size());
  };
  std::string output;
  ASSERT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest",
      test::MakeTestChildCommand({L"write-bytes", L"10000"}), false, &output,
      nullptr, TimeDelta::Max(), ProcessLaunchOptions(), observer, nullptr))
      << "error " << ::GetLastError();
  // At least the opening call without bytes and one chunk of output.
  ASSERT_GE(chunk_sizes.size(), 2u);
  EXPECT_EQ(chunk_sizes.front(), 0u);
  EXPECT_NE(observed_pid, 0u);
  EXPECT_EQ(observed, output);
  // Starts at 1 to pass over the opening call. With at most 4096 bytes a chunk, 10000 bytes take
  // three or more.
  for (size_t i = 1; i < chunk_sizes.size(); ++i)
    EXPECT_LE(chunk_sizes[i], 4096u);
}

TEST(GetAppOutputTest, TimeoutLeavesTheProcessRunning) {
  Process seen;
  AppOutputObserver observer = [&](const Process& process,
                                   std::span<const char> bytes) {
    // The test needs a handle of its own that stays valid after the call has returned; the guard
    // keeps the one taken first.
    if (!seen.IsValid())
      seen = process.Duplicate();
  };
  std::string output;
  int exit_code = kUntouched;
  AppOutputStatus status = AppOutputStatus::kLaunchFailed;
  EXPECT_FALSE(test::GetAppOutputWithRetry(
      L"launch_unittest", test::MakeTestChildCommand({L"sleep", L"60000"}),
      false, &output, &exit_code, TimeDelta(), ProcessLaunchOptions(), observer,
      &status));
  EXPECT_EQ(status, AppOutputStatus::kStillRunning);
  // A process that is still running has no exit code yet, so the caller's variable must stay as it
  // was.
  EXPECT_EQ(exit_code, kUntouched);
  ASSERT_TRUE(seen.IsValid());
  EXPECT_FALSE(seen.WaitForExitWithTimeout(TimeDelta(), nullptr));
  // On a timeout the child is left to the caller, so the test has to end it or it would sleep on
  // for up to a minute.
  EXPECT_TRUE(seen.Terminate(0, true));
}

// A zero timeout still waits once for the child: one that has ended by then
// (here the observer lets it end first, so no clock decides) is collected.
TEST(GetAppOutputTest, ZeroTimeoutStillCollectsAQuickChild) {
  std::string output;
  int exit_code = kUntouched;
  AppOutputStatus status = AppOutputStatus::kLaunchFailed;
  AppOutputObserver observer = [](const Process& process,
                                  std::span<const char> bytes) {
    // Only the opening call has no bytes. Waiting inside it works because "quick" is short enough
    // for the pipe to hold, so the child can finish although nobody is reading yet.
    if (bytes.empty()) {
      EXPECT_TRUE(process.WaitForExit(nullptr));
    }
  };
  EXPECT_TRUE(test::GetAppOutputWithRetry(
      L"launch_unittest", test::MakeTestChildCommand({L"echo", L"quick"}),
      false, &output, &exit_code, TimeDelta(), ProcessLaunchOptions(), observer,
      &status))
      << "error " << ::GetLastError();
  EXPECT_EQ(status, AppOutputStatus::kExited);
  EXPECT_EQ(output, "quick");
  EXPECT_EQ(exit_code, 0);
}

TEST(GetAppOutputTest, FailedLaunchLeavesStatusAndExitCode) {
  std::string output;
  int exit_code = kUntouched;
  // Starts at the opposite of the expected value, so kLaunchFailed must have been written by the
  // call.
  AppOutputStatus status = AppOutputStatus::kExited;
  EXPECT_FALSE(GetAppOutputWithTimeout(
      L"\"C:\\no\\such\\program.exe\"", true, &output, &exit_code,
      TimeDelta::Max(), ProcessLaunchOptions(), AppOutputObserver(), &status));
  EXPECT_EQ(status, AppOutputStatus::kLaunchFailed);
  EXPECT_EQ(exit_code, kUntouched);
  EXPECT_TRUE(output.empty());
}

TEST(GetAppOutputDeathTest, OptionsMustNotHoldAStandardOutput) {
  ProcessLaunchOptions options;
  // The output pipe takes the place of standard output, so a handle already set there would
  // conflict with it and is rejected by a CHECK.
  options.standard_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_CHECK_DEATH(GetAppOutputWithTimeout(
      test::MakeTestChildCommand({L"exit", L"0"}), false, nullptr, nullptr,
      TimeDelta::Max(), options, AppOutputObserver(), nullptr));
}

TEST(ExtendedStartupInfoTest, AttributeListIsMadeOnce) {
  ExtendedStartupInfo info;
  // The size must cover the extended record and not just STARTUPINFOW: on 64-bit Windows that is
  // 104 bytes plus 8 for the attribute list pointer.
  EXPECT_EQ(info.startup_info()->StartupInfo.cb, 112u);
  HANDLE handle = ::GetCurrentProcess();
  // Without a list there is nothing to update, so this must return false; the same call succeeds
  // once the list exists.
  EXPECT_FALSE(info.UpdateAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle,
                                    sizeof(handle)));
  ASSERT_TRUE(info.InitializeAttributeList(1));
  EXPECT_TRUE(info.has_extended_startup_info());
  // A second call is refused and the first list stays usable, as the update after it shows.
  EXPECT_FALSE(info.InitializeAttributeList(1));
  EXPECT_TRUE(info.UpdateAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle,
                                   sizeof(handle)));
}

}  // namespace
}  // namespace base
