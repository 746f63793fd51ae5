/*
 * Exercises the client side of an interface pipe, first against a peer played by hand and then
 * against a real service in the same process. In the first group a bound Remote faces a raw pipe
 * handle: the tests read its requests, write hand-built replies or control messages back, and run
 * a loop until the disconnect handler fires. In the second group a Remote and a recording service
 * share one pipe, so calls, flushes, version checks and traces take the full route. Both ends live
 * on the test's own thread, so the order of writes, loop runs and checks decides what a test
 * proves.
 */
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "base/test/scoped_trace_capture.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/multiplex_router.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/bindings/test/echo_service_impl.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo {
namespace {

using test::EchoService;

// Ownership of the message passes to the pipe through TakeMojoMessage, so callers move their
// message in and must read what they still need from it beforehand.
void Write(MojoHandle pipe, Message message) {
  ASSERT_EQ(MojoWriteMessage(pipe, message.TakeMojoMessage(), nullptr),
            MOJO_RESULT_OK);
}

// The next message on `pipe`, waiting for it; empty when the pipe closed.
Message Read(MojoHandle pipe) {
  // The wait blocks this thread without running tasks. It therefore suits messages the other end
  // has already written or will write without needing this thread's loop; otherwise turn the loop
  // first.
  if (Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE) != MOJO_RESULT_OK)
    return Message();
  MojoMessageHandle handle = 0;
  if (MojoReadMessage(pipe, nullptr, &handle) != MOJO_RESULT_OK)
    return Message();
  return Message::CreateFromMessageHandle(&handle);
}

// Blocks until the other end is gone, so a true result shows that the client really closed its
// handle rather than merely running its disconnect handler.
bool PeerClosed(MojoHandle pipe) {
  return Wait(pipe, MOJO_HANDLE_SIGNAL_PEER_CLOSED) == MOJO_RESULT_OK;
}

