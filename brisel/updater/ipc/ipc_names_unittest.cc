/*
 * Checks the server names as literal strings, the endpoint options in both process scopes, and the
 * system descriptor on a real pipe. The scope is switched by adding "system" to the process-wide
 * command line, so the tests that do this first require the switch to be absent and remove it at
 * the end. The pipe test reads the granted rights from the pipe through GrantedTo, then tries them
 * out while impersonating the token from UserOnlyToken.
 */
#include "brisel/updater/ipc/ipc_names.h"

#include <windows.h>

#include <aclapi.h>

#include <string>

#include "base/command_line.h"
#include "base/rand_util.h"
#include "base/test/wine.h"
#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace updater {
namespace {

// The internal names contain kUpdaterVersion, so these two literals change with each version; the
// other four must stay the same, or versions of one scope would no longer meet at the same pipe.
TEST(IpcNamesTest, TheServiceNamesOfBothScopes) {
  EXPECT_EQ(GetUpdateServiceServerName(UpdaterScope::kSystem),
            L"QuorviaUpdaterSystem");
  EXPECT_EQ(GetUpdateServiceServerName(UpdaterScope::kUser),
            L"QuorviaUpdaterUser");
  EXPECT_EQ(GetUpdateServiceInternalServerName(UpdaterScope::kSystem),
            L"QuorviaUpdaterSystemInternal152.4.0.30");
  EXPECT_EQ(GetUpdateServiceInternalServerName(UpdaterScope::kUser),
            L"QuorviaUpdaterUserInternal152.4.0.30");
  EXPECT_EQ(GetFerrowServerName(UpdaterScope::kSystem),
            L"QuorviaUpdaterSystemFerrow");
  EXPECT_EQ(GetFerrowServerName(UpdaterScope::kUser),
            L"QuorviaUpdaterUserFerrow");
}

TEST(IpcNamesTest, BlanksGoAndOtherPunctuationStays) {
  EXPECT_EQ(GetServerNameForProduct("My Up\tdater", UpdaterScope::kUser, true,
                                    L" 1.2\n.3\r", L"\v-x\f"),
            L"MyUpdaterUserInternal1.2.3-x");
  // Any scope but the system's names the user's server.
  EXPECT_EQ(GetServerName(static_cast<UpdaterScope>(7), false, L"", L""),
            L"QuorviaUpdaterUser");
  // Zero has to land on the user side as well, which holds only while kSystem has another value.
  EXPECT_EQ(GetServerName(static_cast<UpdaterScope>(0), false, L"", L""),
            L"QuorviaUpdaterUser");
}

TEST(IpcNamesTest, OnlyASystemProcessGetsTheSystemDescriptor) {
  // Current() needs an initialized command line, which the test runner may or may not have set up
  // already.
  if (!base::CommandLine::HasCurrent())
    base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  ASSERT_FALSE(command_line->HasSwitch("system"));
  // Both answers come from one process, so the scope must be looked up on each call; caching the
  // first result would break the second expectation.
  EXPECT_EQ(GetActiveServerSecurityDescriptor(), L"");
  command_line->AppendSwitch("system");
  EXPECT_EQ(GetActiveServerSecurityDescriptor(),
            L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)");
  // No ASSERT stands between adding the switch and this line, so it is always reached and later
  // tests start in user scope.
  command_line->RemoveSwitch("system");
}

// The descriptor follows the scope of this process, not the name passed in.
TEST(IpcNamesTest, EndpointOptionsOfTheActiveAndInternalServers) {
  if (!base::CommandLine::HasCurrent())
    base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  ASSERT_FALSE(command_line->HasSwitch("system"));
  // A system-scope name on purpose: its descriptor must stay empty even in the pass where the
  // process itself runs in system scope.
  const std::wstring internal =
      GetUpdateServiceInternalServerName(UpdaterScope::kSystem);
  // The user pass must come first, since the switch, once added, stays until after the loop.
  for (const bool system : {false, true}) {
    if (system)
      command_line->AppendSwitch("system");
    const std::wstring active_descriptor =
        system ? L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)" : L"";
    const struct {
      named_mojo_ipc_server::ServerEndpointOptions options;
      std::wstring name;
      // The expected extra_invitation_flags: 2 for the servers created with
      // kSendInvitationFlagUntrusted, 0 where no flag is passed.
      uint32_t flags;
      std::wstring descriptor;
    } cases[] = {
        {CreateServerEndpointOptions(L"QuorviaUpdaterUser"),
         L"QuorviaUpdaterUser", 2, active_descriptor},
        {CreateServerEndpointOptions(L"QuorviaUpdaterSystem"),
         L"QuorviaUpdaterSystem", 2, active_descriptor},
        {CreateServerEndpointOptions(L"QuorviaUpdaterUserFerrow"),
         L"QuorviaUpdaterUserFerrow", 2, active_descriptor},
        {CreateInternalServerEndpointOptions(internal), internal, 0, L""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << system << " " << c.name);
      EXPECT_EQ(c.options.server_name, c.name);
      EXPECT_TRUE(
          std::holds_alternative<std::monostate>(c.options.message_pipe_id));
      EXPECT_EQ(c.options.extra_invitation_flags, c.flags);
      EXPECT_EQ(c.options.security_descriptor, c.descriptor);
      // Neither function sets this field, so the check pins its default.
      EXPECT_FALSE(c.options.open_peer_process);
    }
  }
  command_line->RemoveSwitch("system");
}

