/*
 * Checks what the invitation code hands to the core's table, and then one real connection with a
 * child process. The fixture swaps two entries of the table: the send entry records its arguments
 * and refuses, while the attach entry records the name and forwards to the real one, so pipes are
 * real but no invitation leaves the process. Both entries write through global pointers into
 * vectors of the running fixture, which is why a table swap and those pointers have to be set and
 * cleared together. The tests outside the fixture run on the restored table.
 */
#include "mojo/public/cpp/system/invitation.h"

#include <windows.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/check_death.h"
#include "base/test/launch_with_retry.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"

namespace mojo {
namespace {

// The worker is looked for beside the test's own executable, so the current directory does not
// matter.
base::FilePath WorkerPath() {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return base::FilePath(exe).DirName().Append(L"channel_worker_child.exe");
}

// What the stand-in table saw of each send.
struct SentInvitation {
  bool had_process = false;
  uint64_t process = 0;
  uint32_t transport_type = 0;
  uint32_t handle_count = 0;
  uint32_t flags = 0;
  // Kept apart from `name`, because a null pointer and an empty name would both leave `name`
  // empty: an isolated send with name "" passes a non-null pointer and length 0.
  bool name_is_null = true;
  std::string name;
  uint32_t name_length = 0;
};

// Table entries are plain function pointers and cannot carry a fixture, so they reach its vectors
// through these globals. They are null outside InvitationTest, and the entries use them unchecked.
std::vector<SentInvitation>* g_sent = nullptr;
std::vector<std::string>* g_attached_names = nullptr;

// Copies each value out during the call, since the records belong to the caller. The refusal at
// the end is what makes SendInvitation and Connect return 0 in the fixture's tests.
MojoResult RecordSend(MojoHandle,
                      const void* process,
                      const void* transport_endpoint,
                      MojoInvitationErrorHandler,
                      uintptr_t,
                      const void* options) {
  SentInvitation sent;
  // A null record means the sender named no process, which is different from a record holding the
  // value 0.
  if (process) {
    sent.had_process = true;
    sent.process =
        static_cast<const InvitationProcessRecord*>(process)->process;
  }
  const auto* endpoint =
      static_cast<const InvitationTransportEndpoint*>(transport_endpoint);
  sent.transport_type = endpoint->type;
  sent.handle_count = endpoint->num_platform_handles;
  const auto* send = static_cast<const SendInvitationOptions*>(options);
  sent.flags = send->flags;
  sent.name_is_null = send->isolated_connection_name == nullptr;
  sent.name_length = send->isolated_connection_name_length;
  if (send->isolated_connection_name) {
    sent.name.assign(send->isolated_connection_name,
                     send->isolated_connection_name_length);
  }
  g_sent->push_back(sent);
  // Refused after taking the channel end, as the core does once it began
  // a transport.
  const auto* handle =
      static_cast<const SystemPlatformHandle*>(endpoint->platform_handles);
  // Rebuilding an owner from the record takes over the handle value in it, so Close really closes
  // the channel end.
  PlatformHandle::FromSystemPlatformHandle(*handle).Close();
  return MOJO_RESULT_INVALID_ARGUMENT;
}

// The attach entry that was in the table before the swap. RecordAttach calls through it, so it
// must be set before RecordAttach is installed.
MojoResult (*g_real_attach)(MojoHandle,
                            const void*,
                            uint32_t,
                            const void*,
                            MojoHandle*) = nullptr;

MojoResult RecordAttach(MojoHandle invitation,
                        const void* name,
                        uint32_t name_num_bytes,
                        const void* options,
                        MojoHandle* pipe) {
  // Built with an explicit length because names are bytes, not C strings: the isolated name of
  // four zero bytes gives a string of size 4, not an empty one.
  g_attached_names->emplace_back(static_cast<const char*>(name),
                                 name_num_bytes);
  return g_real_attach(invitation, name, name_num_bytes, options, pipe);
}

// Stands in the recording entries and puts the real table back.
class InvitationTest : public testing::Test {
 protected:
  InvitationTest() {
    // IPC is set up before the table is read, because the saved entries are both forwarded to and
    // put back later.
    test::InitIpcForTesting();
    saved_ = MojoGetSystemThunks();
    MojoSystemThunks table = saved_;
    g_real_attach = saved_.AttachMessagePipeToInvitation;
    table.SendInvitation = &RecordSend;
    table.AttachMessagePipeToInvitation = &RecordAttach;
    // The pointers are set before the table goes in, so no recording entry can run while they are
    // null. The destructor undoes this in the opposite order.
    g_sent = &sent_;
    g_attached_names = &attached_names_;
    MojoSetSystemThunks(&table);
  }
  ~InvitationTest() override {
    MojoSetSystemThunks(&saved_);
    g_sent = nullptr;
    g_attached_names = nullptr;
  }