// Looks for a substring in each captured entry, so an expectation can name just the part of a
// report it cares about.
bool Logged(const test::ScopedReportCapture& capture, const std::string& text) {
  for (const auto& entry : capture.logs) {
    if (entry.text.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// A Remote whose peer end the test speaks to by hand.
class RemoteAgainstRawPeerTest : public test::BindingsTest {
 protected:
  // Some tests call TearDown and SetUp again by hand to get a fresh pipe for each case. SetUp
  // replaces peer_ and the handler but leaves disconnects_ alone, so those tests zero the count
  // themselves.
  void SetUp() override {
    auto [ours, theirs] = CreatePipe();
    peer_ = theirs;
    remote_.Bind(PendingRemoteEndpoint(ours, 0));
    // The handler can run while no loop is waiting, for example when a test calls OnEndpointError
    // directly, hence the null check on loop_. Unretained holds because remote_ is a member of the
    // fixture and is reset in TearDown.
    remote_.set_disconnect_handler(base::BindOnce(
        [](RemoteAgainstRawPeerTest* test) {
          ++test->disconnects_;
          if (test->loop_)
            test->loop_->Quit();
        },
        base::Unretained(this)));
  }
  void TearDown() override {
    remote_.reset();
    // A test that closes the peer early must leave 0 here, as the std::exchange calls do, or the
    // handle would be closed a second time.
    if (peer_)
      MojoClose(peer_);
  }

  // Call this only while the disconnect is still to come. The handler runs once and quits
  // whichever loop is registered at that moment, so a disconnect that has already run would leave
  // this loop with nothing to end it.
  void WaitForDisconnect() {
    base::RunLoop loop;
    loop_ = &loop;
    loop.Run();
    loop_ = nullptr;
  }

  MojoHandle peer_ = 0;
  Remote<EchoService> remote_;
  int disconnects_ = 0;
  base::RunLoop* loop_ = nullptr;
};

// Three calls are outstanding at once and are answered in the order 3, 1, 2. Each callback owns
// its own slot, so a reply routed by arrival order instead of by id would land in the wrong one.
TEST_F(RemoteAgainstRawPeerTest, RepliesAreMatchedToTheirRequestsById) {
  std::vector<std::vector<uint8_t>> replies(3);
  for (uint8_t i = 0; i < 3; ++i) {
    remote_->Echo(
        {i}, base::BindOnce([](std::vector<uint8_t>* slot,
                               std::vector<uint8_t> data) { *slot = data; },
                            &replies[i]));
  }
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    Message request = Read(peer_);
    ASSERT_FALSE(request.IsNull());
    EXPECT_EQ(request.flags(), kMessageExpectsResponse);
    EXPECT_EQ(request.interface_id(), kPrimaryInterfaceId);
    ids.push_back(request.request_id());
  }
  // Ids on a fresh client start at 1 and rise by one with each request that expects a reply, which
  // other tests here rely on when they build a reply for id 1.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  // Answered out of order, each with a payload naming its own id.
  for (uint64_t id : {3, 1, 2})
    Write(peer_, test::BuildEchoReply(test::kEchoOrdinal, id,
                                      {static_cast<uint8_t>(10 + id)}));
  test::RunUntilIdle();
  // The request in slot i has id i + 1 and its reply holds 10 + id, so slot 0 must hold 11, slot 1
  // must hold 12 and slot 2 must hold 13.
  EXPECT_EQ(replies[0], std::vector<uint8_t>{11});
  EXPECT_EQ(replies[1], std::vector<uint8_t>{12});
  EXPECT_EQ(replies[2], std::vector<uint8_t>{13});
  EXPECT_EQ(disconnects_, 0);
}

TEST_F(RemoteAgainstRawPeerTest, RequestIdsWrapToOneNeverZero) {
  // The next id is set to the largest 64-bit value. The first call uses it, and adding one then
  // overflows to 0, which has to be skipped, so the second call carries 1.
  remote_.endpoint_client()->set_next_request_id_for_testing(~uint64_t{0});
  remote_->Echo({}, base::BindOnce([](std::vector<uint8_t>) {}));
  remote_->Echo({}, base::BindOnce([](std::vector<uint8_t>) {}));
  EXPECT_EQ(Read(peer_).request_id(), ~uint64_t{0});
  EXPECT_EQ(Read(peer_).request_id(), 1u);
}

// Replies the client must refuse: each closes the pipe and leaves the
// request's callback unrun.
TEST_F(RemoteAgainstRawPeerTest, AMismatchedReplyClosesThePipe) {
  // Each case breaks one half of the match: the first has the right id with the wrong method, the
  // second the right method with an id that was never issued.
  struct Case {
    const char* name;
    uint32_t ordinal;
    uint64_t request_id;
  } cases[] = {
      {"another method's ordinal", test::kDropReplyOrdinal, 1},
      {"an unknown request id", test::kEchoOrdinal, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own pipe, because the previous one ended in a disconnect. The count is
    // zeroed between the two calls so that nothing from the old pipe is carried over.
    TearDown();
    disconnects_ = 0;
    SetUp();
    bool ran = false;
    remote_->Echo(
        {1}, base::BindOnce(
                 [](bool* ran, std::vector<uint8_t>) { *ran = true; }, &ran));
    // Pins the id of the outstanding request to 1, without which the ordinal case could be refused
    // for its id and prove nothing about the ordinal.
    ASSERT_EQ(Read(peer_).request_id(), 1u);
    // The other method's reply has no data, so its params are just 8 bytes that begin with their
    // own size, 8. The body is well formed for that ordinal, which leaves the mismatch with the
    // Echo request as the thing to refuse.
    if (c.ordinal == test::kDropReplyOrdinal) {
      Message reply(c.ordinal, kMessageIsResponse, 8);
      const size_t params = AllocateInMessageBuffer(*reply.payload_buffer(), 8);
      reply.payload_buffer()->Write<uint32_t>(params, 8);
      reply.set_request_id(c.request_id);
      Write(peer_, std::move(reply));
    } else {
      Write(peer_, test::BuildEchoReply(c.ordinal, c.request_id, {2}));
    }
    WaitForDisconnect();
    EXPECT_FALSE(ran);
    EXPECT_EQ(disconnects_, 1);
    EXPECT_TRUE(PeerClosed(peer_));
  }
}

TEST_F(RemoteAgainstRawPeerTest, AStubReplyToASyncRequestCarriesItsIdAndNonce) {
  // This test needs the service end to be real and the calling end raw, the reverse of the
  // fixture, so the fixture's pipe is put away first and a new one made.
  MojoClose(std::exchange(peer_, 0));
  remote_.reset();
  auto [ours, theirs] = CreatePipe();
  test::RecordingEchoService<> service(theirs);
  Message request = test::BuildEchoRequest(test::kEchoSyncOrdinal, {4, 2});
  // No client sends this request, so nothing assigns it an id. The value 77 is far from the 1 a
  // client would start with, so finding it in the reply shows it was copied from the request.
  request.set_request_id(77);
  // Read before the message is moved into Write, as the request no longer holds it afterwards.
  const uint32_t nonce = request.trace_nonce();
  Write(ours, std::move(request));
  test::RunUntilIdle();
  Message reply = Read(ours);
  ASSERT_FALSE(reply.IsNull());
  // The reply to a sync request must itself be marked sync, in addition to being marked as a
  // response.
  EXPECT_EQ(reply.flags(), kMessageIsResponse | kMessageIsSync);
  EXPECT_EQ(reply.request_id(), 77u);
  EXPECT_EQ(reply.trace_nonce(), nonce);
  EXPECT_EQ(reply.name(), test::kEchoSyncOrdinal);
  MojoClose(ours);
}

TEST_F(RemoteAgainstRawPeerTest, SendingAfterAnErrorFails) {
  MojoClose(std::exchange(peer_, 0));
  WaitForDisconnect();
  Message message = test::BuildNotifyRequest(1);
  // The failure is reported through the return value of Accept; the message is not queued for a
  // later connection.
  EXPECT_FALSE(remote_.endpoint_client()->Accept(&message));
  // A disconnect handler set after the failure is dropped.
  bool ran = false;
  remote_.set_disconnect_handler(
      base::BindOnce([](bool* ran) { *ran = true; }, &ran));
  test::RunUntilIdle();
  EXPECT_FALSE(ran);
}

// Calls the error entry point directly, with no pipe event and no loop run, so the handler must
// have run inside the first call. The second call brings a different reason and must still change
// nothing.
TEST_F(RemoteAgainstRawPeerTest, TheErrorHandlerRunsOnce) {
  InterfaceEndpointClient* client = remote_.endpoint_client();
  client->OnEndpointError(std::nullopt);
  client->OnEndpointError(DisconnectReason{1, "again"});
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(client->HasEncounteredError());
}

// The plain handler and the one with a reason share one slot, and the last one set wins. Here the
// plain handler also displaces the reason that comes with the error, so neither "reason 3 'x'" nor
// the fixture's own handler runs.
TEST_F(RemoteAgainstRawPeerTest, DisconnectHandlersReplaceEachOther) {
  std::vector<std::string> runs;
  InterfaceEndpointClient* client = remote_.endpoint_client();
  client->SetDisconnectWithReasonHandler(base::BindOnce(
      [](std::vector<std::string>* runs, uint32_t reason,
         const std::string& text) {
        runs->push_back("reason " + std::to_string(reason) + " '" + text + "'");
      },
      &runs));
  client->SetDisconnectHandler(base::BindOnce(
      [](std::vector<std::string>* runs) { runs->push_back("plain"); }, &runs));
  client->OnEndpointError(DisconnectReason{3, "x"});
  EXPECT_EQ(runs, std::vector<std::string>{"plain"});
}

// Such a handler still has to be given two arguments when the error has no reason, and it gets 0
// and an empty string. A receiver of the callback cannot tell this from an explicit reason of 0
// with no text.
TEST_F(RemoteAgainstRawPeerTest, AWithReasonHandlerWithoutAReasonGetsZero) {
  std::vector<std::string> runs;
  remote_.set_disconnect_with_reason_handler(base::BindOnce(
      [](std::vector<std::string>* runs, uint32_t reason,
         const std::string& text) {
        runs->push_back(std::to_string(reason) + " '" + text + "'");
      },
      &runs));
  remote_.endpoint_client()->OnEndpointError(std::nullopt);
  EXPECT_EQ(runs, std::vector<std::string>{"0 ''"});
}

TEST_F(RemoteAgainstRawPeerTest, AFlushReplyWithANullUnionEndsTheFlush) {
  bool flushed = false;
  remote_.endpoint_client()->control_message_proxy()->FlushAsyncForTesting(
      base::BindOnce([](bool* flushed) { *flushed = true; }, &flushed));
  Message run = Read(peer_);
  ASSERT_EQ(run.name(), kRunMessageOrdinal);
  EXPECT_EQ(run.flags(), kMessageExpectsResponse);
  // Turning the loop before any answer is written shows that the flush waits for the reply and
  // does not complete just by being sent.
  test::RunUntilIdle();
  EXPECT_FALSE(flushed);
  // The answer reuses the id of the request just read, so it is matched like any other reply. An
  // empty output still counts as an answer, and the pipe stays up.
  Write(peer_, BuildRunResponseMessage(run.request_id(), std::nullopt));
  test::RunUntilIdle();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(disconnects_, 0);
}

// With the pipe already down no reply can come, yet the callback must still run. It is deferred to
// a task so that a caller is not re-entered from within its own call.
TEST_F(RemoteAgainstRawPeerTest, AFlushAfterTheErrorCompletesFromATask) {
  MojoClose(std::exchange(peer_, 0));
  WaitForDisconnect();
  bool flushed = false;
  remote_.endpoint_client()->control_message_proxy()->FlushAsyncForTesting(
      base::BindOnce([](bool* flushed) { *flushed = true; }, &flushed));
  EXPECT_FALSE(flushed) << "not inside the call";
  test::RunUntilIdle();
  EXPECT_TRUE(flushed);
}

TEST_F(RemoteAgainstRawPeerTest, DestroyingTheClientRunsAPendingFlush) {
  bool flushed = false;
  remote_.endpoint_client()->control_message_proxy()->FlushAsyncForTesting(
      base::BindOnce([](bool* flushed) { *flushed = true; }, &flushed));
  // Nobody answers the flush, and no loop runs between the reset and the check, so the callback
  // must run during the reset itself. Code that waits for a flush is thereby released when its
  // client goes away.
  remote_.reset();
  EXPECT_TRUE(flushed);
}

// Control inputs a Remote refuses: each is reported and closes the pipe.
TEST_F(RemoteAgainstRawPeerTest, RefusedControlMessagesCloseThePipe) {
  struct Case {
    const char* name;
    Message (*build)();
    // Null when the case has no specific error text to look for; the disconnect, the closed pipe
    // and the by_interface expectation are still checked.
    const char* logged;
    // Else the connector's header check refuses it first.
    bool by_interface = true;
  } cases[] = {
      {"a message ack",
       [] {
         return BuildRunOrClosePipeMessage({RunOrClosePipeInput::kMessageAck});
       },
       nullptr},
      {"an idle notice",
       [] {
         return BuildRunOrClosePipeMessage({RunOrClosePipeInput::kIdleNotice});
       },
       nullptr},
      {"an unknown tag",
       [] {
         Message message =
             BuildRunOrClosePipeMessage({RunOrClosePipeInput::kIdleNotice});
         // Overwrites the union tag in place. Write takes an offset from the start of the whole
         // buffer, so the header length, payload minus data, is added to the tag's place 12 bytes
         // into the payload. The tag becomes 4, which the union does not know.
         message.payload_buffer()->Write<uint32_t>(
             message.payload() - message.data() + 12, 4);
         return message;
       },
       "VALIDATION_ERROR_UNKNOWN_UNION_TAG (unknown tag in "
       "RunOrClosePipeInput)"},
      {"run-or-close-pipe expecting a reply",
       [] {
         Message message = BuildRunOrClosePipeMessage(
             {RunOrClosePipeInput::kVersionRequirement});
         // A run-or-close-pipe message has no reply, so the flag that asks for one contradicts its
         // ordinal.
         message.mutable_header()->flags = kMessageExpectsResponse;
         return message;
       },
       nullptr},
      {"run without a reply flag",
       [] {
         Message message = BuildRunMessage({RunInput::kVersionQuery});
         // The opposite of the case above: a run message has to expect a reply, and here the flag
         // is cleared.
         message.mutable_header()->flags = 0;
         return message;
       },
       nullptr},
      {"a run response where a request belongs",
       [] {
         Message message = BuildRunMessage({RunInput::kVersionQuery});
         // Asking for a reply and being one exclude each other, so the header alone is enough to
         // refuse this message before it reaches the interface. That is why by_interface is false
         // here.
         message.mutable_header()->flags =
             kMessageExpectsResponse | kMessageIsResponse;
         return message;
       },
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS", false},
      {"a version requirement above the version",
       [] {
         RunOrClosePipeInput input{RunOrClosePipeInput::kVersionRequirement};
         // The Remote was bound with version 0, so 1 is the smallest requirement it cannot meet.
         input.required_version = 1;
         return BuildRunOrClosePipeMessage(input);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    disconnects_ = 0;
    SetUp();
    // Created after the new pipe is set up and dropped at the end of the iteration, so reports
    // from one case cannot satisfy the checks of the next.
    test::ScopedReportCapture capture;
    remote_.endpoint_client();  // bound and listening
    Write(peer_, c.build());
    WaitForDisconnect();
    EXPECT_EQ(disconnects_, 1);
    EXPECT_TRUE(PeerClosed(peer_));
    if (c.logged) {
      EXPECT_TRUE(Logged(capture, c.logged));
    }
    // Compared in both directions: the interface's report must appear when by_interface is true
    // and must be absent when the header check refused the message first.
    EXPECT_EQ(Logged(capture, "rejected by interface mojo.test.EchoService"),
              c.by_interface);
  }
}

// The peer asks for idle tracking: each dispatched message is acknowledged,
// and once nothing is owed an idle notice follows the timeout.
TEST_F(RemoteAgainstRawPeerTest, IdleTrackingAcknowledgesAndReportsIdleness) {
  // The fixture's Remote stays idle in this test; a second pipe lets the test hold the raw end
  // while a real service is bound to the other.
  auto [raw, bound] = CreatePipe();
  test::RecordingEchoService<> service(bound);
  RunOrClosePipeInput request{RunOrClosePipeInput::kIdleTrackingRequest};
  request.idle_timeout_us = 1000;
  // The tracking request has to go first, since it is what makes the service acknowledge the
  // notification that follows it.
  Write(raw, BuildRunOrClosePipeMessage(request));
  Write(raw, test::BuildNotifyRequest(8));
  std::vector<uint32_t> tags;
  // Polls instead of calling Read straight away, because the service runs on this same thread. A
  // blocking wait would stop it from dispatching the message and stop the idle timer from firing,
  // so the loop is turned whenever nothing is readable.
  while (tags.size() < 2) {
    MojoHandleSignalsState state = {};
    MojoQueryHandleSignalsState(raw, &state);
    if (!(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE)) {
      // Without this check a pipe closed by the service would keep the polling going forever.
      ASSERT_FALSE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
      test::RunUntilIdle();
      continue;
    }
    Message message = Read(raw);
    ASSERT_EQ(message.name(), kRunOrClosePipeOrdinal);
    uint32_t tag;
    memcpy(&tag, message.payload() + 12, 4);
    tags.push_back(tag);
  }
  EXPECT_EQ(service.notified, std::vector<uint32_t>{8});
  // The order matters as well as the content: the acknowledgement comes first, and the idle notice
  // only once nothing is owed.
  EXPECT_EQ(tags, (std::vector<uint32_t>{RunOrClosePipeInput::kMessageAck,
                                         RunOrClosePipeInput::kIdleNotice}));
  MojoClose(raw);
}

class ReceiverInProcessTest : public test::BindingsTest {
 protected:
  void SetUp() override {
    auto [ours, theirs] = CreatePipe();
    remote_.Bind(PendingRemoteEndpoint(ours, 0));
    service_.receiver().Bind(PendingReceiverEndpoint(theirs));
  }

  // Declared before remote_, so the Remote is destroyed first and the service outlives it.
  test::RecordingEchoService<> service_;
  Remote<EchoService> remote_;
};

// What the long-task annotation of the running task holds.
struct Annotation {
  std::string interface_name;
  base::sequence_manager::IpcMethodInfoFunction method_info = nullptr;
  uint32_t hash = 0;
  uint32_t value = 0;
};

// Meaningful only while called from inside the task being looked at. The name is copied into a
// string so that the result can be examined after the task is over, and the result is empty when
// no tracker is current or no interface was noted.
Annotation CurrentAnnotation() {
  const base::sequence_manager::LongTaskTracker* tracker =
      base::sequence_manager::LongTaskTracker::Current();
  if (!tracker || !tracker->ipc_interface_name())
    return {};
  return {tracker->ipc_interface_name(), tracker->ipc_method_info(),
          tracker->ipc_hash(), tracker->ipc_value()};
}

TEST(EchoServiceTracesTest, MethodsReportTheHashesOfTheirNames) {
  test::InitBindingsForTesting();
  test::ExpectMethodTraces(EchoService::Traces_(),
                           &EchoService::MessageToMethodInfo_, 7);
}

using TraceEvent = base::test::ScopedTraceCapture::Event;

// The events after `from` with that name and phase.
std::vector<const TraceEvent*> Find(const std::vector<TraceEvent>& events,
                                    size_t from,
                                    std::string_view name,
                                    base::trace_event::TraceEventPhase phase) {
  // The search includes index `from` itself. The result points into `events`, so that vector must
  // stay alive and unchanged while the pointers are used.
  std::vector<const TraceEvent*> found;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].name == name && events[i].phase == phase)
      found.push_back(&events[i]);
  }
  return found;
}

// A request and a reply dispatched through real endpoints, each inside a
// task that runs long: the task's annotation holds the interface, the
// method's hash and whether it is a reply; the long-task slice carries them
// with the method's module-relative identity; the task is traced as an
// interesting one, from its queueing to its end; and the dispatch is traced
// under the method's name.
TEST_F(ReceiverInProcessTest, DispatchAnnotatesItsTaskWithTheMethodHash) {
  // Capture starts before the first call, so that the posting of both tasks as well as their
  // running falls inside the trace.
  base::test::ScopedTraceCapture trace(
      {"scheduler.long_tasks", "toplevel,mojom",
       "config.scheduler.record_task_post_time"});
  Annotation at_notify, at_reply;
  // Runs inside the dispatch, the one moment when the annotation can be read. The 10 ms sleep then
  // makes the task long enough to be traced as a long one.
  service_.on_notify = base::BindRepeating(
      [](Annotation* seen, uint32_t) {
        *seen = CurrentAnnotation();
        ::Sleep(10);
      },
      &at_notify);
  remote_->Notify(5);
  // Ensures that Notify has been dispatched, and at_notify filled, before the Echo call begins.
  remote_.FlushForTesting();
  base::RunLoop loop;
  remote_->Echo({1, 2}, base::BindOnce(
                            [](Annotation* seen, base::RunLoop* loop,
                               std::vector<uint8_t>) {
                              *seen = CurrentAnnotation();
                              ::Sleep(10);
                              loop->Quit();
                            },
                            &at_reply, &loop));
  loop.Run();
  test::RunUntilIdle();

  using Phase = base::trace_event::TraceEventPhase;
  // The value tells a request from a reply: 0 for Notify, which the service dispatches, and 1 for
  // the Echo reply, which the Remote dispatches. The hashes are fixed numbers, so a change in how
  // they are computed shows up here.
  const struct {
    const char* what;
    const Annotation& seen;
    uint32_t hash;
    uint32_t value;
    const char* traced_name;
  } kCases[] = {
      {"request", at_notify, 0x26915F42, 0, "mojo.test.EchoService.Notify"},
      {"reply", at_reply, 0xE2ED0CF0, 1, "Receive mojo.test.EchoService reply"},
  };
  const std::vector<TraceEvent> events = trace.Take();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.seen.interface_name, "mojo.test.EchoService");
    ASSERT_NE(c.seen.method_info, nullptr);
    EXPECT_EQ(c.seen.method_info(), c.hash);
    EXPECT_EQ(c.seen.hash, c.hash);
    EXPECT_EQ(c.seen.value, c.value);
    // Must come to exactly one per case. The flush above also brought a reply to the Remote, and
    // it must not be traced under the interface's reply name.
    int dispatches = 0;
    for (const auto& event : events) {
      if (event.name == c.traced_name) {
        ++dispatches;
        EXPECT_EQ(std::get<std::string>(*event.Field("interface")),
                  "mojo.test.EchoService");
      }
    }
    EXPECT_EQ(dispatches, 1);

    // Other tasks may run long too under load; this one has the hash.
    size_t begin_at = events.size();
    // begin_at starts past the end to mean not found, and the ASSERT on the count below stops the
    // test before that index could be used.
    int long_tasks = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].name == std::string("LongTaskTracker") &&
          events[i].phase == Phase::kBegin &&
          events[i].IntField("ipc.hash") == c.hash) {
        begin_at = i;
        ++long_tasks;
      }
    }
    ASSERT_EQ(long_tasks, 1);
    const TraceEvent& begin = events[begin_at];
    EXPECT_EQ(begin.TextField("ipc.interface_name"), "mojo.test.EchoService");
    EXPECT_EQ(begin.IntField("ipc.is_reply"), c.value);
    EXPECT_NE(begin.TextField("ipc.method_id").find(".exe+0x"),
              std::string::npos)
        << begin.TextField("ipc.method_id");
    const int64_t start_us = begin.IntField("timestamp_us");
    const int64_t track = begin.IntField("track");

    // Its end, at least the 10 ms the task slept later.
    const TraceEvent* end = nullptr;
    // Takes the first end event on the same track after the begin. Slices of other tracks may be
    // interleaved in the list, so the track has to match too.
    for (const TraceEvent* e :
         Find(events, begin_at, "LongTaskTracker", Phase::kEnd)) {
      if (!end && e->IntField("track") == track)
        end = e;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_GE(end->IntField("timestamp_us") - start_us, 10000);

    // The interesting-task span over the same time, closing the flow that
    // its queueing began.
    const TraceEvent* processing = nullptr;
    // Paired with the long-task slice by an identical start time, as both describe the same run of
    // the same task.
    for (const TraceEvent* e :
         Find(events, begin_at, "InterestingTask_ProcessingTime",
              Phase::kBegin)) {
      if (!processing && e->IntField("timestamp_us") == start_us)
        processing = e;
    }
    ASSERT_NE(processing, nullptr);
    EXPECT_EQ(processing->TextField("ipc.interface_name"),
              "mojo.test.EchoService");
    EXPECT_EQ(processing->IntField("track"), track);
    const int64_t flow = processing->IntField("terminating_flow_id");
    int queueings = 0;
    // The queueing happened before the task started, but its event is recorded after the long-task
    // begin and carries an earlier timestamp. Searching from begin_at is therefore right, and the
    // timestamps, not the positions, show the order in time.
    for (const TraceEvent* e :
         Find(events, begin_at, "InterestingTask_QueueingTime",
              Phase::kInstant)) {
      if (e->IntField("flow_id") != flow)
        continue;
      ++queueings;
      EXPECT_GT(e->IntField("timestamp_us"), 0);
      EXPECT_LE(e->IntField("timestamp_us"), start_us);
    }
    EXPECT_EQ(queueings, 1);
  }
}