// What the system descriptor grants each entry, generic rights mapped as a
// file's (Wine keeps them unmapped).
ACCESS_MASK GrantedTo(HANDLE pipe, base::win::KnownSid who) {
  // Points into the memory of `descriptor`, so only that is freed, and not before the loop is
  // done.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no descriptor";
    return 0;
  }
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                             FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  const base::win::SecurityId sid(who);
  ACCESS_MASK granted = 0;
  // Collects the allow entries that name exactly this SID. Deny entries and the groups an account
  // belongs to are not considered, so the result is what the list says of `who`, not the effective
  // access of a token.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) ||
        static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first part of a SID stored in place at the end of the entry, hence the
    // address.
    std::optional<base::win::SecurityId> entry =
        base::win::SecurityId::FromPointer(&allowed->SidStart);
    if (entry && *entry == sid) {
      // Mapping turns GENERIC_ALL into FILE_ALL_ACCESS, while a mask without generic bits, such as
      // 0x12008b, passes unchanged. Either way the caller can compare with file rights.
      ACCESS_MASK mask = allowed->Mask;
      ::MapGenericMask(&mask, &mapping);
      granted |= mask;
    }
  }
  ::LocalFree(descriptor);
  return granted;
}

// A token of this process's user without the Administrators group (and
// LocalSystem), as an authenticated user's.
base::win::ScopedHandle UserOnlyToken() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE |
                              TOKEN_ASSIGN_PRIMARY,
                          &own)) {
    return base::win::ScopedHandle();
  }
  base::win::SecurityId administrators(
      base::win::KnownSid::kAdministratorsGroup);
  base::win::SecurityId system(base::win::KnownSid::kLocalSystemAccount);
  // Groups disabled this way stay in the token for deny entries only, so the allow entries of
  // Administrators and LocalSystem no longer match and the one for authenticated users decides.
  SID_AND_ATTRIBUTES disabled[] = {{administrators.Get(), 0},
                                   {system.Get(), 0}};
  HANDLE restricted = nullptr;
  const BOOL made =
      ::CreateRestrictedToken(own, 0, std::size(disabled), disabled, 0, nullptr,
                              0, nullptr, &restricted);
  ::CloseHandle(own);
  // The caller owns the token; a failure gives an invalid handle, which must be checked before
  // impersonating.
  return base::win::ScopedHandle(made ? restricted : nullptr);
}

// Authenticated users may connect, and read and write, but not add
// instances of the system server's pipe: an instance of another user's
// would be handed the server's next caller.
TEST(IpcNamesTest, TheSystemDescriptorLetsUsersConnectButAddNoInstance) {
  mojo::NamedChannelOptions options;
  // The process id and a random number keep parallel or repeated runs from meeting at the same
  // pipe.
  options.server_name = L"IpcNamesTest" +
                        std::to_wstring(::GetCurrentProcessId()) + L"." +
                        std::to_wstring(base::RandomUint64());
  options.security_descriptor = kSystemServerSecurityDescriptor;
  // Leaves room for more instances, so that the second creation below cannot fail merely because
  // the limit is reached.
  options.max_instances = 255;
  mojo::PlatformChannelServerEndpoint server =
      mojo::NamedPlatformChannel::CreateServer(options).TakeServerEndpoint();
  ASSERT_TRUE(server.is_valid());
  // Borrowed from `server`, which must stay alive while the handle is in use.
  const HANDLE pipe = server.platform_handle().GetHandle();

  const ACCESS_MASK users =
      GrantedTo(pipe, base::win::KnownSid::kAuthenticatedUsers);
  EXPECT_EQ(users & (FILE_READ_DATA | FILE_WRITE_DATA),
            static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA));
  EXPECT_EQ(users & FILE_CREATE_PIPE_INSTANCE, 0u);
  // Either right would let a user rewrite the descriptor and grant itself what it withholds.
  EXPECT_EQ(users & (WRITE_DAC | WRITE_OWNER), 0u);
  for (const base::win::KnownSid full :
       {base::win::KnownSid::kLocalSystemAccount,
        base::win::KnownSid::kAdministratorsGroup}) {
    EXPECT_EQ(GrantedTo(pipe, full) & FILE_ALL_ACCESS,
              static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }

  // As an authenticated user alone: a caller connects, a second creator
  // is refused.
  base::win::ScopedHandle user = UserOnlyToken();
  ASSERT_TRUE(user.IsValid());
  // Affects this thread alone, and comes after the server's creation, so the first instance
  // belongs to the unrestricted identity.
  ASSERT_TRUE(::ImpersonateLoggedOnUser(user.Get()));
  mojo::PlatformChannelEndpoint client = mojo::ConnectToNamedServer(options);
  // Creating a pipe that must be the first of its name fails with ERROR_ACCESS_DENIED when one
  // exists, whatever the descriptor. Clearing this leaves the descriptor as the reason for the
  // refusal.
  options.first_instance = false;
  mojo::PlatformChannelServerEndpoint added =
      mojo::NamedPlatformChannel::CreateServer(options).TakeServerEndpoint();
  // Taken at once, since RevertToSelf and the calls after it may overwrite the thread's last
  // error.
  const DWORD added_error = ::GetLastError();
  // Reverts before any expectation is evaluated, so that no early return leaves the thread
  // impersonating.
  ASSERT_TRUE(::RevertToSelf());
  EXPECT_TRUE(client.is_valid());
  // Skips only the instance check; the rights and the client's connection have been verified by
  // then.
  if (added.is_valid() && base::test::IsRunningUnderWine()) {
    GTEST_SKIP() << "a pipe's descriptor is not checked when an instance is "
                    "added";
  }
  EXPECT_FALSE(added.is_valid());
  EXPECT_EQ(added_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace updater
