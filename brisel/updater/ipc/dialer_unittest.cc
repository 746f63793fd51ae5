/*
 * Tests the dialer in two ways. The DialerTest cases register a separate server program as the
 * update service's COM class, dial it through the pool and look at the endpoint and object that
 * come back. The other cases make pipes inside this process and call the owner and process checks
 * on them directly. A DialerTest case that needs a server must register it before dialing, because
 * registration also chooses the pipe name that is dialed.
 */
#include "brisel/updater/ipc/dialer.h"

#include <windows.h>

#include <objbase.h>

#include <optional>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/rand_util.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/win/access_token.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace updater {
namespace {

// The test server must lie next to the test program: the module's path is cut after its last
// backslash and the server's file name is put there.
std::wstring ChildPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"dialer_test_server.exe";
}

std::wstring GuidText(const GUID& guid) {
  // Room for the 38 characters of a GUID in braces and the terminator. The braces are kept, as key
  // names under CLSID have them.
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, std::size(text));
  return text;
}

// This process's user, as SDDL.
std::wstring OwnUser() {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  // Empty when the token cannot be read; AcceptedOwnersByScope checks for that before using the
  // text.
  return token ? token->User().ToSddlString().value_or(L"") : L"";
}

// What the callback delivered. Both members stay empty when the dial failed.
struct Answer {
  std::optional<mojo::PlatformChannelEndpoint> endpoint;
  Microsoft::WRL::ComPtr<IUnknown> server;
};

