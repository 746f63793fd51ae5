// Round trips between two processes: frames over a transport and its pipe
// channel, beside the bare round trip of the same sizes on a named pipe (one
// blocking write and one blocking read each way), in the same run, and a
// portal's parcels over a node link. The far sides are
// transport_test_child.exe and node_link_test_child.exe.
#include <windows.h>

#include <string>

#include "base/check.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/node_link_child.h"

namespace mojo::core {
namespace {

struct Child {
  base::win::ScopedHandle server;
  base::Process process;
};

// Serves a pipe (overlapped unless `blocking`) and starts the child on it in
// `mode`.
Child StartChild(const wchar_t* mode, bool blocking = false) {
  static int serial = 0;
  const std::wstring name = L"\\\\.\\pipe\\transport_benchmark." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(++serial);
  Child child;
  child.server.Set(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | (blocking ? 0 : FILE_FLAG_OVERLAPPED),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
      nullptr));
  CHECK(child.server.IsValid());
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  path = path.substr(0, path.find_last_of(L'\\') + 1) +
         L"transport_test_child.exe";
  std::wstring command = L"\"" + path + L"\" " + mode + L" " + name;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  CHECK(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                         nullptr, nullptr, &startup, &info));
  ::CloseHandle(info.hThread);
  child.process = base::Process(info.hProcess);
  if (blocking) {
    // Returns when the child has opened its end (at once when it already
    // has: ERROR_PIPE_CONNECTED).
    ::ConnectNamedPipe(child.server.Get(), nullptr);
    return child;
  }
  OVERLAPPED connect = {};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!::ConnectNamedPipe(child.server.Get(), &connect) &&
      ::GetLastError() == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    ::GetOverlappedResult(child.server.Get(), &connect, &ignored, TRUE);
  }
  ::CloseHandle(connect.hEvent);
  return child;
}

class Replies {
 public:
  Replies() : changed_(&lock_) {}
  static ipcz::IpczResult Handler(ipcz::IpczHandle self,
                                  const void*,
                                  size_t,
                                  const ipcz::IpczDriverHandle*,
                                  size_t,
                                  uint32_t flags,
                                  const void*) {
    auto* replies = reinterpret_cast<Replies*>(self);
    base::AutoLock lock(replies->lock_);
    if (flags == 0)
      ++replies->count_;
    else if (flags == 2)
      replies->deactivated_ = true;
    replies->changed_.Broadcast();
    return ipcz::IPCZ_RESULT_OK;
  }
  void WaitFor(int64_t count) {
    base::AutoLock lock(lock_);
    while (count_ < count)
      changed_.Wait(FROM_HERE);
  }
  void WaitForDeactivated() {
    base::AutoLock lock(lock_);
    while (!deactivated_)
      changed_.Wait(FROM_HERE);
  }

 private:
  base::Lock lock_;
  base::ConditionVariable changed_;
  int64_t count_ = 0;
  bool deactivated_ = false;
};

void BM_TransportRoundTrip(benchmark::State& state) {
  base::Thread io("ipc!");
  CHECK(io.StartWithOptions(
      base::Thread::Options(base::MessagePumpType::kIo, 0)));
  SetIoTaskRunner(io.task_runner());
  Child child = StartChild(L"serve");
  ipcz::Ref<Transport> transport =
      Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                        std::move(child.server), base::Process(), false);
  Replies replies;
  CHECK(transport->Activate(reinterpret_cast<ipcz::IpczHandle>(&replies),
                            &Replies::Handler));
  std::string message(static_cast<size_t>(state.range(0)), 'e');
  int64_t sent = 0;
  for (auto _ : state) {
    transport->Transmit(
        {reinterpret_cast<const uint8_t*>(message.data()), message.size()}, {});
    replies.WaitFor(++sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(2 * sent * state.range(0));
  transport->Deactivate();
  replies.WaitForDeactivated();
  child.process.WaitForExit(nullptr);
  io.Stop();
  SetIoTaskRunner(std::nullopt);
}
BENCHMARK(BM_TransportRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// The whole ipcz path: a portal's parcel over a node link (its transport
// and pipe channel) to node_link_test_child.exe, which puts it back.
void BM_NodeLinkRoundTrip(benchmark::State& state) {
  base::Thread io("ipc!");
  CHECK(io.StartWithOptions(
      base::Thread::Options(base::MessagePumpType::kIo, 0)));
  SetIoTaskRunner(io.task_runner());
  ipcz::IpczDriver* driver = GetIpczDriver();
  auto broker =
      ipcz::MakeRef<ipcz::Node>(ipcz::NodeType::kBroker, driver, nullptr);
  test::NodeLinkChild child = test::StartNodeLinkChild(driver, broker);
  std::string message(static_cast<size_t>(state.range(0)), 'n');
  std::string echo(message.size(), '\0');
  int64_t sent = 0;
  for (auto _ : state) {
    CHECK(child.router->Put({reinterpret_cast<const uint8_t*>(message.data()),
                             message.size()},
                            {}) == ipcz::IPCZ_RESULT_OK);
    for (;;) {
      size_t num_bytes = echo.size();
      const ipcz::IpczResult result = child.router->Get(
          0, echo.data(), &num_bytes, nullptr, nullptr, nullptr);
      if (result == ipcz::IPCZ_RESULT_OK)
        break;
      CHECK(result == ipcz::IPCZ_RESULT_UNAVAILABLE);
      test::WaitForParcelOrClosure(*child.router);
    }
    ++sent;
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(2 * sent * state.range(0));
  child.router->Close();
  child.process.WaitForExit(nullptr);
  broker->Close();
  io.Stop();
  SetIoTaskRunner(std::nullopt);
}
BENCHMARK(BM_NodeLinkRoundTrip)->Arg(64)->UseRealTime();

// Reads exactly `size` bytes with blocking reads (one, unless the block
// arrives in pieces).
bool ReadAll(HANDLE pipe, void* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD moved = 0;
    if (!::ReadFile(pipe, static_cast<uint8_t*>(data) + done, size - done,
                    &moved, nullptr) ||
        !moved) {
      return false;
    }
    done += moved;
  }
  return true;
}

// The peer: the bare round trip, one blocking WriteFile of the block and a
// blocking ReadFile of its echo on this thread, and the same in the child.
// The block's size goes over once before the loop.
void BM_BarePipeRoundTrip(benchmark::State& state) {
  Child child = StartChild(L"bare", /*blocking=*/true);
  const HANDLE pipe = child.server.Get();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  DWORD written = 0;
  CHECK(::WriteFile(pipe, &size, 4, &written, nullptr) && written == 4);
  std::string block(size, 'r');
  int64_t sent = 0;
  for (auto _ : state) {
    CHECK(::WriteFile(pipe, block.data(), size, &written, nullptr) &&
          written == size);
    CHECK(ReadAll(pipe, block.data(), size));
    ++sent;
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(2 * sent * state.range(0));
  child.server.Close();
  child.process.WaitForExit(nullptr);
}
BENCHMARK(BM_BarePipeRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace mojo::core