  MojoSystemThunks saved_;
  std::vector<SentInvitation> sent_;
  std::vector<std::string> attached_names_;
};

TEST_F(InvitationTest, SendInvitationSetsTheIsolatedFlagAndPassesTheName) {
  const struct {
    std::string name;
    uint32_t extra_flags;
    uint32_t expected_flags;
  } kCases[] = {
      // An empty name still sets the flag and passes length 0.
      {"", 0, kSendInvitationFlagIsolated},
      {"0123456789ABCDEF0123456789ABCDEF", 0, kSendInvitationFlagIsolated},
      {"peer", kSendInvitationFlagUntrusted,
       kSendInvitationFlagIsolated | kSendInvitationFlagUntrusted},
  };
  for (const auto& c : kCases) {
    // The fixture lives across all cases, so each pass starts empty for the size checks and index
    // 0 to refer to its own send.
    sent_.clear();
    attached_names_.clear();
    PlatformChannel channel = CreateChannel();
    EXPECT_EQ(SendInvitation(channel.TakeLocalEndpoint(), c.name,
                             ::GetCurrentProcess(), c.extra_flags),
              0u);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].flags, c.expected_flags);
    EXPECT_FALSE(sent_[0].name_is_null);
    EXPECT_EQ(sent_[0].name_length, c.name.size());
    EXPECT_EQ(sent_[0].name, c.name);
    EXPECT_TRUE(sent_[0].had_process);
    // The pseudo-handle of the current process is expected to arrive as its plain value, widened
    // to 64 bits and not replaced by a real handle.
    EXPECT_EQ(sent_[0].process,
              reinterpret_cast<uintptr_t>(::GetCurrentProcess()));
    EXPECT_EQ(sent_[0].transport_type, 0u);
    EXPECT_EQ(sent_[0].handle_count, 1u);
    ASSERT_EQ(attached_names_.size(), 1u);
    // A literal such as "\0\0\0\0" would convert to an empty string, so the four zero bytes are
    // given by count.
    EXPECT_EQ(attached_names_[0], std::string(4, '\0'));
  }
}

TEST_F(InvitationTest, SendWithoutTheIsolatedFlagCarriesNoName) {
  PlatformChannel channel = CreateChannel();
  PendingInvitation invitation;
  // All eight bytes differ, so a wrong byte order shows: the lowest byte, 0x08, has to come first
  // and 0x01 last.
  const MojoHandle pipe = invitation.AttachPipe(uint64_t{0x0102030405060708});
  ASSERT_NE(pipe, 0u);
  ASSERT_EQ(attached_names_.size(), 1u);
  EXPECT_EQ(attached_names_[0],
            std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // Flags are 0, so the name passed here must not reach the table. The result is a failure only
  // because RecordSend refuses.
  EXPECT_NE(PendingInvitation::Send(std::move(invitation), nullptr,
                                    channel.TakeLocalEndpoint(), nullptr, 0,
                                    "ignored"),
            MOJO_RESULT_OK);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(sent_[0].had_process);
  EXPECT_TRUE(sent_[0].name_is_null);
  EXPECT_EQ(sent_[0].name_length, 0u);
  // Send consumed the invitation, but the local end of the pipe still belongs to the test.
  MojoClose(pipe);
}

TEST_F(InvitationTest, TextNamesAttachByTheirBytes) {
  PendingInvitation invitation;
  const MojoHandle pipe = invitation.AttachPipe(std::string_view("worker"));
  ASSERT_NE(pipe, 0u);
  ASSERT_EQ(attached_names_.size(), 1u);
  EXPECT_EQ(attached_names_[0], "worker");
  MojoClose(pipe);
}

TEST_F(InvitationTest,
       PeerConnectionsAreNamedByARandomTokenAndSendNothingAlone) {
  {
    PeerConnection first;
    PeerConnection second;
    // 32 hexadecimal digits, upper case, stand for 16 bytes.
    EXPECT_EQ(first.connection_name().size(), 32u);
    EXPECT_EQ(first.connection_name().find_first_not_of("0123456789ABCDEF"),
              std::string::npos);
    EXPECT_NE(first.connection_name(), second.connection_name());
  }
  // Both connections have been destroyed at the end of the scope above, so this covers
  // construction and destruction.
  EXPECT_TRUE(sent_.empty());

  PeerConnection connection;
  PlatformChannel channel = CreateChannel();
  // The short form of Connect gives no process and no extra flags, so only the isolated flag is
  // expected below.
  EXPECT_EQ(connection.Connect(channel.TakeLocalEndpoint()), 0u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].name, connection.connection_name());
  EXPECT_FALSE(sent_[0].had_process);
  EXPECT_EQ(sent_[0].flags, kSendInvitationFlagIsolated);
}

// A worker joining a PeerConnection of the same name on the other end of a
// channel shares one pipe with this process.
TEST(PeerConnectionTest, BothEndsOfOneNameShareAPipe) {
  test::InitIpcForTesting();
  PlatformChannel channel = CreateChannel();
  PeerConnection connection;
  base::ProcessLaunchOptions options;
  base::CommandLine command_line(WorkerPath());
  command_line.AppendSwitchUTF8("peer-connection",
                                connection.connection_name());
  // Must come before the launch, since it fills both the options and the command line that the
  // child is started with.
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  base::Process child = base::test::LaunchChild(
      L"invitation_unittest", command_line.ToString(), options);
  ASSERT_TRUE(child.IsValid());
  // The child has been started with its end by now, so this process gives up its own copy.
  channel.CloseRemoteEndAfterLaunch();
  // As a named server pairs with its client: this side knows the peer's
  // process, the worker does not.
  const MojoHandle pipe =
      connection.Connect(channel.TakeLocalEndpoint(), child, 0);
  ASSERT_NE(pipe, 0u);
  ASSERT_TRUE(test::WriteText(pipe, "over the channel"));
  // The worker's prefix shows that the text went there and came back, rather than being read from
  // this side's own write.
  EXPECT_EQ(test::ReadText(pipe), "worker got: over the channel");
  MojoClose(pipe);
  // Starts at a value that cannot pass for success, and the wait is bounded so a stuck worker
  // fails the test instead of hanging it.
  int exit_code = -1;
  ASSERT_TRUE(child.WaitForExitWithTimeout(base::Minutes(1), &exit_code));
  EXPECT_EQ(exit_code, 0);
}

TEST(AcceptInvitationDeathTest, AnEndpointOfKindNoneEndsTheProcess) {
  EXPECT_CHECK_DEATH(AcceptInvitation(PlatformChannelEndpoint()));
}

}  // namespace
}  // namespace mojo
