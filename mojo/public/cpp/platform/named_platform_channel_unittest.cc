/*
 * Tests named servers and their clients on real pipes within one process, and the two trust
 * verdicts on plain values. Most pipe tests take a fresh name from UniqueServerName, create
 * instances, keep the server endpoints alive in locals and then connect. Two tests first occupy
 * the only instance to see how clients wait: one frees up new instances step by step, the other
 * lets the default wait run out. Because server and client share a process, verification over a
 * real pipe is tested for equal levels, and the other outcomes go straight to the verdict
 * functions.
 */
#include "mojo/public/cpp/platform/named_platform_channel.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rand_util.h"
#include "base/test/check_death.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "gtest/gtest.h"

namespace mojo {
namespace {

// The process id and a random number keep test processes that run at the same time from meeting on
// one pipe name.
std::wstring UniqueServerName() {
  return L"named_platform_channel_test." +
         std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(base::RandomUint64());
}

// Serves both sides: the same options create a server and, with the name alone, connect a client
// to it.
NamedChannelOptions ServerOptions(const std::wstring& name) {
  NamedChannelOptions options;
  options.server_name = name;
  return options;
}

TEST(NamedPlatformChannelTest, DefaultOptions) {
  const NamedChannelOptions options;
  EXPECT_TRUE(options.server_name.empty());
  EXPECT_TRUE(options.security_descriptor.empty());
  EXPECT_TRUE(options.first_instance);
  EXPECT_FALSE(options.allow_impersonation);
  EXPECT_EQ(options.max_instances, 1u);
  EXPECT_FALSE(options.verify_server);
}

TEST(NamedPlatformChannelTest, PipeNames) {
  // Spelled out rather than built from the prefix constant, so that a changed prefix shows up
  // here.
  EXPECT_EQ(NamedPlatformChannel::PipeNameFor(L"Demo"),
            L"\\\\.\\pipe\\mojo.Demo");
}

TEST(NamedPlatformChannelTest, AServerOfAGivenNameIsFoundByIt) {
  const std::wstring name = UniqueServerName();
  NamedPlatformChannel server =
      NamedPlatformChannel::CreateServer(ServerOptions(name));
  EXPECT_EQ(server.server_name(), name);
  PlatformChannelServerEndpoint endpoint = server.TakeServerEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  // The instance is the pipe of that name: a client reaches it by path.
  base::win::ScopedHandle client(::CreateFileW(
      (L"\\\\.\\pipe\\mojo." + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
      nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(client.IsValid());
  DWORD flags = 0;
  // The instance is created with bInheritHandle FALSE, so a child process cannot come by it
  // through inheritance.
  ASSERT_TRUE(
      ::GetHandleInformation(endpoint.platform_handle().GetHandle(), &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
}

TEST(NamedPlatformChannelTest, AnEmptyNameGetsARandomOneThatIsKept) {
  NamedPlatformChannel first =
      NamedPlatformChannel::CreateServer(NamedChannelOptions());
  NamedPlatformChannel second =
      NamedPlatformChannel::CreateServer(NamedChannelOptions());
  ASSERT_FALSE(first.server_name().empty());
  EXPECT_NE(first.server_name(), second.server_name());
  // The random name begins with the process id and a dot, as MakeRandomPipeNamePart builds it.
  EXPECT_TRUE(first.server_name().starts_with(
      std::to_wstring(::GetCurrentProcessId()) + L"."));
  PlatformChannelServerEndpoint endpoint = first.TakeServerEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  NamedChannelOptions client;
  // The generated name must lead back to the pipe: a server that reported another name than it
  // used would fail here.
  client.server_name = first.server_name();
  EXPECT_TRUE(ConnectToNamedServer(client).is_valid());
}

TEST(NamedPlatformChannelTest, UpTo255InstancesOfOneName) {
  NamedChannelOptions options = ServerOptions(UniqueServerName());
  // With first_instance left on, the second creation would fail because the first pipe already has
  // the name.
  options.first_instance = false;
  options.max_instances = 255;
  // Holding the endpoints keeps all the instances open together; a dropped one would close and
  // make room for the next.
  std::vector<PlatformChannelServerEndpoint> instances;
  for (int i = 0; i < 255; ++i) {
    instances.push_back(
        NamedPlatformChannel::CreateServer(options).TakeServerEndpoint());
    ASSERT_TRUE(instances.back().is_valid()) << i;
  }
  // 255 is also the system's "unlimited", so no 256th is refused here.
}

TEST(NamedPlatformChannelDeathTest,
     InstanceCountsOutsideOneTo255EndTheProcess) {
  // The nearest values on either side of the permitted range 1 to 255.
  for (uint64_t count : {uint64_t{0}, uint64_t{256}}) {
    NamedChannelOptions options = ServerOptions(UniqueServerName());
    options.max_instances = count;
    EXPECT_CHECK_DEATH(NamedPlatformChannel::CreateServer(options)) << count;
  }
}

TEST(NamedPlatformChannelTest, ClientsFailWithoutAServerAndConnectWithOne) {
  const std::wstring name = UniqueServerName();
  // With no pipe of this name the wait fails at once, so this does not cost the five seconds.
  EXPECT_FALSE(ConnectToNamedServer(ServerOptions(name)).is_valid());
  // One instance for each client.
  NamedChannelOptions server_options = ServerOptions(name);
  // Closing a client end does not make its instance free again until the server disconnects it, so
  // the second client needs an instance of its own.
  server_options.max_instances = 2;
  std::vector<PlatformChannelServerEndpoint> instances;
  // The first instance claims the name; the second has to join it and so must not ask to be first.
  for (bool first : {true, false}) {
    server_options.first_instance = first;
    instances.push_back(NamedPlatformChannel::CreateServer(server_options)
                            .TakeServerEndpoint());
    ASSERT_TRUE(instances.back().is_valid());
  }
  for (bool impersonation : {false, true}) {
    NamedChannelOptions options = ServerOptions(name);
    options.allow_impersonation = impersonation;
    EXPECT_TRUE(ConnectToNamedServer(options).is_valid()) << impersonation;
  }
}

// The client end of `name`'s only instance, so that clients find no free
// one.
base::win::ScopedHandle Occupy(const std::wstring& name) {
  // Opens the pipe directly, without waiting, so a failure shows at once as an invalid handle.
  return base::win::ScopedHandle(::CreateFileW(
      NamedPlatformChannel::PipeNameFor(name).c_str(),
      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// A freed instance wakes every client that waits; those that lose the race
// for it wait on for the next one.
TEST(NamedPlatformChannelTest, ClientsThatFindThePipeBusyWaitForTheNextOne) {
  constexpr int kClients = 4;
  const std::wstring name = UniqueServerName();
  NamedChannelOptions server_options = ServerOptions(name);
  // Leaves room for the instances added below, as the limit is set when the first one is created.
  server_options.max_instances = 255;
  std::vector<PlatformChannelServerEndpoint> instances;
  instances.push_back(
      NamedPlatformChannel::CreateServer(server_options).TakeServerEndpoint());
  ASSERT_TRUE(instances.back().is_valid());
  base::win::ScopedHandle occupant = Occupy(name);
  ASSERT_TRUE(occupant.IsValid());

  // Sized before the threads start: each thread writes its own element, and the vector never moves
  // while they run.
  std::vector<PlatformChannelEndpoint> endpoints(kClients);
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them.
    clients.emplace_back([&, i] {
      endpoints[i] = ConnectToNamedServer(ServerOptions(name));
      // Counts a client that gave up as well, so the loop below ends either way; the endpoints
      // tell the two apart after the join.
      ++finished;
    });
  }
  // Time for every client to come to its wait for a free instance.
  ::Sleep(300);
  // One instance at a time, the next only once the last was taken.
  server_options.first_instance = false;
  // Manual reset, as overlapped calls expect; it is reset by hand before each listen.
  base::win::ScopedHandle connected(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(20);
  while (finished.load() < kClients && base::TimeTicks::Now() < deadline) {
    // No ASSERT from here on: the clients' threads are joined below.
    instances.push_back(NamedPlatformChannel::CreateServer(server_options)
                            .TakeServerEndpoint());
    if (!instances.back().is_valid()) {
      ADD_FAILURE() << "no further instance: " << ::GetLastError();
      break;
    }
    const HANDLE instance = instances.back().platform_handle().GetHandle();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.Get();
    ::ResetEvent(connected.Get());
    // A client may open the instance between its creation and this call, which then fails with
    // ERROR_PIPE_CONNECTED. That counts as taken, and the loop goes on to the next instance.
    if (!::ConnectNamedPipe(instance, &overlapped) &&
        ::GetLastError() != ERROR_PIPE_CONNECTED) {
      if (::GetLastError() != ERROR_IO_PENDING) {
        ADD_FAILURE() << "listening failed: " << ::GetLastError();
        break;
      }
      bool taken = false;
      // Waits in slices of 5 ms, so that the last client finishing or the deadline passing is
      // noticed even if nobody takes this instance.
      while (!taken && finished.load() < kClients &&
             base::TimeTicks::Now() < deadline) {
        taken = ::WaitForSingleObject(connected.Get(), 5) == WAIT_OBJECT_0;
      }
      // The pending listen still refers to `overlapped`, which is about to go out of scope. It is
      // cancelled, and the blocking result call waits until the system is done with it.
      if (!taken) {
        ::CancelIoEx(instance, &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
      }
    }
  }
  // Joining comes before the endpoints are read, and destroying a thread that is still joinable
  // would end the process.
  for (std::thread& client : clients) {
    client.join();
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(endpoints[i].is_valid())
        << "client " << i << " gave up on a busy pipe";
  }
}

// Busy for longer than the default wait: the client gives up once that is
// spent, not at once and not later.
TEST(NamedPlatformChannelTest, APipeBusyBeyondTheDefaultWaitIsGivenUp) {
  const std::wstring name = UniqueServerName();
  PlatformChannelServerEndpoint server =
      NamedPlatformChannel::CreateServer(ServerOptions(name))
          .TakeServerEndpoint();
  ASSERT_TRUE(server.is_valid());
  // Takes the single instance that the default options allow, and none is added, so the client
  // below has nothing to open.
  base::win::ScopedHandle occupant = Occupy(name);
  ASSERT_TRUE(occupant.IsValid());
  const base::TimeTicks start = base::TimeTicks::Now();
  // The first WaitNamedPipeW uses up the whole default wait and fails, so the client returns
  // without trying an open.
  EXPECT_FALSE(ConnectToNamedServer(ServerOptions(name)).is_valid());
  const base::TimeDelta waited = base::TimeTicks::Now() - start;
  // The system's wait may end a timer tick early.
  EXPECT_GE(waited, base::Milliseconds(4900));
  EXPECT_LT(waited, base::Seconds(15));
}

// A server of this process runs at this process's own level.
TEST(NamedPlatformChannelTest, VerifyServerAcceptsAServerAtTheClientsLevel) {
  const std::wstring name = UniqueServerName();
  PlatformChannelServerEndpoint server =
      NamedPlatformChannel::CreateServer(ServerOptions(name))
          .TakeServerEndpoint();
  ASSERT_TRUE(server.is_valid());
  NamedChannelOptions options = ServerOptions(name);
  // The server's process id is this process's own. Opening it works, so the levels are compared
  // and found equal, and the pipe's owner plays no part.
  options.verify_server = true;
  EXPECT_TRUE(ConnectToNamedServer(options).is_valid());
}

TEST(NamedPlatformChannelTest, VerifyServerByIntegrity) {
  // Equal and higher server levels pass, lower ones fail, and a level missing on either side fails
  // however high the other is.
  const struct {
    std::optional<DWORD> server;
    std::optional<DWORD> client;
    bool trusted;
  } kCases[] = {
      {0x2000, 0x2000, true},        {0x3000, 0x2000, true},
      {0x4000, 0x3000, true},        {0x1000, 0x2000, false},
      {0x2000, 0x3000, false},       {std::nullopt, 0x2000, false},
      {0x3000, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    // A missing level is printed as 0 in the failure message.
    EXPECT_EQ(ServerIntegrityIsTrusted(c.server, c.client), c.trusted)
        << c.server.value_or(0) << " " << c.client.value_or(0);
  }
}

TEST(NamedPlatformChannelTest, VerifyServerByOwner) {
  using base::win::KnownSid;
  using base::win::SecurityId;
  EXPECT_TRUE(
      ServerPipeOwnerIsTrusted(SecurityId(KnownSid::kLocalSystemAccount)));
  EXPECT_TRUE(
      ServerPipeOwnerIsTrusted(SecurityId(KnownSid::kAdministratorsGroup)));
  // Broad groups do not count as owners, although many accounts belong to them.
  EXPECT_FALSE(ServerPipeOwnerIsTrusted(SecurityId(KnownSid::kEveryone)));
  EXPECT_FALSE(
      ServerPipeOwnerIsTrusted(SecurityId(KnownSid::kAuthenticatedUsers)));
  EXPECT_FALSE(ServerPipeOwnerIsTrusted(std::nullopt));
  // An ordinary user, such as the one running this test.
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  // User() is the account itself, not its groups, so an administrator's own account fails too. Run
  // as LocalSystem, this expectation would not hold.
  EXPECT_FALSE(ServerPipeOwnerIsTrusted(token->User()));
}

TEST(NamedPlatformChannelTest, FirstInstanceFailsWhenTheNameExists) {
  SKIP_UNDER_WINE("FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced");
  const std::wstring name = UniqueServerName();
  NamedChannelOptions options = ServerOptions(name);
  // The existing pipe has room for a second instance, so the refusal below comes from the
  // first-instance flag and not from the limit.
  options.first_instance = false;
  options.max_instances = 2;
  PlatformChannelServerEndpoint existing =
      NamedPlatformChannel::CreateServer(options).TakeServerEndpoint();
  ASSERT_TRUE(existing.is_valid());
  options.first_instance = true;
  EXPECT_FALSE(NamedPlatformChannel::CreateServer(options)
                   .TakeServerEndpoint()
                   .is_valid());
}

}  // namespace
}  // namespace mojo
