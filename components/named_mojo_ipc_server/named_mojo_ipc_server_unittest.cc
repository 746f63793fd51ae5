#include "components/named_mojo_ipc_server/named_mojo_ipc_server.h"

#include <windows.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"
#include "components/named_mojo_ipc_server/named_mojo_server_endpoint_connector.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"
#include "mojo/public/cpp/system/invitation.h"
#include "mojo/public/cpp/system/wait.h"

namespace named_mojo_ipc_server {
namespace {

// Bounds every wait of these tests for a caller, a child, a log line or the
// server: what went missing fails its case in seconds.
constexpr base::TimeDelta kTimeout = base::Seconds(30);

// Runs `loop` until it quits, for at most `timeout`; false when the time ran
// out first.
[[nodiscard]] bool RunWithin(base::RunLoop& loop,
                             base::TimeDelta timeout = kTimeout) {
  bool expired = false;
  base::OneShotTimer timer;
  timer.Start(FROM_HERE, timeout,
              base::BindOnce(
                  [](bool* expired, base::RunLoop* loop) {
                    *expired = true;
                    loop->Quit();
                  },
                  &expired, &loop));
  loop.Run();
  return !expired;
}

// Waits until one of `signals` is met on `pipe` or can no longer be; its
// signals then, or nothing when neither happened within kTimeout.
std::optional<mojo::MojoHandleSignalsState> WaitForSignals(
    mojo::MojoHandle pipe,
    mojo::MojoHandleSignals signals) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + kTimeout;
  for (;;) {
    mojo::MojoHandleSignalsState state = {};
    if (mojo::MojoQueryHandleSignalsState(pipe, &state) !=
            mojo::MOJO_RESULT_OK ||
        (state.satisfied_signals & signals) ||
        !(state.satisfiable_signals & signals)) {
      return state;
    }
    if (base::TimeTicks::Now() > deadline) {
      return std::nullopt;
    }
    ::Sleep(2);
  }
}

// Waits until no connector is left; they end on their own sequence, after
// their server.
void WaitForNoConnector() {
  const base::TimeTicks deadline = base::TimeTicks::Now() + kTimeout;
  while (NamedMojoServerEndpointConnector::live_count_for_testing() != 0) {
    if (base::TimeTicks::Now() > deadline) {
      ADD_FAILURE() << "a connector outlived its server by " << kTimeout;
      return;
    }
    ::Sleep(1);
  }
}

// Log lines of every thread, for waits on what the connector reports.
class LogWatch {
 public:
  LogWatch() {
    instance_ = this;
    previous_ = logging::GetLogMessageHandler();
    logging::SetLogMessageHandler(&Handle);
  }
  ~LogWatch() {
    logging::SetLogMessageHandler(previous_);
    instance_ = nullptr;
  }

  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, std::chrono::milliseconds(kTimeout.InMilliseconds()),
        [&] { return CountLocked(text) > 0; });
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return CountLocked(text);
  }

 private:
  int CountLocked(const std::string& text) const {
    int count = 0;
    for (const std::string& line : lines_) {
      count += line.find(text) != std::string::npos;
    }
    return count;
  }
  static bool Handle(logging::LogSeverity,
                     const char*,
                     int,
                     size_t start,
                     const std::string& str) {
    std::lock_guard lock(instance_->mutex_);
    instance_->lines_.push_back(str.substr(start));
    instance_->changed_.notify_all();
    return true;
  }

  static inline LogWatch* instance_ = nullptr;
  logging::LogMessageHandlerFunction previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Keeps each admitted caller's pipe.
class TestServer : public NamedMojoIpcServer {
 public:
  struct Client {
    mojo::MojoHandle pipe;
    void* context;
    uint32_t pid;
    PeerInfo info;
  };

  using NamedMojoIpcServer::NamedMojoIpcServer;
  ~TestServer() override { RemoveAllClients(); }