// Registers the scope's update-service class under HKLM (Wine looks for
// classes there only), served by the test server with the given pipe
// delay and owner; removes it again.
class DialerTest : public testing::Test {
 protected:
  ~DialerTest() override {
    // Both classes are removed whichever one the test registered, and also after a failed
    // assertion, so no registration is left for a later test.
    for (const CLSID* clsid :
         {&CLSID_UpdaterUserClass, &CLSID_UpdaterSystemClass}) {
      base::win::RegistryKey classes(
          HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", KEY_ALL_ACCESS);
      classes.DeleteKey(GuidText(*clsid).c_str(), true);
    }
  }

  // Each registration serves a pipe name of its own, so that a server of
  // an earlier case that is still going away never answers for it.
  void Register(const CLSID& clsid,
                int pipe_delay_ms,
                const std::wstring& owner) {
    // The process id separates test programs running at the same time, the random number the
    // registrations within one. Dial picks the name up from `name_`.
    name_ = L"DialerTest" + std::to_wstring(::GetCurrentProcessId()) + L"." +
            std::to_wstring(base::RandomUint64());
    const std::wstring key =
        L"Software\\Classes\\CLSID\\" + GuidText(clsid) + L"\\LocalServer32";
    base::win::RegistryKey server;
    ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    // COM starts the server with this command line. The path is quoted because it may contain
    // spaces; the class, pipe name, delay and owner follow as separate arguments.
    ASSERT_EQ(
        server.WriteValueString(
            L"", L"\"" + ChildPath() + L"\" " + GuidText(clsid) + L" " + name_ +
                     L" " + std::to_wstring(pipe_delay_ms) + L" " + owner),
        ERROR_SUCCESS);
  }

  // Turns the asynchronous dial into a blocking call. The callback runs on a pool thread and
  // writes through pointers to these locals, so the function must not return before the event is
  // signaled, and signaling has to be the callback's last step.
  Answer Dial(UpdaterScope scope, base::Time deadline) {
    Answer answer;
    base::WaitableEvent done;
    ConnectMojoWithServerName(
        scope, deadline,
        base::BindOnce(
            [](Answer* answer, base::WaitableEvent* done,
               std::optional<mojo::PlatformChannelEndpoint> endpoint,
               Microsoft::WRL::ComPtr<IUnknown> server) {
              answer->endpoint = std::move(endpoint);
              answer->server = std::move(server);
              done->Signal();
            },
            &answer, &done),
        name_);
    done.Wait(FROM_HERE);
    return answer;
  }

  base::test::ScopedThreadPool pool_;
  // Used by a test that dials without registering a server.
  std::wstring name_ = L"DialerTestUnregistered";
};

// No class is registered: the deadline is checked before activation, so the first try must answer
// by itself.
TEST_F(DialerTest, APastDeadlineAnswersAtOnce) {
  // The timeout message is a verbose one and would not reach the capture otherwise.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  Answer answer =
      Dial(UpdaterScope::kUser, base::Time::Now() - base::Seconds(1));
  EXPECT_FALSE(answer.endpoint);
  EXPECT_FALSE(answer.server);
  bool logged = false;
  for (const auto& [severity, text] : capture.lines) {
    // The flag is streamed as a number, hence "0" for the service that is not internal.
    logged |= text ==
              "Failed to connect to remote mojo service, is_internal_service: "
              "0, scope: User, connection timed out.";
  }
  EXPECT_TRUE(logged);
}

TEST_F(DialerTest, APipeMadeLateIsReachedOnALaterTry) {
  // With 700 ms the pipe is missing at first. The pauses add up to 0, 200, 600 and 1200 ms before
  // the second, third, fourth and fifth try, so the dial has to go on past the second try, where a
  // refusal would have ended it.
  for (int delay : {0, 700}) {
    SCOPED_TRACE(delay);
    Register(CLSID_UpdaterUserClass, delay, OwnUser());
    Answer answer =
        Dial(UpdaterScope::kUser, base::Time::Now() + base::Seconds(60));
    // Two separate conditions: the optional is set, and the endpoint in it is connected.
    ASSERT_TRUE(answer.endpoint);
    EXPECT_TRUE(answer.endpoint->is_valid());
    // The activated object comes along and keeps the server alive.
    EXPECT_TRUE(answer.server);
  }
}

// In the system scope the server process must also run as the system's
// account: LocalSystem, which the test server stands in for when its own
// user is made the system's.
TEST_F(DialerTest, PipeOwnersByScope) {
  struct Case {
    UpdaterScope scope;
    std::wstring owner;
    // Whether this process's own user is made the expected system account, which lets the test
    // server pass the process check.
    bool server_is_system;
    bool accepted;
  };
  // The system rows with `server_is_system` set vary only the owner, so a refusal there comes from
  // the owner check. The last row keeps the accepted owner and lets the process check decide.
  const Case cases[] = {
      {UpdaterScope::kUser, OwnUser(), false, true},
      {UpdaterScope::kUser, L"BA", false, true},
      // Another account's pipe, in either scope.
      {UpdaterScope::kUser, L"LS", false, false},
      {UpdaterScope::kSystem, L"LS", true, false},
      {UpdaterScope::kSystem, OwnUser(), true, false},
      {UpdaterScope::kSystem, L"BA", true, true},
      // The right owner, but a process of another account serves the pipe.
      {UpdaterScope::kSystem, L"BA", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.scope == UpdaterScope::kSystem ? "system " : "user ") +
        std::string(c.owner.begin(), c.owner.end()) +
        (c.server_is_system ? " as the system" : ""));
    const CLSID& clsid = c.scope == UpdaterScope::kSystem
                             ? CLSID_UpdaterSystemClass
                             : CLSID_UpdaterUserClass;
    // Has to precede the dial, as the override is read on the pool during the try.
    if (c.server_is_system) {
      std::optional<base::win::AccessToken> token =
          base::win::AccessToken::FromCurrentProcess();
      ASSERT_TRUE(token);
      SetSystemServerUserForTesting(token->User());
    }
    Register(clsid, 0, c.owner);
    // A refusal ends after the second try, which follows without a pause, so 3 seconds only limit
    // a dial that goes wrong. An accepted case gets 60 for the server to start.
    Answer answer =
        Dial(c.scope, base::Time::Now() + base::Seconds(c.accepted ? 60 : 3));
    // Restored before the checks, so that the next row starts with LocalSystem as the expected
    // account.
    SetSystemServerUserForTesting(std::nullopt);
    // Endpoint and object must come together or not at all.
    EXPECT_EQ(answer.endpoint.has_value(), c.accepted);
    EXPECT_EQ(static_cast<bool>(answer.server), c.accepted);
  }
}

// The server process's account, read through the pipe of a server in this
// process.
TEST(PipeServerTest, TheServerProcessRunsAsItsUser) {
  // Client and server end are both in this process, so the server's process id is this one's and
  // the expected user is known from its own token.
  mojo::NamedChannelOptions options;
  options.server_name = L"PipeServerTest" +
                        std::to_wstring(::GetCurrentProcessId()) + L"." +
                        std::to_wstring(base::RandomUint64());
  mojo::PlatformChannelServerEndpoint server =
      mojo::NamedPlatformChannel::CreateServer(options).TakeServerEndpoint();
  ASSERT_TRUE(server.is_valid());
  mojo::PlatformChannelEndpoint client = mojo::ConnectToNamedServer(options);
  ASSERT_TRUE(client.is_valid());
  const HANDLE pipe = client.platform_handle().GetHandle();
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  EXPECT_TRUE(IsPipeServerRunningAs(pipe, token->User()));
  // Started after the accepted check, so that the counts below cover the refusals only.
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(IsPipeServerRunningAs(
      pipe, base::win::SecurityId(base::win::KnownSid::kLocalSystemAccount)));
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].second,
            "The pipe's server process " +
                std::to_string(::GetCurrentProcessId()) +
                " does not run as the scope's server account");
  // Not a pipe: no server process.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(IsPipeServerRunningAs(event, token->User()));
  ::CloseHandle(event);
  ASSERT_EQ(capture.lines.size(), 2u);
  // Only the start is compared, since the system's error text follows it.
  EXPECT_EQ(capture.lines[1].second.rfind(
                "Failed to get the pipe's server process", 0),
            0u);
}

