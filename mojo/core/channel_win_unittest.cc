/*
 * Runs ChannelWin over real named pipes, with the channels on I/O threads and the test body
 * waiting on its own thread. The channels report to a WaitingOwner, which records frames, failures
 * and destruction under one lock and wakes the test. A test makes a pipe pair, moves its ends into
 * channels, sends text and waits for counts to be reached. An owner must outlive its channel, so
 * most tests drop their reference and wait for the destruction report before returning.
 */
#include "mojo/core/channel_win.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace mojo::core {
namespace {

// Records what the channel reports; waits are for counts, never times.
class WaitingOwner : public ChannelOwner {
 public:
  WaitingOwner() : changed_(&lock_) {}

  bool UsesIpczFraming() override { return true; }
  bool OnFrameReceived(std::span<const uint8_t> payload) override {
    base::AutoLock lock(lock_);
    frames_.emplace_back(payload.begin(), payload.end());
    changed_.Broadcast();
    return true;
  }
  void OnChannelFailure(ChannelFailure failure) override {
    base::AutoLock lock(lock_);
    failures_.push_back(failure);
    changed_.Broadcast();
  }
  void OnChannelDestroyed() override {
    base::AutoLock lock(lock_);
    ++destroyed_;
    changed_.Broadcast();
  }

  // Returns a copy of every frame so far, which may be more than `count`. Frames are never
  // removed, so a later call with the same count returns at once.
  std::vector<std::string> WaitForFrames(size_t count) {
    base::AutoLock lock(lock_);
    while (frames_.size() < count)
      changed_.Wait(FROM_HERE);
    return frames_;
  }
  std::vector<ChannelFailure> WaitForFailures(size_t count) {
    base::AutoLock lock(lock_);
    while (failures_.size() < count)
      changed_.Wait(FROM_HERE);
    return failures_;
  }
  void WaitForDestroyed() {
    base::AutoLock lock(lock_);
    while (destroyed_ == 0)
      changed_.Wait(FROM_HERE);
  }
  int destroyed() {
    base::AutoLock lock(lock_);
    return destroyed_;
  }
  size_t failure_count() {
    base::AutoLock lock(lock_);
    return failures_.size();
  }

 private:
  base::Lock lock_;
  base::ConditionVariable changed_;
  std::vector<std::string> frames_;
  std::vector<ChannelFailure> failures_;
  int destroyed_ = 0;
};

struct PipePair {
  base::win::ScopedHandle server;
  base::win::ScopedHandle client;
};

// The server end must exist before CreateFileW, which opens the pipe by name. The process id and a
// serial number that rises on each call keep the names apart.
PipePair MakePipePair(DWORD server_access = PIPE_ACCESS_DUPLEX) {
  static int serial = 0;
  const std::wstring name = L"\\\\.\\pipe\\channel_win_unittest." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(++serial);
  PipePair pair;
  pair.server.Set(::CreateNamedPipeW(
      name.c_str(), server_access | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
      nullptr));
  pair.client.Set(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                nullptr));
  return pair;
}

void Send(Channel& channel, std::string_view text) {
  WriteTransmission(
      channel,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()),
      {});
}

// Runs `task` on `thread` and waits for it.
void RunOn(base::Thread& thread, base::OnceClosure task) {
  // Can live on this stack because the wait below outlasts the task. Called from `thread` itself,
  // this would block forever, as the posted task could not run.
  base::WaitableEvent done;
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::OnceClosure task, base::WaitableEvent* done) {
                       std::move(task).Run();
                       done->Signal();
                     },
                     std::move(task), base::Unretained(&done)));
  done.Wait(FROM_HERE);
}