TEST_F(ReceiverInProcessTest, AVersionQueryAnswersEachEndsVersion) {
  std::optional<RunOutput> from_receiver, from_remote;
  base::RunLoop loop;
  auto quit = loop.MakeQuitCallback();
  // The same query goes both ways over one pipe, since either end may send control messages: first
  // from the Remote to the receiver, then from the receiver to the Remote.
  remote_.endpoint_client()->control_message_proxy()->SendRun(
      {RunInput::kVersionQuery},
      base::BindOnce([](std::optional<RunOutput>* out,
                        std::optional<RunOutput> got) { *out = got; },
                     &from_receiver));
  service_.receiver().endpoint_client()->control_message_proxy()->SendRun(
      {RunInput::kVersionQuery},
      base::BindOnce(
          [](std::optional<RunOutput>* out, base::RepeatingClosure quit,
             std::optional<RunOutput> got) {
            *out = got;
            quit.Run();
          },
          &from_remote, quit));
  loop.Run();
  // Only the second answer quits the loop, so the first might still be on its way when it ends.
  test::RunUntilIdle();
  ASSERT_TRUE(from_receiver.has_value());
  EXPECT_EQ(from_receiver->version, EchoService::Version_);
  ASSERT_TRUE(from_remote.has_value());
  // The Remote's end answers with the version it was bound with, 0, and not with the version of
  // the interface.
  EXPECT_EQ(from_remote->version, 0u);
}

