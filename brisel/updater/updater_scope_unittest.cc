#include "brisel/updater/updater_scope.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/command_line.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Sets BKFDUpdateIsMachine while it lives (unset for none).
class ScopedMachineVariable {
 public:
  explicit ScopedMachineVariable(const wchar_t* value) {
    wchar_t old[64];
    const DWORD length = ::GetEnvironmentVariableW(kName, old, std::size(old));
    if (length > 0 && length < std::size(old)) {
      previous_ = std::wstring(old, length);
    }
    ::SetEnvironmentVariableW(kName, value);
  }
  ~ScopedMachineVariable() {
    ::SetEnvironmentVariableW(kName, previous_ ? previous_->c_str() : nullptr);
  }

 private:
  static constexpr wchar_t kName[] = L"BKFDUpdateIsMachine";
  std::optional<std::wstring> previous_;
};

TEST(UpdaterScopeTest, SystemSwitchSelectsTheSystemScope) {
  ScopedMachineVariable unset(nullptr);
  EXPECT_EQ(GetUpdaterScopeForCommandLine(
                base::CommandLine::FromString(L"updater.exe --system")),
            UpdaterScope::kSystem);
  EXPECT_EQ(GetUpdaterScopeForCommandLine(
                base::CommandLine::FromString(L"updater.exe --wake")),
            UpdaterScope::kUser);
}

TEST(UpdaterScopeTest, MachineVariableMustBeExactlyOne) {
  const base::CommandLine command_line =
      base::CommandLine::FromString(L"updater.exe");
  struct {
    const wchar_t* value;
    UpdaterScope scope;
  } cases[] = {
      {L"1", UpdaterScope::kSystem}, {L"11", UpdaterScope::kUser},
      {L"0", UpdaterScope::kUser},   {L" 1", UpdaterScope::kUser},
      {L"", UpdaterScope::kUser},    {nullptr, UpdaterScope::kUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : L"(unset)");
    ScopedMachineVariable variable(c.value);
    EXPECT_EQ(GetUpdaterScopeForCommandLine(command_line), c.scope);
  }
}

}  // namespace
}  // namespace updater