// The owner check itself, on pipes of this process with a set owner.
TEST(PipeOwnerTest, AcceptedOwnersByScope) {
  const std::wstring own = OwnUser();
  ASSERT_FALSE(own.empty());
  // SDDL owners: SY is LocalSystem, BA the Administrators group, LS LocalService and AU
  // Authenticated Users. This user's own SID is the one row where the two scopes differ.
  const struct {
    std::wstring owner;
    bool user_scope;
    bool system_scope;
  } kCases[] = {
      {L"SY", true, true},   {L"BA", true, true},   {own, true, false},
      {L"LS", false, false}, {L"AU", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.owner.begin(), c.owner.end()));
    mojo::NamedChannelOptions options;
    options.server_name = L"PipeOwnerTest" +
                          std::to_wstring(::GetCurrentProcessId()) + L"." +
                          std::to_wstring(base::RandomUint64());
    // The access list gives everyone full access whatever the owner is, so the client can connect
    // and read the owner in each row, and only the owner decides the result.
    options.security_descriptor =
        L"O:" + c.owner + L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";
    mojo::NamedPlatformChannel channel =
        mojo::NamedPlatformChannel::CreateServer(options);
    mojo::PlatformChannelServerEndpoint server = channel.TakeServerEndpoint();
    ASSERT_TRUE(server.is_valid());
    mojo::PlatformChannelEndpoint client = mojo::ConnectToNamedServer(options);
    ASSERT_TRUE(client.is_valid());
    const HANDLE pipe = client.platform_handle().GetHandle();
    EXPECT_EQ(IsPipeOwnerAccepted(pipe, UpdaterScope::kUser), c.user_scope);
    EXPECT_EQ(IsPipeOwnerAccepted(pipe, UpdaterScope::kSystem), c.system_scope);
  }
}

// A user's server that leaves its pipe's owner to the default is accepted
// by that user's clients.
TEST(PipeOwnerTest, TheDefaultOwnerServesTheUserScope) {
  // No security descriptor is set, so the owner comes from the defaults of this process's token.
  // That exercises the comparison with the token's user and default owner.
  mojo::NamedChannelOptions options;
  options.server_name = L"PipeOwnerTest" +
                        std::to_wstring(::GetCurrentProcessId()) + L"." +
                        std::to_wstring(base::RandomUint64());
  mojo::NamedPlatformChannel channel =
      mojo::NamedPlatformChannel::CreateServer(options);
  mojo::PlatformChannelServerEndpoint server = channel.TakeServerEndpoint();
  ASSERT_TRUE(server.is_valid());
  mojo::PlatformChannelEndpoint client = mojo::ConnectToNamedServer(options);
  ASSERT_TRUE(client.is_valid());
  EXPECT_TRUE(IsPipeOwnerAccepted(client.platform_handle().GetHandle(),
                                  UpdaterScope::kUser));
}

TEST(PipeOwnerTest, AnUnreadableOwnerIsLoggedAndRefused) {
  // A handle without the right to read its object's security.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE limited = nullptr;
  // SYNCHRONIZE does not include READ_CONTROL, which reading the owner needs. The duplicate keeps
  // the event alive after the first handle is closed.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event,
                                ::GetCurrentProcess(), &limited, SYNCHRONIZE,
                                FALSE, 0));
  ::CloseHandle(event);
  base::test::ScopedLogCapture capture;
  // Asked for the user scope, which accepts more owners, so the refusal cannot come from the
  // scope.
  EXPECT_FALSE(IsPipeOwnerAccepted(limited, UpdaterScope::kUser));
  ::CloseHandle(limited);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].second.rfind(
                "Failed to get security descriptor for pipe", 0),
            0u);
}

}  // namespace
}  // namespace updater
