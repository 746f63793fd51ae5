/*
 * Drives transports over real pipes and checks what reaches the handler ipcz would supply: frame
 * order, errors, deactivation, transferred handles, and how far a serialized transport's claims
 * are believed. A recorder object, whose address doubles as the ipcz transport handle, collects
 * callbacks from the I/O thread while the test thread sends and then blocks until enough has
 * arrived. The fixture's thread and runner must therefore exist before a transport is created, and
 * an activated transport must be shut down before its recorder goes away. The last tests repeat
 * this against a child process, where handles really cross a process boundary.
 */
#include "mojo/core/ipcz_driver/transport.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <string.h>
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

#include "base/memory/shared_memory_region.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "mojo/core/channel_message.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"
#include "mojo/core/test/child_process.h"
#include "mojo/core/test/process_counters.h"
#include "mojo/core/test/wait_until.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {
namespace {

// What ipcz's activity handler would see; the ipcz transport handle is the
// address of one of these.
class Activity {
 public:
  Activity() = default;

  // Sorts each callback by flags: 0 carries a frame, 1 is an error, anything else counts as
  // deactivation. The transport acts on the returned answer, so a test steers it through
  // set_answer().
  static ipcz::IpczResult Handler(ipcz::IpczHandle transport,
                                  const void* data,
                                  size_t num_bytes,
                                  const ipcz::IpczDriverHandle*,
                                  size_t,
                                  uint32_t flags,
                                  const void*) {
    auto* self = reinterpret_cast<Activity*>(transport);
    base::AutoLock lock(self->lock_);
    if (flags == 0) {
      // The bytes are copied, embedded zeros included, so the record does not depend on the buffer
      // after the callback returns.
      self->frames_.emplace_back(static_cast<const char*>(data), num_bytes);
    } else if (flags == 1) {
      ++self->errors_;
    } else {
      ++self->deactivated_;
    }
    // Signalled with the lock held and on every callback; the waiters test their own condition
    // again, so a signal for another kind of event does no harm.
    self->changed_.Signal();
    return self->answer_;
  }
  ipcz::IpczHandle handle() { return reinterpret_cast<ipcz::IpczHandle>(this); }

  // Applies from the next callback on. Set it before sending the frame, or before activation, that
  // it is meant for, because the handler may run at once on another thread.
  void set_answer(ipcz::IpczResult answer) {
    base::AutoLock lock(lock_);
    answer_ = answer;
  }
  // At least `count` frames; missing ones, after a failure, are empty.
  std::vector<std::string> WaitForFrames(size_t count) {
    // Frames are never removed, so the count runs from the start of the test: after three frames,
    // the reply to the next message is WaitForFrames(4)[3].
    base::AutoLock lock(lock_);
    if (!test::WaitUntil(lock_, changed_, kBound,
                         [&] { return frames_.size() >= count; })) {
      ADD_FAILURE() << "only " << frames_.size() << " of " << count
                    << " frames arrived within " << kBound.InSeconds() << " s";
      std::vector<std::string> frames = frames_;
      // Padding to `count` lets callers index the frame they waited for even after a timeout; the
      // failure is already recorded, and the empty string then fails their comparison.
      frames.resize(count);
      return frames;
    }
    return frames_;
  }
  // Returns the number seen so far, which may exceed `count`; comparing the result with an exact
  // number thus also catches an extra error that has already arrived.
  int WaitForErrors(int count) {
    base::AutoLock lock(lock_);
    if (!test::WaitUntil(lock_, changed_, kBound,
                         [&] { return errors_ >= count; })) {
      ADD_FAILURE() << "only " << errors_ << " of " << count
                    << " transport errors within " << kBound.InSeconds()
                    << " s";
    }
    return errors_;
  }
  void WaitForDeactivated() {
    base::AutoLock lock(lock_);
    if (!test::WaitUntil(lock_, changed_, kBound,
                         [&] { return deactivated_ != 0; })) {
      ADD_FAILURE() << "no deactivation within " << kBound.InSeconds() << " s";
    }
  }
  // Does not wait. A zero only says that nothing has been recorded yet, so a final count is best
  // read after ShutDown().
  int errors() {
    base::AutoLock lock(lock_);
    return errors_;
  }
  int deactivated() {
    base::AutoLock lock(lock_);
    return deactivated_;
  }