TEST_F(ReceiverInProcessTest, AVersionRequirementWithinTheVersionIsKept) {
  RunOrClosePipeInput input{RunOrClosePipeInput::kVersionRequirement};
  input.required_version = EchoService::Version_;
  remote_.endpoint_client()->control_message_proxy()->SendRunOrClosePipe(input);
  // The flush travels behind the requirement on the same pipe, so once it returns the requirement
  // has been judged, and the connection check is not merely early.
  remote_.FlushForTesting();
  EXPECT_TRUE(remote_.is_connected());

  bool disconnected = false;
  base::RunLoop loop;
  remote_.set_disconnect_handler(base::BindOnce(
      [](bool* disconnected, base::RunLoop* loop) {
        *disconnected = true;
        loop->Quit();
      },
      &disconnected, &loop));
  input.required_version = EchoService::Version_ + 1;
  // One above the interface's version is the nearest value that must be refused, which together
  // with the first half pins the boundary.
  remote_.endpoint_client()->control_message_proxy()->SendRunOrClosePipe(input);
  loop.Run();
  EXPECT_TRUE(disconnected);
}

TEST_F(ReceiverInProcessTest, AFlushWaitsForEverythingSentBefore) {
  // Notify has no reply to wait for, so the flush is the only sign that all 20 calls have been
  // dispatched. First 0 and last 19 then show that the order was kept.
  for (uint32_t i = 0; i < 20; ++i)
    remote_->Notify(i);
  remote_.FlushForTesting();
  ASSERT_EQ(service_.notified.size(), 20u);
  EXPECT_EQ(service_.notified.front(), 0u);
  EXPECT_EQ(service_.notified.back(), 19u);
}