  uint64_t AddClientPipe(mojo::MojoHandle pipe,
                         void* context,
                         PeerInfo info) override {
    const uint64_t id = ++last_id_;
    const uint32_t pid = info.pid;
    clients_.emplace(id, Client{pipe, context, pid, std::move(info)});
    if (quit_when_) {
      quit_when_();
    }
    return id;
  }
  void RemoveClient(uint64_t id) override {
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      mojo::MojoClose(it->second.pipe);
      clients_.erase(it);
    }
  }
  void RemoveAllClients() override {
    ++remove_all_runs_;
    for (auto& [id, client] : clients_) {
      mojo::MojoClose(client.pipe);
    }
    clients_.clear();
  }
  uint64_t CurrentClientId() const override { return current_id_; }
  void* CurrentClientContext() const override {
    auto it = clients_.find(current_id_);
    return it == clients_.end() ? nullptr : it->second.context;
  }

  // Runs tasks until `count` callers were admitted in all, or until
  // `caller` (when given) has ended, so that a caller that failed ends the
  // wait; at most kTimeout.
  testing::AssertionResult RunUntilClients(
      uint64_t count,
      const base::Process* caller = nullptr) {
    base::RunLoop loop;
    quit_when_ = [&] {
      if (last_id_ >= count) {
        loop.Quit();
      }
    };
    struct ExitWatch : base::win::ObjectWatcher::Delegate {
      explicit ExitWatch(base::RunLoop& loop) : loop(loop) {}
      void ObjectSignaled(HANDLE) override { loop.Quit(); }
      base::RunLoop& loop;
    } exit_watch(loop);
    base::win::ObjectWatcher watcher;
    if (caller) {
      watcher.StartWatching(caller->Handle(), &exit_watch, FROM_HERE);
    }
    const bool in_time = last_id_ >= count || RunWithin(loop);
    quit_when_ = nullptr;
    if (last_id_ >= count) {
      return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure()
                                       << last_id_ << " of " << count
                                       << " callers admitted";
    int exit_code = 0;
    if (caller &&
        caller->WaitForExitWithTimeout(base::TimeDelta(), &exit_code)) {
      return failure << "; caller " << caller->Pid() << " ended with "
                     << exit_code;
    }
    if (!in_time) {
      failure << " within " << kTimeout;
    }
    return failure;
  }

  // Runs tasks until a caller of process `pid` was admitted. Each admission
  // starts the wait anew: a caller queued behind many others is waited for
  // while they are being admitted, however loaded the machine; kTimeout
  // without one fails.
  testing::AssertionResult RunUntilClientOf(uint32_t pid) {
    auto admitted = [&] {
      for (const auto& [id, client] : clients_) {
        if (client.pid == pid) {
          return true;
        }
      }
      return false;
    };
    while (!admitted()) {
      const uint64_t seen = last_id_;
      base::RunLoop loop;
      quit_when_ = [&] { loop.Quit(); };
      const bool in_time = RunWithin(loop);
      quit_when_ = nullptr;
      if (!in_time && last_id_ == seen) {
        break;
      }
    }
    if (admitted()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "caller " << pid << " not admitted, and no caller admitted for "
           << kTimeout << " (" << last_id_ << " in all)";
  }

  void Disconnect(uint64_t id) {
    current_id_ = id;
    OnClientDisconnected();
  }

  std::map<uint64_t, Client> clients_;
  uint64_t last_id_ = 0;
  uint64_t current_id_ = 0;
  int remove_all_runs_ = 0;
  std::function<void()> quit_when_;
};

std::wstring UniqueName() {
  return L"named_mojo_ipc_server_test." +
         std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(base::RandomUint64());
}

// Starts a caller into `process`; under Wine a start that fails as the new
// process sets itself up is tried once more. A start that fails anyway
// names its system error, so it is not taken for a caller the server failed.
[[nodiscard]] testing::AssertionResult StartClient(
    const std::vector<std::wstring>& arguments,
    base::Process& process) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  base::CommandLine command_line(
      base::FilePath(exe).DirName().Append(L"named_server_client_child.exe"));
  for (const std::wstring& argument : arguments) {
    command_line.AppendArg(base::ConvertWideToUTF8(argument));
  }
  return base::test::LaunchWithRetry(L"StartClient", command_line.ToString(),
                                     base::ProcessLaunchOptions(), process);
}

int ExitCodeOf(const base::Process& process,
               base::TimeDelta timeout = kTimeout) {
  int exit_code = -1;
  if (!process.IsValid()) {
    ADD_FAILURE() << "no exit code: the caller did not start";
    return -1;
  }
  if (!process.WaitForExitWithTimeout(timeout, &exit_code)) {
    ADD_FAILURE() << "caller " << process.Pid() << " still ran after "
                  << timeout;
    process.Terminate(1, true);
    return -1;
  }
  return exit_code;
}