 private:
  static constexpr base::TimeDelta kBound = base::Seconds(30);
  base::Lock lock_;
  base::WaitableEvent changed_;
  std::vector<std::string> frames_;
  int errors_ = 0;
  int deactivated_ = 0;
  ipcz::IpczResult answer_ = ipcz::IPCZ_RESULT_OK;
};

// Sends exactly the characters of `text`, without a terminator and without driver handles; an
// empty view would give an empty transmission.
void SendText(Transport& transport, std::string_view text) {
  transport.Transmit(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()),
      {});
}

// Gives each test its own I/O thread. The runner is installed after the thread starts, because
// task_runner() belongs to a running thread, and is withdrawn before the thread stops, so that no
// new transport can take a runner whose thread has ended.
class TransportTest : public testing::Test {
 protected:
  TransportTest() : io_("ipc!") {
    // Overrides the cipher setting for the whole test; the destructor's nullopt removes the
    // override again. One test below writes plain headers and payloads into the pipe by hand and
    // relies on this.
    SetFrameCipherOnForTesting(false);
    EXPECT_TRUE(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    SetIoTaskRunner(io_.task_runner());
  }
  ~TransportTest() override {
    SetIoTaskRunner(std::nullopt);
    io_.Stop();
    SetFrameCipherOnForTesting(std::nullopt);
  }

  // Deactivates and waits until the channel is gone.
  static void ShutDown(Transport& transport, Activity& activity) {
    transport.Deactivate();
    // Activity objects mostly live on the test's stack, and the handler reaches them through a raw
    // address. Returning before the deactivation callback would let a late callback write into a
    // dead object.
    activity.WaitForDeactivated();
  }

  base::Thread io_;
};

TEST_F(TransportTest, TransmissionsBeforeActivationLeaveFirstAndInOrder) {
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  ASSERT_TRUE(a && b);
  Activity at_a, at_b;
  // Nothing is activated yet, so these three are kept by the transport and must go out ahead of
  // "4", which is sent after activation.
  SendText(*a, "1");
  SendText(*a, "2");
  SendText(*a, "3");
  ASSERT_TRUE(a->Activate(at_a.handle(), &Activity::Handler));
  // A second activation is refused and must not disturb the first: the frames below still arrive
  // once each.
  EXPECT_FALSE(a->Activate(at_a.handle(), &Activity::Handler));
  SendText(*a, "4");
  // `b` starts reading only now, after `a` has already been sending; what was written meanwhile
  // has to wait for it.
  ASSERT_TRUE(b->Activate(at_b.handle(), &Activity::Handler));
  EXPECT_EQ(at_b.WaitForFrames(4),
            (std::vector<std::string>{"1", "2", "3", "4"}));

  // Closing one end: the other gets one error, then, once deactivated, one
  // deactivation.
  ShutDown(*a, at_a);
  EXPECT_EQ(at_b.WaitForErrors(1), 1);
  ShutDown(*b, at_b);
  // Counted again after the shutdown, since deactivating `b` itself must not add a second error to
  // the one caused by `a` closing.
  EXPECT_EQ(at_b.errors(), 1);
  EXPECT_EQ(at_b.deactivated(), 1);
  // After deactivation nothing is sent and nothing reported.
  SendText(*a, "dropped");
  // The channel is already gone, so there is nothing to deactivate and no second deactivation
  // callback follows.
  EXPECT_FALSE(a->Deactivate());
  EXPECT_EQ(at_a.deactivated(), 1);
}

// What a transport reads may be handled on the I/O thread, and answered
// there, at once on activation: the answer still follows everything
// transmitted before activation. Many transmissions wait, so that the
// answer comes while they are being handed to the channel.
TEST_F(TransportTest,
       AnAnswerOnTheIoThreadFollowsTransmissionsBeforeActivation) {
  // One end's handler: records frames, answers a question on `transport`.
  struct End {
    // Runs for both ends. The answer is sent before the lock is taken, so no call into the
    // transport is made while holding it, and the send happens inside the callback, which is the
    // situation under test.
    static ipcz::IpczResult Handler(ipcz::IpczHandle self,
                                    const void* data,
                                    size_t num_bytes,
                                    const ipcz::IpczDriverHandle*,
                                    size_t,
                                    uint32_t flags,
                                    const void*) {
      auto* end = reinterpret_cast<End*>(self);
      if (flags & 2) {
        end->deactivated.Signal();
      } else if (flags == 0) {
        std::string frame(static_cast<const char*>(data), num_bytes);
        if (frame == "question")
          SendText(*end->transport, "answer");
        base::AutoLock lock(end->lock);
        end->frames.push_back(std::move(frame));
        // Equality makes this fire once, on the frame that completes the count. With frames_wanted
        // left at 0 it does not fire at all, because the list already holds one frame when it is
        // checked.
        if (end->frames.size() == end->frames_wanted)
          end->got_frames.Signal();
      }
      return ipcz::IPCZ_RESULT_OK;
    }
    ipcz::IpczHandle handle() {
      return reinterpret_cast<ipcz::IpczHandle>(this);
    }
    // Set only for the end that receives the question; the other end gets numbers and the answer,
    // so it does not use this pointer.
    Transport* transport = nullptr;
    size_t frames_wanted = 0;
    base::Lock lock;
    std::vector<std::string> frames;
    base::WaitableEvent got_frames;
    base::WaitableEvent deactivated;
  };
  constexpr size_t kWaiting = 3000;
  const base::TimeDelta kBound = base::Seconds(30);
  // Whether the answer lands in the middle of the handover depends on thread timing, so several
  // rounds give the race more chances to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
    ASSERT_TRUE(a && b);
    // Left alive should a wait fail: their handlers may still be called.
    auto* at_a = new End;
    auto* at_b = new End;
    at_a->transport = a.get();
    // 3000 waiting transmissions plus the one answer make 3001 frames.
    at_b->frames_wanted = kWaiting + 1;
    // `b` goes first and asks its question before `a` is activated, so the question can be read as
    // soon as `a` starts, while its backlog is still being handed over.
    ASSERT_TRUE(b->Activate(at_b->handle(), &End::Handler));
    SendText(*b, "question");
    std::vector<std::string> expected;
    for (size_t i = 0; i < kWaiting; ++i) {
      expected.push_back(std::to_string(i));
      SendText(*a, expected.back());
    }
    expected.push_back("answer");
    ASSERT_TRUE(a->Activate(at_a->handle(), &End::Handler));
    ASSERT_TRUE(at_b->got_frames.TimedWait(kBound, FROM_HERE))
        << "not all " << kWaiting + 1 << " frames arrived";
    {
      base::AutoLock lock(at_b->lock);
      const auto answer =
          std::find(at_b->frames.begin(), at_b->frames.end(), "answer");
      // Counting from 0, the numbers fill positions 0 to 2999 and the answer belongs at 3000. A
      // smaller position means it overtook some of them; the full comparison below then checks the
      // numbers' own order.
      EXPECT_EQ(answer - at_b->frames.begin(), static_cast<ptrdiff_t>(kWaiting))
          << "the answer overtook transmissions made before activation";
      EXPECT_EQ(at_b->frames, expected);
    }
    a->Deactivate();
    b->Deactivate();
    // Both deactivations must have arrived before the deletes, because a handler could otherwise
    // still run on a freed End. If a wait fails, the assertion returns early and the objects stay
    // allocated.
    ASSERT_TRUE(at_a->deactivated.TimedWait(kBound, FROM_HERE));
    ASSERT_TRUE(at_b->deactivated.TimedWait(kBound, FROM_HERE));
    delete at_a;
    delete at_b;
  }
}