TEST_F(ReceiverInProcessTest, AnUnrunResponderClosesThePipe) {
  bool replied = false;
  base::RunLoop loop;
  remote_.set_disconnect_handler(loop.MakeQuitCallback());
  bool receiver_saw_it = false;
  service_.receiver().set_disconnect_handler(
      base::BindOnce([](bool* saw) { *saw = true; }, &receiver_saw_it));
  // The service lets go of the responder without running it. The caller would otherwise wait for a
  // reply that can no longer come, so the pipe is closed instead and the callback stays unrun.
  remote_->DropReply(
      base::BindOnce([](bool* replied) { *replied = true; }, &replied));
  loop.Run();
  // The loop is tied to the Remote's handler alone; the receiver's own handler may still be queued
  // when it ends.
  test::RunUntilIdle();
  EXPECT_EQ(service_.dropped, 1);
  EXPECT_FALSE(replied);
  EXPECT_TRUE(receiver_saw_it);
}

TEST_F(ReceiverInProcessTest, ClosingWithAReasonTellsTheRemote) {
  std::optional<std::pair<uint32_t, std::string>> seen;
  base::RunLoop loop;
  remote_.set_disconnect_with_reason_handler(base::BindOnce(
      [](std::optional<std::pair<uint32_t, std::string>>* seen,
         base::RunLoop* loop, uint32_t reason, const std::string& text) {
        *seen = std::make_pair(reason, text);
        loop->Quit();
      },
      &seen, &loop));
  // Closes the receiver's end and sends the code and text ahead to the Remote, whose handler must
  // get both unchanged.
  service_.receiver().ResetWithReason(42, "shutting down");
  loop.Run();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, 42u);
  EXPECT_EQ(seen->second, "shutting down");
}

