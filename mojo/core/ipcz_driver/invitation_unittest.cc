/*
 * Tests the invitation calls of the Mojo system API: name-to-slot mapping, attaching and
 * extracting pipes, refusal of malformed arguments, and two full exchanges with a worker process.
 * The fixture runs an IO thread and keeps the endpoint record that each send or accept reads. A
 * test usually creates an invitation, attaches a pipe under a slot name, then either extracts the
 * kept end or sends the invitation over a platform channel. Attaching comes before sending, and
 * the handle inside an endpoint stays with the test until a call takes it. Error reports land in
 * file-level recorders that the last test inspects.
 */
#include "mojo/core/ipcz_driver/invitation.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/synchronization/lock.h"

#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/test/child_process.h"
#include "mojo/core/test/mojo_test_base.h"
#include "mojo/core/test/wait_for_signals.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {
namespace {

class InvitationTest : public test::MojoTestBase {
 protected:
  // The frame cipher is turned off before the IO thread starts, and the thread must run before its
  // task runner can be handed over. EXPECT is used because the ASSERT macros return from the
  // function, which a constructor does not allow.
  InvitationTest() : io_("ipc!") {
    SetFrameCipherOnForTesting(false);
    EXPECT_TRUE(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    SetIoTaskRunner(io_.task_runner());
  }
  ~InvitationTest() override {
    // Teardown runs in reverse: the task runner is withdrawn before the thread stops, so nobody is
    // left holding the runner of a finished thread. The cipher override is dropped last.
    SetIoTaskRunner(std::nullopt);
    io_.Stop();
    SetFrameCipherOnForTesting(std::nullopt);
  }

  MojoHandle NewInvitation() {
    MojoHandle invitation = 0;
    EXPECT_EQ(t_.CreateInvitation(nullptr, &invitation), MOJO_RESULT_OK);
    return invitation;
  }
  MojoResult Attach(MojoHandle invitation,
                    const std::string& name,
                    MojoHandle* pipe) {
    return t_.AttachMessagePipeToInvitation(invitation, name.data(),
                                            name.size(), nullptr, pipe);
  }
  MojoResult Extract(MojoHandle invitation,
                     const std::string& name,
                     MojoHandle* pipe) {
    return t_.ExtractMessagePipeFromInvitation(invitation, name.data(),
                                               name.size(), nullptr, pipe);
  }
  // An endpoint record over `handle` (owned by the caller until a call
  // takes it).
  TransportEndpointRecord Endpoint(HANDLE handle, uint32_t size = 24) {
    // The returned endpoint points at this member, not at a copy. A further call therefore
    // rewrites the record behind every endpoint made earlier, and an endpoint must not outlive the
    // fixture.
    record_ = {sizeof(record_), kPlatformHandleKindWindows,
               reinterpret_cast<uint64_t>(handle)};
    return {size, 0, 1, 0, &record_};
  }
  static std::string Slot(uint32_t n, size_t length = 4) {
    // The number fills the first four bytes and the rest stay zero, so length must be at least 4.
    // On little-endian Windows, Slot(3, 8) is 03 followed by seven zero bytes.
    std::string name(length, '\0');
    memcpy(name.data(), &n, 4);
    return name;
  }

  base::Thread io_;
  PlatformHandleRecord record_ = {};
};

TEST_F(InvitationTest, NamesSelectSlots) {
  // A name of 4 or 8 bytes holding 3 or 6 selects that slot. Number 7, a larger number, or a
  // length of 5, 2 or 0 falls back to slot 0 instead of failing.
  const struct {
    std::string name;
    size_t slot;
  } cases[] = {
      {Slot(3), 3},           {Slot(3, 8), 3}, {Slot(6), 6}, {Slot(7), 0},
      {Slot(0xffffffffu), 0}, {Slot(3, 5), 0}, {"ab", 0},    {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Invitation::SlotForName(
            {reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size()}),
        c.slot)
        << c.name.size();
  }
}

TEST_F(InvitationTest, AttachExtractAndSlotCollisions) {
  const MojoHandle invitation = NewInvitation();
  MojoHandle three = 0, zero = 0, other = 0;
  // The slot is filled under the 8-byte name and emptied below under the 4-byte one, which works
  // because both map to slot 3.
  ASSERT_EQ(Attach(invitation, Slot(3, 8), &three), MOJO_RESULT_OK);
  // Five-byte names map to slot 0, so "fifth" takes it and "sixth" collides although the texts
  // differ.
  ASSERT_EQ(Attach(invitation, "fifth", &zero), MOJO_RESULT_OK);
  EXPECT_EQ(Attach(invitation, "sixth", &other), MOJO_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(other, 0u);
  // The kept end of slot 3, taken back out, is joined to the given one.
  MojoHandle kept = 0;
  ASSERT_EQ(Extract(invitation, Slot(3), &kept), MOJO_RESULT_OK);
  // Extracting empties the slot, so a second try under the same name finds nothing.
  EXPECT_EQ(Extract(invitation, Slot(3), &other), MOJO_RESULT_NOT_FOUND);
  ASSERT_EQ(WriteText(kept, "across"), MOJO_RESULT_OK);
  EXPECT_EQ(ReadText(three), "across");
  // Closing the unsent invitation closes the kept end of slot 0.
  EXPECT_EQ(t_.Close(invitation), MOJO_RESULT_OK);
  // The signals are read without waiting: the closure must be visible as soon as Close returns.
  EXPECT_TRUE(Signals(zero).satisfied_signals & MOJO_SIGNAL_PEER_CLOSED);
  for (MojoHandle h : {three, zero, kept})
    t_.Close(h);
}

TEST_F(InvitationTest, ArgumentChecks) {
  MojoHandle pipe = 0;
  const OptionsHeader short_options = {4, 0};
  EXPECT_EQ(t_.CreateInvitation(nullptr, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.CreateInvitation(&short_options, &pipe),
            MOJO_RESULT_INVALID_ARGUMENT);
  auto [a, b] = CreatePipe();
  // A pipe is not an invitation.
  EXPECT_EQ(t_.AttachMessagePipeToInvitation(a, "x", 1, nullptr, &pipe),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.SendInvitation(a, nullptr, nullptr, nullptr, 0, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  const MojoHandle invitation = NewInvitation();
  EXPECT_EQ(
      t_.AttachMessagePipeToInvitation(invitation, "x", 1, nullptr, nullptr),
      MOJO_RESULT_INVALID_ARGUMENT);
  // Slot 0 is empty here, so this result also shows that the options are checked before the slot
  // is looked up.
  EXPECT_EQ(t_.ExtractMessagePipeFromInvitation(invitation, "x", 1,
                                                &short_options, &pipe),
            MOJO_RESULT_INVALID_ARGUMENT);
  // Besides the empty slot, this shows that the attach refused above for its null output left no
  // pipe behind.
  EXPECT_EQ(Extract(invitation, "x", &pipe), MOJO_RESULT_NOT_FOUND);
  t_.Close(invitation);
  t_.Close(a);
  t_.Close(b);
}

TEST_F(InvitationTest, SendRefusals) {
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle local =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle remote =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  ASSERT_TRUE(local.IsValid());
  const MojoHandle invitation = NewInvitation();
  MojoHandle pipe = 0;
  ASSERT_EQ(Attach(invitation, Slot(3), &pipe), MOJO_RESULT_OK);

  // The early refusals pass local.Get(), so the handle stays owned by the test and can be offered
  // again. Only the last send is given it with Take().
  TransportEndpointRecord endpoint = Endpoint(local.Get(), 16);
  EXPECT_EQ(
      t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
      MOJO_RESULT_INVALID_ARGUMENT);
  // Back to the accepted size of 24, so that the next refusals come from the one argument each of
  // them spoils.
  endpoint = Endpoint(local.Get());
  const ProcessHandleRecord short_process = {8, 0, 0};
  EXPECT_EQ(t_.SendInvitation(invitation, &short_process, &endpoint, nullptr, 0,
                              nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  const OptionsHeader short_options = {8, 0};
  EXPECT_EQ(t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0,
                              &short_options),
            MOJO_RESULT_INVALID_ARGUMENT);
  // The share-broker flag on a broker.
  const uint32_t share_broker[6] = {24, kSendInvitationShareBroker};
  EXPECT_EQ(t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0,
                              share_broker),
            MOJO_RESULT_INVALID_ARGUMENT);
  // Two handles are more than an invitation's channel has.
  endpoint.num_platform_handles = 2;
  EXPECT_EQ(
      t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
      MOJO_RESULT_INVALID_ARGUMENT);
  // Only slot 3 attached leaves a gap: 9, and the pipe handle went with the
  // transport that was released.
  endpoint = Endpoint(local.Take());
  EXPECT_EQ(
      t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
      MOJO_RESULT_FAILED_PRECONDITION);
  // The far end sees the pipe closed. (The handle's value proves nothing:
  // another thread may be given the same value at once.)
  EXPECT_FALSE(
      ::PeekNamedPipe(remote.Get(), nullptr, 0, nullptr, nullptr, nullptr));
  // The error code must be read straight after the peek, as another Windows call in between could
  // overwrite it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), ::GetLastError());
  // The invitation stays the caller's.
  MojoHandle kept = 0;
  EXPECT_EQ(Extract(invitation, Slot(3), &kept), MOJO_RESULT_OK);
  for (MojoHandle h : {invitation, pipe, kept})
    t_.Close(h);
}

TEST_F(InvitationTest, AcceptRefusalsYieldNoInvitation) {
  const uint32_t isolated[2] = {8, kAcceptInvitationIsolated};
  MojoHandle invitation = 0;
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle local =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle remote =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  TransportEndpointRecord endpoint = Endpoint(local.Get(), 16);
  EXPECT_EQ(t_.AcceptInvitation(&endpoint, isolated, &invitation),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.AcceptInvitation(nullptr, isolated, &invitation),
            MOJO_RESULT_INVALID_ARGUMENT);
  // No transport can be made on a record without a handle: a failure, not
  // success with an empty invitation.
  record_ = {16, 0, 0};
  // The endpoint still points at record_, so changing that member is enough to change what the
  // call sees; only the size has to be restored.
  endpoint.size = 24;
  EXPECT_EQ(t_.AcceptInvitation(&endpoint, isolated, &invitation),
            MOJO_RESULT_INVALID_ARGUMENT);
  record_ = {16, 3, 0};
  EXPECT_EQ(t_.AcceptInvitation(&endpoint, isolated, &invitation),
            MOJO_RESULT_INVALID_ARGUMENT);
  // Checked once after the whole series: no refusal may have written a handle to the output.
  EXPECT_EQ(invitation, 0u);
}

TEST_F(InvitationTest, PeerProcessOfAPipeWithinThisProcessIsNone) {
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle local =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle remote =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  EXPECT_FALSE(GetPeerProcessFromPipe(local.Get()).IsValid());
  EXPECT_FALSE(GetPeerProcessFromPipe(remote.Get()).IsValid());
}

// A worker process accepts the invitation; the pipe attached here under
// name 0 and the one it extracts are joined across the two nodes.
TEST_F(InvitationTest, WorkerAcceptsAndAnswersOverTheAttachedPipe) {
  test::ChildOnPipe child =
      test::StartChildOnPipe(L"invitation_test_child.exe", L"");
  ASSERT_TRUE(child.server.IsValid());
  const MojoHandle invitation = NewInvitation();
  MojoHandle pipe = 0;
  ASSERT_EQ(Attach(invitation, Slot(0), &pipe), MOJO_RESULT_OK);
  TransportEndpointRecord endpoint = Endpoint(child.server.Take());
  ASSERT_EQ(
      t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
      MOJO_RESULT_OK);
  // The reply comes from another process, hence the wait before each read. The second round shows
  // that the pipe keeps working after a first exchange: "and again" must come back as "child got:
  // and again".
  for (const char* text : {"hello", "and again"}) {
    ASSERT_EQ(WriteText(pipe, text), MOJO_RESULT_OK);
    ASSERT_TRUE(test::WaitForSignals(t_, pipe, MOJO_SIGNAL_READABLE));
    EXPECT_EQ(ReadText(pipe), std::string("child got: ") + text);
  }
  // Closing our end lets the worker finish.
  t_.Close(pipe);
  // Starts at -1 so that an exit code which was never written cannot pass for the expected 0.
  int exit_code = -1;
  ASSERT_TRUE(child.process.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 0);
}

// Shared by the transport error handler and the test body; texts is touched only with lock held.
struct ReportedErrors {
  base::Lock lock;
  std::vector<std::string> texts;
};

// The context is the address of a ReportedErrors, passed through SendInvitation as an integer, so
// that object must outlive the connection. The text is copied by its given length, without relying
// on a terminator.
void RecordTransportError(uintptr_t context, const void* details) {
  auto* errors = reinterpret_cast<ReportedErrors*>(context);
  const auto* d = static_cast<const ProcessErrorDetails*>(details);
  base::AutoLock lock(errors->lock);
  errors->texts.emplace_back(d->error_message, d->error_message_length);
}

// RecordDefaultError receives no context, so it finds its target here. The pointer is set before
// the handler is installed and cleared only after it is removed.
std::vector<std::string>* g_default_reports = nullptr;
void RecordDefaultError(const ProcessErrorDetails* details) {
  g_default_reports->emplace_back(details->error_message,
                                  details->error_message_length);
}

// A message from the worker reported as bad here goes, with the bad-message
// prefix, to the error handler given for the connection to that worker,
// not to this process's default handler.
TEST_F(InvitationTest, ABadMessageFromTheWorkerReachesItsConnectionsHandler) {
  std::vector<std::string> default_reports;
  g_default_reports = &default_reports;
  ASSERT_EQ(t_.SetDefaultProcessErrorHandler(RecordDefaultError, nullptr),
            MOJO_RESULT_OK);
  test::ChildOnPipe child =
      test::StartChildOnPipe(L"invitation_test_child.exe", L"");
  ASSERT_TRUE(child.server.IsValid());
  const MojoHandle invitation = NewInvitation();
  MojoHandle pipe = 0;
  ASSERT_EQ(Attach(invitation, Slot(0), &pipe), MOJO_RESULT_OK);
  TransportEndpointRecord endpoint = Endpoint(child.server.Take());
  // The connection's end, after the test, reports here too.
  static ReportedErrors errors;
  {
    // Being static, the recorder keeps its texts if the test is repeated in one process, so it is
    // emptied before the send.
    base::AutoLock lock(errors.lock);
    errors.texts.clear();
  }
  ASSERT_EQ(
      t_.SendInvitation(invitation, nullptr, &endpoint, RecordTransportError,
                        reinterpret_cast<uintptr_t>(&errors), nullptr),
      MOJO_RESULT_OK);
  ASSERT_EQ(WriteText(pipe, "hello"), MOJO_RESULT_OK);
  ASSERT_TRUE(test::WaitForSignals(t_, pipe, MOJO_SIGNAL_READABLE));
  MojoMessageHandle message = 0;
  ASSERT_EQ(t_.ReadMessage(pipe, nullptr, &message), MOJO_RESULT_OK);
  // The report needs a message read from the worker, since that ties it to the connection; 9 is
  // the length of "bad reply".
  EXPECT_EQ(t_.ReportBadMessage(message, "bad reply", 9, nullptr),
            MOJO_RESULT_OK);
  t_.DestroyMessage(message);
  {
    // Looked at while the pipe is still open, because the end of the connection would add a report
    // and spoil the count of one.
    base::AutoLock lock(errors.lock);
    ASSERT_EQ(errors.texts.size(), 1u);
    EXPECT_EQ(errors.texts[0], "Received bad user message: bad reply");
  }
  EXPECT_TRUE(default_reports.empty());

  t_.Close(pipe);
  int exit_code = -1;
  ASSERT_TRUE(child.process.WaitForExit(&exit_code));
  EXPECT_EQ(t_.SetDefaultProcessErrorHandler(nullptr, nullptr), MOJO_RESULT_OK);
  g_default_reports = nullptr;
}

}  // namespace
}  // namespace mojo::core