TEST_F(TransportTest, AMessageDroppedAfterDeactivationClosesItsObjectsHandles) {
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  Activity activity_a;
  Activity activity_b;
  ASSERT_TRUE(a->Activate(activity_a.handle(), &Activity::Handler));
  ASSERT_TRUE(b->Activate(activity_b.handle(), &Activity::Handler));
  // `a` is deactivated before the message is even built. Serializing needs only what the transport
  // knows about its peer, not a channel, so the message can be made and is dropped only when
  // transmitted.
  ShutDown(*a, activity_a);

  // Without a peer process the section handle stays ours, its value
  // written into the message for the receiver to take.
  ipcz::IpczDriver* driver = GetIpczDriver();
  ipcz::IpczDriverHandle memory = 0;
  ASSERT_EQ(driver->AllocateSharedMemory(4096, 0, nullptr, &memory),
            ipcz::IPCZ_RESULT_OK);
  ipcz::NodeMessage message = ipcz::NodeMessage::Build(
      *ipcz::FindNodeMessageKind(ipcz::node_message_id::kNewBlockBuffer));
  // The message takes over `memory` through the owning handle; what is written into the message is
  // the value AppendDriverObject returns for it.
  message.Write<uint32_t>(
      20, message.AppendDriverObject(ipcz::OwnedDriverHandle(driver, memory)));
  // Transport has two base classes, so the pointer is first converted to DriverObject* and only
  // then to a handle; reinterpreting a Transport* directly would rely on where that base happens
  // to lie.
  const auto transport = reinterpret_cast<ipcz::IpczDriverHandle>(
      static_cast<DriverObject*>(a.get()));
  ASSERT_TRUE(message.SerializeForTransport(transport));
  std::vector<HANDLE> values;
  // Collects the raw handle value from each serialized object. It sits in the 8 bytes after the
  // first 16, hence the minimum of 16 + 8 = 24; memcpy avoids assuming that the data is aligned.
  ipcz::NodeMessage::VisitSerializedObjects(
      message.data(), [&](std::span<const uint8_t> object) {
        uint64_t value = 0;
        ASSERT_GE(object.size(), 24u);
        memcpy(&value, object.data() + 16, 8);
        values.push_back(reinterpret_cast<HANDLE>(value));
      });
  ASSERT_EQ(values.size(), 1u);
  DWORD flags = 0;
  // Shows that the value names an open handle in this process before the drop; without this, the
  // closed handle found afterwards would prove nothing.
  ASSERT_TRUE(::GetHandleInformation(values[0], &flags));

  // Dropping still reports success, so the caller gets no hint that the handles remain behind;
  // closing them is up to the driver, as the next check confirms.
  EXPECT_EQ(driver->Transmit(transport, message.data().data(),
                             message.data().size(), nullptr, 0, 0, nullptr),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_FALSE(::GetHandleInformation(values[0], &flags));
  ShutDown(*b, activity_b);
}

TEST_F(TransportTest, RejectedFramesAreIgnoredOnlyWhenUnimplemented) {
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  Activity at_a, at_b;
  ASSERT_TRUE(a->Activate(at_a.handle(), &Activity::Handler));
  ASSERT_TRUE(b->Activate(at_b.handle(), &Activity::Handler));
  // UNIMPLEMENTED lets the connection go on: no error is reported, and the next frame is still
  // delivered to the same handler.
  at_b.set_answer(ipcz::IPCZ_RESULT_UNIMPLEMENTED);
  SendText(*a, "unimplemented");
  at_b.WaitForFrames(1);
  EXPECT_EQ(at_b.errors(), 0);
  at_b.set_answer(ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
  SendText(*a, "refused");
  // Any refusal other than UNIMPLEMENTED, here INVALID_ARGUMENT, becomes a transport error instead
  // of being passed over.
  EXPECT_GE(at_b.WaitForErrors(1), 1);
  ShutDown(*a, at_a);
  ShutDown(*b, at_b);
}

// A peer whose frame is refused is being dropped: the frames that came
// with it in the same read must not reach ipcz, and the error is reported
// once.
TEST_F(TransportTest, NothingAfterARefusedFrameOfTheSameReadIsDispatched) {
  PlatformChannel pipe_pair = CreateChannel();
  // The writing end stays a bare handle, so the test decides exactly which bytes are in the pipe.
  // It also stays open to the end of the test, so a broken pipe cannot be the source of the error
  // counted below.
  base::win::ScopedHandle writer =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle reader =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  ipcz::Ref<Transport> transport =
      Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                        std::move(reader), base::Process(), false);
  // Both frames are in the pipe before the transport reads, so its first
  // read takes them together.
  std::vector<uint8_t> stream;
  for (std::string_view payload : {"refused.", "after..."}) {
    FrameHeader header = {};
    header.header_size = kFrameHeaderSize;
    // The frame size includes the header: an 8-character payload gives kFrameHeaderSize + 8. The
    // second header must start right after that, or the reader would split the stream wrongly.
    header.frame_size = kFrameHeaderSize + payload.size();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    stream.insert(stream.end(), bytes, bytes + sizeof(header));
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  // An overlapped write may finish at once or return ERROR_IO_PENDING; both are fine, anything
  // else ends the test.
  if (!::WriteFile(writer.Get(), stream.data(),
                   static_cast<DWORD>(stream.size()), nullptr, &overlapped)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  // Waits for completion and fills in `written` in either case, so the next assertion confirms
  // that both frames are in the pipe before activation.
  ASSERT_TRUE(::GetOverlappedResult(writer.Get(), &overlapped, &written, TRUE));
  ::CloseHandle(overlapped.hEvent);
  ASSERT_EQ(written, stream.size());

  Activity activity;
  // Set before activation, since the first read may complete and call the handler before
  // Activate() has returned.
  activity.set_answer(ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
  ASSERT_TRUE(transport->Activate(activity.handle(), &Activity::Handler));
  activity.WaitForErrors(1);
  // With the deactivation seen, the record is final, so the exact comparisons below can tell that
  // neither the second frame nor a second error came.
  ShutDown(*transport, activity);
  EXPECT_EQ(activity.WaitForFrames(1), std::vector<std::string>{"refused."});
  EXPECT_EQ(activity.errors(), 1);
}

// What the error handler was last told. `length` starts at 99 so that a later 0 must have been
// written by the handler and is not just the initial value.
struct ErrorCalls {
  int count = 0;
  uint32_t flags = 0;
  uint32_t length = 99;
  std::string text;
};

void RecordError(uintptr_t context, const ProcessErrorDetails* details) {
  auto* calls = reinterpret_cast<ErrorCalls*>(context);
  ++calls->count;
  calls->flags = details->flags;
  calls->length = details->error_message_length;
  // A null message is replaced by "", because assigning to a string from a null pointer is not
  // allowed. The length given with it is then expected to be 0.
  calls->text.assign(details->error_message ? details->error_message : "",
                     details->error_message_length);
}

TEST_F(TransportTest, ErrorHandlerHearsBadActivityAndDestruction) {
  ErrorCalls calls;
  {
    auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
    a->set_error_handler(&RecordError, reinterpret_cast<uintptr_t>(&calls));
    a->ReportBadActivity("bad frame");
    // Read without waiting: the handler is called within ReportBadActivity() itself.
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.text, "bad frame");
    EXPECT_EQ(calls.flags, 0u);
  }
  // Leaving the block releases `a`, and its destruction makes the second call, told apart from bad
  // activity by flags 1 and an empty message.
  EXPECT_EQ(calls.count, 2);
  EXPECT_EQ(calls.flags, 1u);
  EXPECT_EQ(calls.length, 0u);
}

TEST_F(TransportTest, SerializedTransportTrustRules) {
  auto [a, b] = CreateTransportPair(NodeType::kNonBroker, NodeType::kNonBroker);
  auto [c, d] = CreateTransportPair(NodeType::kNonBroker, NodeType::kNonBroker);
  // `a` claims a broker peer; `d` (over which it arrives) has a non-broker
  // peer it does not trust.
  uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Deserializing takes the handles it uses, so each attempt gets a fresh event. An event is
  // enough as the endpoint here, because the rebuilt transport is not activated.
  auto make_handles = [] {
    std::vector<base::win::ScopedHandle> handles(1);
    handles[0].Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return handles;
  };
  auto handles = make_handles();
  EXPECT_FALSE(DeserializeTransport(data, handles, *d));
  data[0] = 1;
  data[5] = 1;  // claims trust
  handles = make_handles();
  EXPECT_FALSE(DeserializeTransport(data, handles, *d));
  data[5] = 0;
  // 2 is outside NodeType, whose values are 0 and 1, and must be refused rather than cast to the
  // enum.
  data[0] = 2;
  handles = make_handles();
  EXPECT_FALSE(DeserializeTransport(data, handles, *d));
  // A non-broker peer with no claim of trust asks for nothing the sender may not grant, so the
  // same bytes that failed above are now accepted.
  data[0] = 1;
  handles = make_handles();
  ipcz::Ref<Transport> rebuilt = DeserializeTransport(data, handles, *d);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->peer_type(), NodeType::kNonBroker);
  EXPECT_EQ(rebuilt->own_type(), NodeType::kNonBroker);
}

// Byte 6 (the peer trusts us) and handle 1 (the peer's process) are taken
// only from a sender we trust; otherwise the process handle is closed.
TEST_F(TransportTest, SerializedTrustAndProcessOnlyFromATrustedSender) {
  struct Case {
    NodeType receiver_peer;
    bool receiver_trusts_peer;
    bool taken;
  };
  // The sender counts as trusted if it is marked so or if it is a broker: the last row has the
  // mark off and still expects byte 6 and the process to be taken.
  const Case cases[] = {
      {NodeType::kNonBroker, false, false},
      {NodeType::kNonBroker, true, true},
      {NodeType::kBroker, false, true},
  };
  for (const Case& c : cases) {
    ipcz::Ref<Transport> receiver =
        Transport::Create(NodeType::kNonBroker, c.receiver_peer,
                          base::win::ScopedHandle(), base::Process(), false);
    receiver->set_peer_is_trusted(c.receiver_trusts_peer);
    uint8_t data[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    std::vector<base::win::ScopedHandle> handles(2);
    handles[0].Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE process = nullptr;
    // GetCurrentProcess() returns a pseudo handle, which is not an entry in the handle table.
    // Duplicating it gives a real handle whose closing can be observed.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(),
                                  ::GetCurrentProcess(), &process, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    // Ownership moves into the vector; `process` is kept only as a number to look up later and
    // must not be closed here.
    handles[1].Set(process);
    ipcz::Ref<Transport> rebuilt =
        DeserializeTransport(data, handles, *receiver);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->trusted_by_peer(), c.taken);
    EXPECT_EQ(rebuilt->peer_process().IsValid(), c.taken);
    // A refused handle is closed; its value may already name another
    // thread's new object, so "still open" means still this process.
    DWORD flags = 0;
    EXPECT_EQ(::GetHandleInformation(process, &flags) != 0 &&
                  ::GetProcessId(process) == ::GetCurrentProcessId(),
              c.taken);
  }
}

// Serializing `b` (never activated) over `a` and rebuilding it over the
// receiving end gives a working transport to `b`'s peer.
TEST_F(TransportTest, FreshTransportTravelsInsideAMessage) {
  auto [x, y] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  // A carrier between brokers whose peer is this process: handles are
  // pushed into the current process and taken from it.
  ipcz::Ref<Transport> carrier = Transport::Create(
      NodeType::kBroker, NodeType::kBroker, base::win::ScopedHandle(),
      base::Process::Current(), false);
  uint8_t buffer[64];
  // Goes in as the buffer's capacity and comes back as the bytes used.
  size_t size = sizeof(buffer);
  // Starts at a value other than 0, so the check below shows that the call really wrote 0: the
  // handles travel as values inside the data, not beside it.
  size_t handles = 7;
  ASSERT_EQ(carrier->SerializeObject(*y, buffer, &size, &handles),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(handles, 0u);
  // 16 bytes of envelope, 8 for one handle value and 8 for the transport's own data
  // (kSerializedSize), 32 in all.
  EXPECT_EQ(size, 16u + 8u + 8u);
  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(carrier->DeserializeObject({buffer, size}, &object),
            ipcz::IPCZ_RESULT_OK);
  ASSERT_EQ(object->type(), DriverObjectType::kTransport);
  // The cast is valid because the type was checked just before. `object` holds the reference, so
  // it must outlive `moved`.
  auto* moved = static_cast<Transport*>(object.get());
  Activity at_x, at_moved;
  ASSERT_TRUE(x->Activate(at_x.handle(), &Activity::Handler));
  ASSERT_TRUE(moved->Activate(at_moved.handle(), &Activity::Handler));
  SendText(*x, "through the moved end");
  EXPECT_EQ(at_moved.WaitForFrames(1)[0], "through the moved end");
  ShutDown(*x, at_x);
  ShutDown(*moved, at_moved);
}

}  // namespace
}  // namespace mojo::core

namespace mojo::core {
namespace {

using test::CountOpenHandles;

// The parent side of a connection to transport_test_child.exe.
class TransportProcessTest : public TransportTest {
 protected:
  // Serves a new pipe, starts the child on it and waits for it to connect.
  bool StartChild(const wchar_t* mode) {
    test::ChildOnPipe child =
        test::StartChildOnPipe(L"transport_test_child.exe", mode);
    // The pipe end is later moved into a transport, while the process handle stays in the fixture
    // so that the test can wait for the child's exit.
    server_ = std::move(child.server);
    child_ = std::move(child.process);
    return server_.IsValid();
  }

  int WaitForChild() {
    // Starts at -1, so a wait that does not fill it in cannot be mistaken for the child's success
    // code 0.
    int exit_code = -1;
    EXPECT_TRUE(child_.WaitForExit(&exit_code));
    return exit_code;
  }

  // Builds a message of one command byte followed by the serialized object. The object must fit in
  // 128 bytes; the string is then cut to 1 plus the size actually used, so no padding is sent.
  std::string Envelope(char command,
                       Transport& transport,
                       DriverObject& object) {
    std::string message(1 + 128, '\0');
    message[0] = command;
    size_t size = 128;
    EXPECT_EQ(
        transport.SerializeObject(object, message.data() + 1, &size, nullptr),
        ipcz::IPCZ_RESULT_OK);
    message.resize(1 + size);
    return message;
  }

  base::win::ScopedHandle server_;
  base::Process child_;
};

TEST_F(TransportProcessTest, MessagesAndHandlesBothWays) {
  ASSERT_TRUE(StartChild(L"serve"));
  // The broker holds the child's process: its handles are pushed.
  ipcz::Ref<Transport> transport =
      Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                        std::move(server_), child_.Duplicate(), false);
  Activity activity;
  ASSERT_TRUE(transport->Activate(activity.handle(), &Activity::Handler));
  SendText(*transport, "e1");
  SendText(*transport, "e2");
  std::string long_message(70001, 'x');
  long_message[0] = 'e';
  SendText(*transport, long_message);
  std::vector<std::string> frames = activity.WaitForFrames(3);
  EXPECT_EQ(frames[0], "e1");
  EXPECT_EQ(frames[1], "e2");
  EXPECT_EQ(frames[2].size(), 70001u);

  // An event pushed into the child and set there.
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE event_copy = nullptr;
  // The wrapper owns the handle it is given and serializing passes that on, so only a copy goes to
  // the child; the original stays here to show whether the same event was set.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event,
                                ::GetCurrentProcess(), &event_copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  ipcz::Ref<WrappedPlatformHandle> wrapped_event =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(event_copy));
  SendText(*transport, Envelope('o', *transport, *wrapped_event));
  EXPECT_EQ(activity.WaitForFrames(4)[3], "oevent set");
  // A timeout of 0 is enough: the reply says the event has been set, so there is nothing left to
  // wait for. The event is manual-reset and stays signalled.
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // Shared memory mapped by both sides.
  ipcz::Ref<SharedBuffer> buffer =
      SharedBuffer::Create(base::SharedMemoryRegion::Create(
          base::SharedMemoryRegion::Mode::kUnsafe, 4096));
  ipcz::Ref<SharedBufferMapping> mapping = buffer->MapWhole();
  ASSERT_TRUE(mapping);
  strcpy(static_cast<char*>(mapping->address()), "written by the parent");
  // A second buffer over the same memory travels, leaving the first one and its mapping in place
  // to read what the child writes.
  ipcz::Ref<SharedBuffer> for_child =
      SharedBuffer::Create(buffer->DuplicateRegion());
  SendText(*transport, Envelope('o', *transport, *for_child));
  EXPECT_EQ(activity.WaitForFrames(5)[4], "obuffer:written by the parent");
  // The child's text is read at offset 64, clear of the parent's, which takes 21 characters plus a
  // terminator from offset 0.
  EXPECT_STREQ(static_cast<char*>(mapping->address()) + 64,
               "written by the child");

  // A file written by the child.
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // The process id in the name keeps test processes running at the same time from writing to one
  // another's file.
  const std::wstring file_path =
      std::wstring(temp) + L"transport_process_test." +
      std::to_wstring(::GetCurrentProcessId()) + L".txt";
  ipcz::Ref<WrappedPlatformHandle> file =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(
          ::CreateFileW(file_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                        nullptr, CREATE_ALWAYS, 0, nullptr)));
  ASSERT_TRUE(file->handle().IsValid());
  SendText(*transport, Envelope('o', *transport, *file));
  EXPECT_EQ(activity.WaitForFrames(6)[5], "ofile written");

  // An event the child sends back with its own handle value, which the
  // broker takes out of the child.
  SendText(*transport, "r");
  const std::string reply = activity.WaitForFrames(7)[6];
  ASSERT_EQ(reply[0], 'r');
  ASSERT_GE(reply.size(), 1u + 16u);
  // Byte 12 of the envelope, after the one command byte, is 0 when the handle values belong to the
  // sender's process. The receiver must then take them out through the process handle it holds.
  EXPECT_EQ(reply[1 + 12], 0);  // sender-process handles
  ipcz::Ref<DriverObject> returned;
  ASSERT_EQ(transport->DeserializeObject(
                {reinterpret_cast<const uint8_t*>(reply.data()) + 1,
                 reply.size() - 1},
                &returned),
            ipcz::IPCZ_RESULT_OK);
  ASSERT_EQ(returned->type(), DriverObjectType::kWrappedPlatformHandle);
  // Succeeds only if the handle is open in this process and allows signalling, so it shows that a
  // usable handle was taken over, not just a number copied.
  EXPECT_TRUE(::SetEvent(
      static_cast<WrappedPlatformHandle*>(returned.get())->handle().Get()));

  ShutDown(*transport, activity);
  EXPECT_EQ(WaitForChild(), 0);
  ::CloseHandle(event);
  ::DeleteFileW(file_path.c_str());
}