TEST_F(ReceiverInProcessTest, DestroyingTheReceiverDisconnectsTheRemote) {
  base::RunLoop loop;
  remote_.set_disconnect_handler(loop.MakeQuitCallback());
  service_.receiver().reset();
  loop.Run();
  EXPECT_FALSE(remote_.is_connected());
}

TEST_F(ReceiverInProcessTest, ASyncCallIsAnsweredOnTheSameThread) {
  std::vector<uint8_t> out;
  // The caller blocks on the very thread the service runs on. The wait must therefore dispatch the
  // incoming sync request itself, or the call could never finish.
  ASSERT_TRUE(remote_->EchoSync({1, 2, 3}, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  // And the asynchronous path still works afterwards.
  remote_->Notify(9);
  remote_.FlushForTesting();
  EXPECT_EQ(service_.notified, std::vector<uint32_t>{9});
}

TEST_F(ReceiverInProcessTest, ASyncCallEndsWithoutAReplyWhenThePipeCloses) {
  // Resets the receiver in the middle of the call it is serving, so the blocked caller has to be
  // woken by the closed pipe and not by a reply.
  service_.on_echo_sync = base::BindRepeating(
      [](test::RecordingEchoService<>* service) {
        service->receiver().reset();
      },
      &service_);
  std::vector<uint8_t> out;
  EXPECT_FALSE(remote_->EchoSync({1}, &out));
  EXPECT_TRUE(out.empty());
  base::RunLoop loop;
  remote_.set_disconnect_handler(loop.MakeQuitCallback());
  // The disconnect may already have been noticed during the call. A handler set after that is
  // dropped and could not quit the loop, so the loop runs only while the Remote still counts as
  // connected.
  if (remote_.is_connected())
    loop.Run();
  EXPECT_FALSE(remote_.is_connected());
}

}  // namespace
}  // namespace mojo
