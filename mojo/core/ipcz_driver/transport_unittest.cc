#include "mojo/core/ipcz_driver/transport.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/location.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"

namespace mojo::core {
namespace {

// What ipcz's activity handler would see; the ipcz transport handle is the
// address of one of these.
class Activity {
 public:
  Activity() : changed_(&lock_) {}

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
      self->frames_.emplace_back(static_cast<const char*>(data), num_bytes);
    } else if (flags == 1) {
      ++self->errors_;
    } else {
      ++self->deactivated_;
    }
    self->changed_.Broadcast();
    return self->answer_;
  }
  ipcz::IpczHandle handle() { return reinterpret_cast<ipcz::IpczHandle>(this); }

  void set_answer(ipcz::IpczResult answer) {
    base::AutoLock lock(lock_);
    answer_ = answer;
  }
  std::vector<std::string> WaitForFrames(size_t count) {
    base::AutoLock lock(lock_);
    while (frames_.size() < count)
      changed_.Wait(FROM_HERE);
    return frames_;
  }
  int WaitForErrors(int count) {
    base::AutoLock lock(lock_);
    while (errors_ < count)
      changed_.Wait(FROM_HERE);
    return errors_;
  }
  void WaitForDeactivated() {
    base::AutoLock lock(lock_);
    while (deactivated_ == 0)
      changed_.Wait(FROM_HERE);
  }
  int errors() {
    base::AutoLock lock(lock_);
    return errors_;
  }
  int deactivated() {
    base::AutoLock lock(lock_);
    return deactivated_;
  }

 private:
  base::Lock lock_;
  base::ConditionVariable changed_;
  std::vector<std::string> frames_;
  int errors_ = 0;
  int deactivated_ = 0;
  ipcz::IpczResult answer_ = ipcz::IPCZ_RESULT_OK;
};

void Send(Transport& transport, std::string_view text) {
  transport.Transmit(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()),
      {});
}

class TransportTest : public testing::Test {
 protected:
  TransportTest() : io_("ipc!") {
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
    activity.WaitForDeactivated();
  }

  base::Thread io_;
};

TEST_F(TransportTest, TransmissionsBeforeActivationLeaveFirstAndInOrder) {
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  ASSERT_TRUE(a && b);
  Activity at_a, at_b;
  Send(*a, "1");
  Send(*a, "2");
  Send(*a, "3");
  ASSERT_TRUE(a->Activate(at_a.handle(), &Activity::Handler));
  EXPECT_FALSE(a->Activate(at_a.handle(), &Activity::Handler));
  Send(*a, "4");
  ASSERT_TRUE(b->Activate(at_b.handle(), &Activity::Handler));
  EXPECT_EQ(at_b.WaitForFrames(4),
            (std::vector<std::string>{"1", "2", "3", "4"}));

  // Closing one end: the other gets one error, then, once deactivated, one
  // deactivation.
  ShutDown(*a, at_a);
  EXPECT_EQ(at_b.WaitForErrors(1), 1);
  ShutDown(*b, at_b);
  EXPECT_EQ(at_b.errors(), 1);
  EXPECT_EQ(at_b.deactivated(), 1);
  // After deactivation nothing is sent and nothing reported.
  Send(*a, "dropped");
  EXPECT_FALSE(a->Deactivate());
  EXPECT_EQ(at_a.deactivated(), 1);
}

TEST_F(TransportTest, RejectedFramesAreIgnoredOnlyWhenUnimplemented) {
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  Activity at_a, at_b;
  ASSERT_TRUE(a->Activate(at_a.handle(), &Activity::Handler));
  ASSERT_TRUE(b->Activate(at_b.handle(), &Activity::Handler));
  at_b.set_answer(ipcz::IPCZ_RESULT_UNIMPLEMENTED);
  Send(*a, "unimplemented");
  at_b.WaitForFrames(1);
  EXPECT_EQ(at_b.errors(), 0);
  at_b.set_answer(ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
  Send(*a, "refused");
  EXPECT_GE(at_b.WaitForErrors(1), 1);
  ShutDown(*a, at_a);
  ShutDown(*b, at_b);
}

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
  calls->text.assign(details->error_message ? details->error_message : "",
                     details->error_message_length);
}

TEST_F(TransportTest, ErrorHandlerHearsBadActivityAndDestruction) {
  ErrorCalls calls;
  {
    auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
    a->set_error_handler(&RecordError, reinterpret_cast<uintptr_t>(&calls));
    a->ReportBadActivity("bad frame");
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.text, "bad frame");
    EXPECT_EQ(calls.flags, 0u);
  }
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
  data[0] = 2;
  handles = make_handles();
  EXPECT_FALSE(DeserializeTransport(data, handles, *d));
  data[0] = 1;
  handles = make_handles();
  ipcz::Ref<Transport> rebuilt = DeserializeTransport(data, handles, *d);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->peer_type(), NodeType::kNonBroker);
  EXPECT_EQ(rebuilt->own_type(), NodeType::kNonBroker);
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
  size_t size = sizeof(buffer);
  size_t handles = 7;
  ASSERT_EQ(carrier->SerializeObject(*y, buffer, &size, &handles), ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(handles, 0u);
  EXPECT_EQ(size, 16u + 8u + 8u);
  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(carrier->DeserializeObject({buffer, size}, &object), ipcz::IPCZ_RESULT_OK);
  ASSERT_EQ(object->type(), DriverObjectType::kTransport);
  auto* moved = static_cast<Transport*>(object.get());
  Activity at_x, at_moved;
  ASSERT_TRUE(x->Activate(at_x.handle(), &Activity::Handler));
  ASSERT_TRUE(moved->Activate(at_moved.handle(), &Activity::Handler));
  Send(*x, "through the moved end");
  EXPECT_EQ(at_moved.WaitForFrames(1)[0], "through the moved end");
  ShutDown(*x, at_x);
  ShutDown(*moved, at_moved);
}

}  // namespace
}  // namespace mojo::core