class ChannelWinTest : public testing::Test {
 protected:
  ChannelWinTest() : io_a_("ipc!"), io_b_("ipc!b") {
    SetFrameCipherOnForTesting(false);
    EXPECT_TRUE(io_a_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    EXPECT_TRUE(io_b_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
  }
  ~ChannelWinTest() override {
    // Both loops end before the cipher override is lifted, so nothing running on them sees the
    // setting change.
    io_a_.Stop();
    io_b_.Stop();
    SetFrameCipherOnForTesting(std::nullopt);
  }

  base::Thread io_a_;
  base::Thread io_b_;
};

TEST_F(ChannelWinTest, MessagesBothWaysInOrderIncludingThoseWrittenBeforeStart) {
  PipePair pipes = MakePipePair();
  ASSERT_TRUE(pipes.server.IsValid());
  ASSERT_TRUE(pipes.client.IsValid());
  WaitingOwner owner_a, owner_b;
  ipcz::Ref<ChannelWin> a = ChannelWin::Create(
      &owner_a, std::move(pipes.server), io_a_.task_runner());
  ipcz::Ref<ChannelWin> b = ChannelWin::Create(
      &owner_b, std::move(pipes.client), io_b_.task_runner());
  // The queue is held until `Start`, and these two must leave it ahead of the later messages.
  Send(*a, "before start 1");
  Send(*a, "before start 2");
  a->Start();
  b->Start();
  Send(*a, "after start");
  // Longer than the 4096 bytes asked for each pipe buffer, so the frame may arrive over several
  // reads.
  Send(*a, std::string(5000, 'L'));
  Send(*b, "reply");
  const std::vector<std::string> at_b = owner_b.WaitForFrames(4);
  EXPECT_EQ(at_b[0], "before start 1");
  EXPECT_EQ(at_b[1], "before start 2");
  EXPECT_EQ(at_b[2], "after start");
  EXPECT_EQ(at_b[3], std::string(5000, 'L'));
  EXPECT_EQ(owner_a.WaitForFrames(1)[0], "reply");

  // Shutting one side down: both see the pipe end, then destruction.
  a->ShutDown();
  // The test's reference has to go before the wait, since a channel that is still referenced is
  // not destroyed.
  a.reset();
  EXPECT_EQ(owner_a.WaitForFailures(1)[0], ChannelFailure::kPeerDisconnected);
  owner_a.WaitForDestroyed();
  EXPECT_EQ(owner_b.WaitForFailures(1)[0], ChannelFailure::kPeerDisconnected);
  // Writes after the failure are dropped without another report.
  b->ShutDown();
  Send(*b, "dropped");
  b.reset();
  owner_b.WaitForDestroyed();
  EXPECT_EQ(owner_a.destroyed(), 1);
}

TEST_F(ChannelWinTest, ClosingTheFarEndReportsOnce) {
  PipePair pipes = MakePipePair();
  WaitingOwner owner;
  ipcz::Ref<ChannelWin> channel = ChannelWin::Create(
      &owner, std::move(pipes.server), io_a_.task_runner());
  channel->Start();
  pipes.client.Close();
  EXPECT_EQ(owner.WaitForFailures(1)[0], ChannelFailure::kPeerDisconnected);
  // Nothing else arrives before the channel is closed.
  RunOn(io_a_, base::BindOnce([] {}));
  // The empty task above ran behind whatever was already posted to the I/O thread, so a second
  // report from such a task would be counted by now.
  EXPECT_EQ(owner.failure_count(), 1u);
  channel->ShutDown();
  channel.reset();
  owner.WaitForDestroyed();
}

TEST_F(ChannelWinTest, KeptPipeSurvivesTheChannel) {
  PipePair pipes = MakePipePair();
  const HANDLE server = pipes.server.Get();
  WaitingOwner owner;
  ipcz::Ref<ChannelWin> channel =
      ChannelWin::Create(&owner, std::move(pipes.server), io_a_.task_runner());
  // Must take effect before `ShutDown` gets to close the pipe. The raw pointer holds because RunOn
  // returns only after the task has run.
  RunOn(io_a_, base::BindOnce([](ChannelWin* c) { c->LeakPipeHandle(); },
                              channel.get()));
  channel->Start();
  channel->ShutDown();
  channel.reset();
  owner.WaitForDestroyed();
  DWORD flags = 0;
  // Succeeds only while the handle value is still open in this process.
  EXPECT_TRUE(::GetHandleInformation(server, &flags));
  // Takes the handle over again so that it is closed when the test ends.
  base::win::ScopedHandle adopted(server);
}

TEST_F(ChannelWinTest, FirstDeferredWriteFailingAtOnceIsReported) {
  // The server end may only read, so the first write fails at once.
  PipePair pipes = MakePipePair(PIPE_ACCESS_INBOUND);
  ASSERT_TRUE(pipes.server.IsValid());
  WaitingOwner owner;
  ipcz::Ref<ChannelWin> channel =
      ChannelWin::Create(&owner, std::move(pipes.server), io_a_.task_runner());
  // Only queued here: the write is tried once `Start` releases the queue, so the failure arises
  // there and not in this call.
  Send(*channel, "never leaves");
  channel->Start();
  EXPECT_EQ(owner.WaitForFailures(1)[0], ChannelFailure::kPeerDisconnected);
  channel->ShutDown();
  channel.reset();
  owner.WaitForDestroyed();
}

TEST_F(ChannelWinTest, WriteCompletingWithZeroBytesFailsTheChannel) {
  PipePair pipes = MakePipePair();
  WaitingOwner owner, peer_owner;
  ipcz::Ref<ChannelWin> channel =
      ChannelWin::Create(&owner, std::move(pipes.server), io_a_.task_runner());
  ipcz::Ref<ChannelWin> peer = ChannelWin::Create(
      &peer_owner, std::move(pipes.client), io_b_.task_runner());
  channel->Start();
  peer->Start();
  Send(*channel, "first");
  peer_owner.WaitForFrames(1);
  // The port hands over a write completion that moved nothing.
  RunOn(io_a_, base::BindOnce(
                   [](ChannelWin* c) {
                     c->AcquireRef();  // The completion's reference.
                     // The error code is 0, so only the byte count can tell the channel that the
                     // write failed.
                     c->OnIOCompleted(c->write_context_for_testing(), 0, 0);
                   },
                   channel.get()));
  EXPECT_EQ(owner.WaitForFailures(1)[0], ChannelFailure::kPeerDisconnected);
  // From here the channel refuses writes but goes on reading, so the peer's message still arrives.
  Send(*channel, "refused");
  Send(*peer, "still read");
  owner.WaitForFrames(1);
  channel->ShutDown();
  peer->ShutDown();
  channel.reset();
  peer.reset();
  owner.WaitForDestroyed();
  peer_owner.WaitForDestroyed();
  // The peer still holds just the first frame; a second one would mean that the refused message
  // was sent.
  EXPECT_EQ(peer_owner.WaitForFrames(1).size(), 1u);
}

TEST_F(ChannelWinTest, IoThreadEndingClosesTheChannel) {
  PipePair pipes = MakePipePair();
  WaitingOwner owner;
  ipcz::Ref<ChannelWin> channel =
      ChannelWin::Create(&owner, std::move(pipes.server), io_a_.task_runner());
  channel->Start();
  // Runs after whatever `Start` posted to the I/O thread, so the channel has begun there before
  // the loop ends.
  RunOn(io_a_, base::BindOnce([] {}));
  channel.reset();
  // `ShutDown` is not called in this test: the end of the loop reaches the channel through
  // `WillDestroyManager`, and that has to close the pipe.
  io_a_.Stop();
  // The channel closed its end as the loop went away.
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(pipes.client.Get(), nullptr, 0, nullptr,
                               &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace mojo::core
