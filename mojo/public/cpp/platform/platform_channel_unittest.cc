/*
 * Tests channel pairs from the text form of a handle up to a real child process. The first tests
 * check the conversion both ways on made-up values, which are released and never closed. The next
 * ones check that a new pair is connected and not inheritable, and what is recorded for a launch.
 * The last two start a worker executable, once with a channel end and once without, and judge it
 * by its replies and exit code.
 */
#include "mojo/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/launch_with_retry.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"
#include "mojo/public/cpp/system/invitation.h"

namespace mojo {
namespace {

// The handle value an endpoint holds, given up without closing: recovered
// values are not handles of this process.
uint64_t ReleaseValue(PlatformChannelEndpoint endpoint) {
  // Were the endpoint simply destroyed, it would close whatever handle of this process happens to
  // have that value, such as 420.
  SystemPlatformHandle record;
  endpoint.TakePlatformHandle().ToSystemPlatformHandle(&record);
  return record.value;
}

bool IsInheritable(HANDLE handle) {
  DWORD flags = 0;
  // A handle that cannot be queried also counts as not inheritable, so callers check first that
  // the handle is valid.
  return ::GetHandleInformation(handle, &flags) &&
         (flags & HANDLE_FLAG_INHERIT);
}

base::FilePath ChildPath() {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The worker executable is expected in the same directory as the test executable.
  return base::FilePath(exe).DirName().Append(L"channel_worker_child.exe");
}

TEST(PlatformChannelTest, HandleValueText) {
  EXPECT_EQ(PlatformChannel::HandleValueText(0x1A4), "420");
  // As 32 bits, 0xFFFFFF00 is 256 below zero.
  EXPECT_EQ(PlatformChannel::HandleValueText(0xFFFFFF00), "-256");
  // Only the low 32 bits count.
  EXPECT_EQ(PlatformChannel::HandleValueText(0x1234'0000'01A4), "420");
}

TEST(PlatformChannelTest, RecoverPassedEndpointFromCommandLine) {
  const struct {
    const wchar_t* switch_text;  // null: no switch at all
    std::optional<uint64_t> value;
  } kCases[] = {
      {L"420", 420},           {L"-256", 0xFFFF'FFFF'FFFF'FF00},
      {nullptr, std::nullopt}, {L"", std::nullopt},
      {L"12a", std::nullopt},  {L"99999999999", std::nullopt},
      {L" 12", std::nullopt},  {L"0", std::nullopt},
      {L"-1", std::nullopt},
  };
  for (const auto& c : kCases) {
    base::CommandLine command_line(base::FilePath(L"worker.exe"));
    if (c.switch_text) {
      command_line.AppendSwitchWide(PlatformChannel::kHandleSwitch,
                                    c.switch_text);
    }
    PlatformChannelEndpoint endpoint =
        PlatformChannel::RecoverPassedEndpointFromCommandLine(command_line);
    const std::wstring label = c.switch_text ? c.switch_text : L"(absent)";
    // Stops the test on a mismatch, since the value is released below only when one was expected.
    ASSERT_EQ(endpoint.is_valid(), c.value.has_value()) << label;
    if (c.value) {
      EXPECT_EQ(ReleaseValue(std::move(endpoint)), *c.value) << label;
    }
  }
}

TEST(PlatformChannelTest, CreateChannelGivesConnectedEndsThatNoChildInherits) {
  PlatformChannel channel = CreateChannel();
  ASSERT_TRUE(channel.local_endpoint().is_valid());
  ASSERT_TRUE(channel.remote_endpoint().is_valid());
  const HANDLE local = channel.local_endpoint().platform_handle().GetHandle();
  const HANDLE remote = channel.remote_endpoint().platform_handle().GetHandle();
  EXPECT_FALSE(IsInheritable(local));
  EXPECT_FALSE(IsInheritable(remote));

  // Bytes written at one end arrive at the other.
  OVERLAPPED write = {};
  // Both ends are opened for overlapped use, so each transfer gets an event for its completion to
  // signal.
  write.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  // A false return with ERROR_IO_PENDING means the write is under way; the blocking
  // GetOverlappedResult then waits for it and gives the count.
  if (!::WriteFile(remote, "ping", 4, nullptr, &write)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(::GetOverlappedResult(remote, &write, &count, TRUE));
  char buffer[4] = {};
  OVERLAPPED read = {};
  read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!::ReadFile(local, buffer, 4, nullptr, &read)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(::GetOverlappedResult(local, &read, &count, TRUE));
  // `count` now holds the number of bytes read, so a short read would show as a shorter string.
  EXPECT_EQ(std::string(buffer, count), "ping");
  ::CloseHandle(write.hEvent);
  ::CloseHandle(read.hEvent);

  // Another channel gets another name: the first stays usable.
  PlatformChannel second = CreateChannel();
  // `channel` is still held at this point, so both pairs exist side by side.
  EXPECT_TRUE(second.local_endpoint().is_valid());
}

TEST(PlatformChannelTest, PassRemoteEndpointOnCommandLineListsItForTheLaunch) {
  PlatformChannel channel = CreateChannel();
  base::ProcessLaunchOptions options;
  base::CommandLine command_line(base::FilePath(L"worker.exe"));
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  const HANDLE remote = channel.remote_endpoint().platform_handle().GetHandle();
  ASSERT_EQ(options.inherited_handles.size(), 1u);
  EXPECT_EQ(options.inherited_handles[0], remote);
  EXPECT_EQ(
      command_line.GetSwitchValueASCII(PlatformChannel::kHandleSwitch),
      PlatformChannel::HandleValueText(reinterpret_cast<uintptr_t>(remote)));
  // Passing the end on does not give it up: the launch still needs the handle open, and closing it
  // is a separate step.
  EXPECT_TRUE(channel.remote_endpoint().is_valid());
  channel.CloseRemoteEndAfterLaunch();
  EXPECT_FALSE(channel.remote_endpoint().is_valid());
}

// The launchers' order: channel, command line, launch, close the remote
// end, invite. The child inherits its channel end and nothing else.
TEST(PlatformChannelTest, AWorkerStartsOnItsInheritedEndOnly) {
  // Set up before the invitation and the message calls further down.
  test::InitIpcForTesting();
  // Inheritable, but not listed for the launch.
  base::win::ScopedHandle bystander(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Being inheritable is not enough to reach the child: the launch lists the remote end alone, and
  // this event shows whether anything else slips through.
  ASSERT_TRUE(::SetHandleInformation(bystander.Get(), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));

  PlatformChannel channel = CreateChannel();
  base::ProcessLaunchOptions options;
  base::CommandLine command_line(ChildPath());
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  base::Process child = base::test::LaunchChild(
      L"platform_channel_unittest", command_line.ToString(), options);
  ASSERT_TRUE(child.IsValid());
  // Comes after the launch, when the child has its own copy. A copy kept here would hold that end
  // of the pipe open even after the child is gone.
  channel.CloseRemoteEndAfterLaunch();
  const MojoHandle pipe =
      SendInvitation(channel.TakeLocalEndpoint(), "", child.Handle(), 0);
  ASSERT_NE(pipe, 0u);

  // The reply shows that the child recovered its end from the command line and that messages pass
  // in both directions.
  ASSERT_TRUE(test::WriteText(pipe, "hello"));
  EXPECT_EQ(test::ReadText(pipe), "worker got: hello");

  // Whatever the child holds under the bystander's value is another
  // object: setting it leaves the bystander unsignalled.
  HANDLE copy = nullptr;
  // If nothing in the child has this value, the call fails and the check below passes as well.
  if (::DuplicateHandle(child.Handle(), bystander.Get(), ::GetCurrentProcess(),
                        &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ::SetEvent(copy);
    ::CloseHandle(copy);
  }
  EXPECT_EQ(::WaitForSingleObject(bystander.Get(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));

  MojoClose(pipe);
  // Starts at a value other than the expected 0, so an exit code that was never filled in cannot
  // pass for success.
  int exit_code = -1;
  ASSERT_TRUE(child.WaitForExitWithTimeout(base::Minutes(1), &exit_code));
  EXPECT_EQ(exit_code, 0);
}

TEST(PlatformChannelTest, AWorkerWithoutAnEndpointReportsIt) {
  // The command line carries no handle switch and the options list no handles, so the worker has
  // no endpoint to recover.
  base::Process child = base::test::LaunchChild(
      L"platform_channel_unittest", base::CommandLine(ChildPath()).ToString(),
      base::ProcessLaunchOptions());
  ASSERT_TRUE(child.IsValid());
  int exit_code = -1;
  ASSERT_TRUE(child.WaitForExitWithTimeout(base::Minutes(1), &exit_code));
  // The worker's exit code for this case, distinct from the 0 of a normal run.
  EXPECT_EQ(exit_code, 10);
}

}  // namespace
}  // namespace mojo