// The exit code of a caller that makes many connections, waited for as
// long as `progress` (the connections the server has taken) keeps growing:
// on a loaded machine a thousand connections can take far longer than
// kTimeout although each goes through in milliseconds, while a caller or
// server that is stuck makes no progress. -1 when there was none for
// kTimeout, or when the caller still ran after `limit`.
int ExitCodeWhileProgressing(const base::Process& process,
                             const std::atomic<int>& progress,
                             base::TimeDelta limit) {
  const base::TimeTicks start = base::TimeTicks::Now();
  int seen = progress.load();
  base::TimeTicks last_progress = start;
  int exit_code = -1;
  while (!process.WaitForExitWithTimeout(base::Milliseconds(500), &exit_code)) {
    const base::TimeTicks now = base::TimeTicks::Now();
    if (progress.load() != seen) {
      seen = progress.load();
      last_progress = now;
    }
    if (now - last_progress > kTimeout || now - start > limit) {
      ADD_FAILURE() << "caller " << process.Pid()
                    << (now - start > limit
                            ? " still ran after " +
                                  std::to_string(limit.InSeconds()) + " s"
                            : " made no progress for " +
                                  std::to_string(kTimeout.InSeconds()) + " s")
                    << ", with " << seen << " connections taken";
      process.Terminate(1, true);
      return -1;
    }
  }
  return exit_code;
}

// Answers the caller's one text.
void Serve(mojo::MojoHandle pipe) {
  ASSERT_TRUE(WaitForSignals(pipe, mojo::MOJO_HANDLE_SIGNAL_READABLE))
      << "the caller neither wrote nor closed its pipe within " << kTimeout;
  std::optional<std::string> text = mojo::test::ReadText(pipe);
  ASSERT_TRUE(text) << "the caller closed its pipe without a message";
  EXPECT_TRUE(mojo::test::WriteText(pipe, "server got: " + *text));
}

int g_context = 0;

class NamedMojoIpcServerTest : public testing::Test {
 protected:
  NamedMojoIpcServerTest() { mojo::test::InitIpcForTesting(); }
  ~NamedMojoIpcServerTest() override {
    // The connectors end on their own sequence; none may outlive the pool,
    // nor a hook a case left behind when it failed.
    WaitForNoConnector();
    NamedMojoServerEndpointConnector::SetBeforeConnectHookForTesting(nullptr);
    NamedMojoServerEndpointConnector::SetInstanceHookForTesting(nullptr);
    NamedMojoServerEndpointConnector::SetUnidentifiablePeerHookForTesting(
        nullptr);
  }

