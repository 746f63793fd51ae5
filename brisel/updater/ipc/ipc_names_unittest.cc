#include "brisel/updater/ipc/ipc_names.h"

#include "base/command_line.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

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
  EXPECT_EQ(GetServerName(static_cast<UpdaterScope>(0), false, L"", L""),
            L"QuorviaUpdaterUser");
}

TEST(IpcNamesTest, OnlyASystemProcessGetsTheSystemDescriptor) {
  if (!base::CommandLine::HasCurrent())
    base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  ASSERT_FALSE(command_line->HasSwitch("system"));
  EXPECT_EQ(GetActiveServerSecurityDescriptor(), L"");
  command_line->AppendSwitch("system");
  EXPECT_EQ(GetActiveServerSecurityDescriptor(),
            L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)");
  command_line->RemoveSwitch("system");
}

// The descriptor follows the scope of this process, not the name passed in.
TEST(IpcNamesTest, EndpointOptionsOfTheActiveAndInternalServers) {
  if (!base::CommandLine::HasCurrent())
    base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  ASSERT_FALSE(command_line->HasSwitch("system"));
  const std::wstring internal =
      GetUpdateServiceInternalServerName(UpdaterScope::kSystem);
  for (const bool system : {false, true}) {
    if (system)
      command_line->AppendSwitch("system");
    const std::wstring active_descriptor =
        system ? L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)" : L"";
    const struct {
      named_mojo_ipc_server::ServerEndpointOptions options;
      std::wstring name;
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
      EXPECT_FALSE(c.options.open_peer_process);
    }
  }
  command_line->RemoveSwitch("system");
}

}  // namespace
}  // namespace updater