TEST_F(TransportProcessTest, PeerDyingMidFrameFailsTheChannelWithoutLeaks) {
  // The first run also makes whatever the system keeps after a first child
  // launch; the second is counted.
  for (int run = 0; run < 2; ++run) {
    const int handles_before = CountOpenHandles();
    // Rules out a failed count, which could otherwise match another failed count and hide a leak.
    ASSERT_GT(handles_before, 0);
    {
      ASSERT_TRUE(StartChild(L"half"));
      ipcz::Ref<Transport> transport =
          Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                            std::move(server_), base::Process(), false);
      Activity activity;
      ASSERT_TRUE(transport->Activate(activity.handle(), &Activity::Handler));
      EXPECT_EQ(activity.WaitForErrors(1), 1);
      // The child ends by itself in this mode, so its exit can be awaited while the transport is
      // still active.
      EXPECT_EQ(WaitForChild(), 0);
      ShutDown(*transport, activity);
      EXPECT_EQ(activity.errors(), 1);
      // Closes the child's process handle, which belongs to the fixture and would otherwise still
      // be open at the second count. The pipe end went into the transport and is released with it
      // at the end of the block.
      child_ = base::Process();
    }
    const int handles_after = CountOpenHandles();
    if (run == 1) {
      EXPECT_EQ(handles_after, handles_before);
    }
  }
}

}  // namespace
}  // namespace mojo::core