  // The active servers' options: PeerConnection mode, callers untrusted.
  ServerEndpointOptions ActiveOptions() {
    return ServerEndpointOptions(name_, std::monostate(), 2);
  }
  static TrustCallback Admit() {
    return base::BindRepeating(
        [](const PeerInfo&) -> void* { return &g_context; });
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const std::wstring name_ = UniqueName();
};

TEST_F(NamedMojoIpcServerTest, ServesAPeerConnectionClient) {
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  base::Process child;
  ASSERT_TRUE(StartClient({L"peer", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  ASSERT_EQ(server.clients_.size(), 1u);
  const TestServer::Client& client = server.clients_.begin()->second;
  EXPECT_EQ(client.context, &g_context);
  EXPECT_EQ(client.pid, child.Pid());
  // Identified by its token; the process itself only on request.
  EXPECT_TRUE(client.info.user);
  EXPECT_GE(client.info.integrity_level, kMinimumCallerIntegrity);
  EXPECT_FALSE(client.info.process.IsValid());
  EXPECT_EQ(server.connection_count_for_testing(), 1u);
  Serve(client.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
}

TEST_F(NamedMojoIpcServerTest, ServesAnInvitedClient) {
  ServerEndpointOptions options(name_, uint64_t{0});
  options.open_peer_process = true;
  TestServer server(options, Admit());
  server.StartServer();
  base::Process child;
  ASSERT_TRUE(StartClient({L"invite", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  const TestServer::Client& client = server.clients_.begin()->second;
  EXPECT_TRUE(client.info.process.IsValid());
  // No connection is kept in invitation mode.
  EXPECT_EQ(server.connection_count_for_testing(), 0u);
  Serve(client.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
}

TEST_F(NamedMojoIpcServerTest, ARefusedClientLosesItsPipeAndTheNextIsServed) {
  LogWatch log;
  int calls = 0;
  base::RunLoop refusal;
  TestServer server(ActiveOptions(), base::BindRepeating(
                                         [](int* calls, base::RunLoop* refusal,
                                            const PeerInfo&) -> void* {
                                           if (++*calls == 1) {
                                             refusal->Quit();
                                             return nullptr;
                                           }
                                           return &g_context;
                                         },
                                         &calls, &refusal));
  server.StartServer();
  base::Process refused;
  ASSERT_TRUE(StartClient({L"peer", name_}, refused));
  ASSERT_TRUE(RunWithin(refusal)) << "the trust callback never ran";
  // Never served: its pipe closes.
  EXPECT_EQ(ExitCodeOf(refused), 3);
  EXPECT_EQ(log.Count("Process " + std::to_string(refused.Pid()) +
                      " is not a trusted mojo endpoint. Connection refused."),
            1);
  EXPECT_TRUE(server.clients_.empty());
  base::Process admitted;
  ASSERT_TRUE(StartClient({L"peer", name_}, admitted));
  ASSERT_TRUE(server.RunUntilClients(1));
  EXPECT_EQ(server.clients_.size(), 1u);
  EXPECT_EQ(server.clients_.begin()->second.pid, admitted.Pid());
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(admitted), 0);
  EXPECT_EQ(calls, 2);
}

// While one caller holds its connection, a caller the connector cannot
// identify is refused, and the server goes on listening: Windows refuses a
// first instance of the name while any of the server's own is open, so only
// the server's first pipe is made as one (Wine makes it anyway, so the
// instances asked for are checked too).
TEST_F(NamedMojoIpcServerTest, ARefusalWhileACallerIsConnectedKeepsListening) {
  LogWatch log;
  std::mutex mutex;
  std::vector<bool> first_instances;
  NamedMojoServerEndpointConnector::SetInstanceHookForTesting(
      [&](bool first_instance) {
        std::lock_guard lock(mutex);
        first_instances.push_back(first_instance);
      });
  // The second caller identified is the refused one.
  int identified = 0;
  NamedMojoServerEndpointConnector::SetUnidentifiablePeerHookForTesting(
      [&](uint32_t) { return ++identified == 2; });
  {
    TestServer server(ActiveOptions(), Admit());
    server.StartServer();
    base::Process held;
    ASSERT_TRUE(StartClient({L"peer", name_}, held));
    ASSERT_TRUE(server.RunUntilClients(1, &held));
    ASSERT_EQ(server.clients_.size(), 1u);
    base::Process refused;
    ASSERT_TRUE(StartClient({L"peer", name_}, refused));
    EXPECT_EQ(ExitCodeOf(refused), 3);
    EXPECT_TRUE(log.WaitFor("Process " + std::to_string(refused.Pid()) +
                            " cannot be identified. Connection refused."));
    base::Process third;
    ASSERT_TRUE(StartClient({L"peer", name_}, third));
    ASSERT_TRUE(server.RunUntilClients(2, &third));
    ASSERT_EQ(server.clients_.size(), 2u);
    for (auto& [id, client] : server.clients_) {
      Serve(client.pipe);
    }
    EXPECT_EQ(ExitCodeOf(third), 0);
    EXPECT_EQ(ExitCodeOf(held), 0);
  }
  WaitForNoConnector();
  NamedMojoServerEndpointConnector::SetInstanceHookForTesting(nullptr);
  NamedMojoServerEndpointConnector::SetUnidentifiablePeerHookForTesting(
      nullptr);
  ASSERT_GE(first_instances.size(), 4u);
  EXPECT_TRUE(first_instances[0]);
  EXPECT_EQ(std::count(first_instances.begin(), first_instances.end(), true),
            1);
}

TEST_F(NamedMojoIpcServerTest, TwoQuickClientsAreBothServed) {
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  base::Process first;
  ASSERT_TRUE(StartClient({L"peer", name_}, first));
  base::Process second;
  ASSERT_TRUE(StartClient({L"peer", name_}, second));
  ASSERT_TRUE(server.RunUntilClients(2));
  for (auto& [id, client] : server.clients_) {
    Serve(client.pipe);
  }
  EXPECT_EQ(ExitCodeOf(first), 0);
  EXPECT_EQ(ExitCodeOf(second), 0);
}

// Callers that wait together for the server's next instance are all woken
// when it comes, and only one gets it: the others are served by the
// instances after it.
TEST_F(NamedMojoIpcServerTest, CallersWokenTogetherAreAllServed) {
  constexpr int kWaiting = 4;
  // Holds back the instance made after the first caller's until the others
  // wait; shared with the hook, which the connector may run after this
  // case's locals are gone.
  struct Gate {
    base::win::ScopedHandle reached{
        ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    base::win::ScopedHandle release{
        ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> instances{0};
  };
  auto gate = std::make_shared<Gate>();
  NamedMojoServerEndpointConnector::SetInstanceHookForTesting([gate](bool) {
    if (++gate->instances == 2) {
      ::SetEvent(gate->reached.Get());
      ::WaitForSingleObject(gate->release.Get(),
                            static_cast<DWORD>(kTimeout.InMilliseconds()));
    }
  });
  // Lets the instance go on every way out of the case.
  struct ReleaseOnExit {
    std::shared_ptr<Gate> gate;
    ~ReleaseOnExit() { ::SetEvent(gate->release.Get()); }
  } release_on_exit{gate};

  TestServer server(ActiveOptions(), Admit());
  base::RunLoop created;
  server.set_server_pipe_created_callback(created.MakeQuitCallback());
  server.StartServer();
  ASSERT_TRUE(RunWithin(created)) << "the server made no pipe";
  mojo::NamedChannelOptions client;
  client.server_name = name_;
  mojo::PlatformChannelEndpoint first = mojo::ConnectToNamedServer(client);
  ASSERT_TRUE(first.is_valid());
  // The first caller's instance is the only one now.
  ASSERT_EQ(
      ::WaitForSingleObject(gate->reached.Get(),
                            static_cast<DWORD>(kTimeout.InMilliseconds())),
      WAIT_OBJECT_0)
      << "the server made no instance after the first caller's";
  std::vector<mojo::PlatformChannelEndpoint> waiting(kWaiting);
  std::vector<std::thread> callers;
  for (int i = 0; i < kWaiting; ++i) {
    callers.emplace_back(
        [&, i] { waiting[i] = mojo::ConnectToNamedServer(client); });
  }
  // Time for every caller to come to its wait for a free instance.
  ::Sleep(300);
  ::SetEvent(gate->release.Get());
  for (std::thread& caller : callers) {
    caller.join();
  }
  uint64_t connected = 1;
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_TRUE(waiting[i].is_valid())
        << "waiting caller " << i << " gave up on a busy pipe";
    connected += waiting[i].is_valid();
  }
  // Each caller that got an instance is admitted.
  EXPECT_TRUE(server.RunUntilClients(connected));
}

TEST_F(NamedMojoIpcServerTest, AClientBeforeTheWaitIsAdmittedAtOnce) {
  // Between the instance's creation and its ConnectNamedPipe, a caller
  // opens it: the connect then reports it connected already.
  const std::wstring event_name = UniqueName();
  base::win::ScopedHandle opened(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  base::Process child;
  bool hooked = false;
  NamedMojoServerEndpointConnector::SetBeforeConnectHookForTesting([&] {
    if (hooked) {
      return;
    }
    hooked = true;
    EXPECT_TRUE(StartClient({L"peer", name_, event_name}, child));
    ::WaitForSingleObject(opened.Get(),
                          static_cast<DWORD>(kTimeout.InMilliseconds()));
  });
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  ASSERT_TRUE(server.RunUntilClients(1));
  NamedMojoServerEndpointConnector::SetBeforeConnectHookForTesting(nullptr);
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
}

TEST_F(NamedMojoIpcServerTest, StartingTwiceRunsOneConnector) {
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  server.StartServer();
  base::Process child;
  ASSERT_TRUE(StartClient({L"peer", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  // Both starts were queued on the connector's sequence before this caller
  // was accepted there.
  EXPECT_EQ(NamedMojoServerEndpointConnector::live_count_for_testing(), 1);
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
}

TEST_F(NamedMojoIpcServerTest, StopServerRemovesClientsAndConnections) {
  TestServer never_started(ActiveOptions(), Admit());
  never_started.StopServer();
  EXPECT_EQ(never_started.remove_all_runs_, 1);

  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  base::Process child;
  ASSERT_TRUE(StartClient({L"peer", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
  ASSERT_EQ(server.connection_count_for_testing(), 1u);
  server.StopServer();
  EXPECT_EQ(server.remove_all_runs_, 1);
  EXPECT_TRUE(server.clients_.empty());
  EXPECT_EQ(server.connection_count_for_testing(), 0u);
  // Stopped servers serve nobody: the name is gone once the connector is.
  WaitForNoConnector();
  mojo::NamedChannelOptions client;
  client.server_name = name_;
  EXPECT_FALSE(mojo::ConnectToNamedServer(client).is_valid());
}

TEST_F(NamedMojoIpcServerTest, ADisconnectedClientIsClosedAfterTheHandler) {
  TestServer server(ActiveOptions(), Admit());
  int handler_runs = 0;
  server.SetDisconnectHandler(
      base::BindRepeating([](int* runs) { ++*runs; }, &handler_runs));
  server.StartServer();
  base::Process child;
  ASSERT_TRUE(StartClient({L"peer", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  const uint64_t id = server.clients_.begin()->first;
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
  server.Disconnect(id);
  EXPECT_EQ(handler_runs, 1);
  EXPECT_TRUE(server.clients_.empty());
  EXPECT_EQ(server.connection_count_for_testing(), 0u);
}

TEST_F(NamedMojoIpcServerTest, AnInstanceThatCannotBeMadeIsRetried) {
  LogWatch log;
  // A single-instance pipe of the name leaves no room for the server's.
  mojo::NamedChannelOptions blocker_options;
  blocker_options.server_name = name_;
  mojo::PlatformChannelServerEndpoint blocker =
      mojo::NamedPlatformChannel::CreateServer(blocker_options)
          .TakeServerEndpoint();
  ASSERT_TRUE(blocker.is_valid());
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  ASSERT_TRUE(log.WaitFor("Failed to create the first instance"));
  // The retry, 3 seconds on, makes the instance the caller needs.
  base::RunLoop created;
  server.set_server_pipe_created_callback(created.MakeQuitCallback());
  blocker.reset();
  ASSERT_TRUE(RunWithin(created))
      << "no instance was made after the blocker closed";
  base::Process child;
  ASSERT_TRUE(StartClient({L"peer", name_}, child));
  ASSERT_TRUE(server.RunUntilClients(1));
  Serve(server.clients_.begin()->second.pipe);
  EXPECT_EQ(ExitCodeOf(child), 0);
}

TEST_F(NamedMojoIpcServerTest, ANameTakenByAnotherPipeIsNotServedOn) {
  SKIP_UNDER_WINE("FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced");
  LogWatch log;
  // Made first by someone else, with room for more instances.
  mojo::NamedChannelOptions foreign;
  foreign.server_name = name_;
  foreign.first_instance = false;
  foreign.max_instances = 255;
  mojo::PlatformChannelServerEndpoint taken =
      mojo::NamedPlatformChannel::CreateServer(foreign).TakeServerEndpoint();
  ASSERT_TRUE(taken.is_valid());
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  ASSERT_TRUE(log.WaitFor("Failed to create the first instance"));
  EXPECT_TRUE(server.clients_.empty());
}

// Callers the descriptor does not admit never reach the trust callback.
TEST_F(NamedMojoIpcServerTest, ALowIntegrityCallerIsRefused) {
  SKIP_UNDER_WINE(
      "every process is an administrator at high integrity and no token can "
      "be lowered");
  // Windows: a caller started at low integrity.
  base::win::ScopedHandle token;
  {
    HANDLE own = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(),
                                   TOKEN_DUPLICATE | TOKEN_QUERY |
                                       TOKEN_ADJUST_DEFAULT |
                                       TOKEN_ASSIGN_PRIMARY,
                                   &own));
    HANDLE low = nullptr;
    ASSERT_TRUE(::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr,
                                   SecurityImpersonation, TokenPrimary, &low));
    ::CloseHandle(own);
    token.Set(low);
    base::win::SecurityId label(base::win::KnownSid::kLowIntegrity);
    TOKEN_MANDATORY_LABEL mandatory = {};
    mandatory.Label.Sid = label.Get();
    mandatory.Label.Attributes = SE_GROUP_INTEGRITY;
    ASSERT_TRUE(::SetTokenInformation(
        token.Get(), TokenIntegrityLevel, &mandatory,
        sizeof(mandatory) + static_cast<DWORD>(label.GetLength())));
  }
  LogWatch log;
  int calls = 0;
  TestServer server(ActiveOptions(),
                    base::BindRepeating(
                        [](int* calls, const PeerInfo&) -> void* {
                          ++*calls;
                          return &g_context;
                        },
                        &calls));
  server.StartServer();
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  base::CommandLine command_line(
      base::FilePath(exe).DirName().Append(L"named_server_client_child.exe"));
  command_line.AppendArg(base::ConvertWideToUTF8(L"peer"));
  command_line.AppendArg(base::ConvertWideToUTF8(name_));
  base::ProcessLaunchOptions options;
  options.user_token = token.Get();
  base::Process child = base::test::LaunchChild(
      L"named_mojo_ipc_server_unittest", command_line.ToString(), options);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(ExitCodeOf(child), 3);
  EXPECT_EQ(log.Count("Process " + std::to_string(child.Pid()) +
                      " is not a caller this server admits."),
            1);
  EXPECT_EQ(calls, 0);
}

// Callers that write damaged connection starts are each dropped; the server
// neither crashes nor hangs, and serves the next caller.
TEST_F(NamedMojoIpcServerTest, DamagedConnectionStartsAreDropped) {
  constexpr int kDamaged = 1000;
  // Each connection the server takes: the garbage caller's progress. Its
  // thousand connections take some 3-10 s at a load of 90 on 15 cores (none
  // above a quarter second), so a fixed wait of kTimeout is too short on a
  // busier machine; the wait fails once no connection came for kTimeout,
  // and at the latest after 5 minutes, well inside the program's limit.
  static std::atomic<int> taken;
  taken = 0;
  NamedMojoServerEndpointConnector::SetBeforeConnectHookForTesting(
      [] { ++taken; });
  TestServer server(ActiveOptions(), Admit());
  server.StartServer();
  base::Process garbage;
  ASSERT_TRUE(StartClient(
      {L"garbage", name_, std::to_wstring(20261217), std::to_wstring(kDamaged)},
      garbage));
  ASSERT_EQ(ExitCodeWhileProgressing(garbage, taken, base::Minutes(5)), 0);
  // Connections are handed over in order: once this caller is admitted,
  // every damaged one before it was admitted or refused.
  base::Process good;
  ASSERT_TRUE(StartClient({L"peer", name_}, good));
  ASSERT_TRUE(server.RunUntilClientOf(good.Pid()));
  ASSERT_GE(server.clients_.size(), 2u);
  // Each verdict of an admitted damaged start: no pipe at all (the
  // connection failed as it began), or a pipe whose peer closed without a
  // message. The others were refused before admission (their process had
  // ended).
  int dropped = 0;
  for (auto& [id, client] : server.clients_) {
    if (client.pid == good.Pid()) {
      continue;
    }
    if (!client.pipe) {
      ++dropped;
      continue;
    }
    const std::optional<mojo::MojoHandleSignalsState> state =
        WaitForSignals(client.pipe, mojo::MOJO_HANDLE_SIGNAL_READABLE |
                                        mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED);
    if (!state) {
      ADD_FAILURE() << "client " << id << ": neither a message nor a close";
      continue;
    }
    const bool closed =
        (state->satisfied_signals & mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED) &&
        !(state->satisfied_signals & mojo::MOJO_HANDLE_SIGNAL_READABLE);
    EXPECT_TRUE(closed) << "client " << id << " signals "
                        << state->satisfied_signals;
    dropped += closed;
  }
  EXPECT_EQ(dropped, static_cast<int>(server.clients_.size()) - 1);
  for (auto& [id, client] : server.clients_) {
    if (client.pid == good.Pid()) {
      Serve(client.pipe);
    }
  }
  EXPECT_EQ(ExitCodeOf(good), 0);
}

}  // namespace
}  // namespace named_mojo_ipc_server
