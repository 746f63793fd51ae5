/*
 * Checks the requirement functions with expectations meant to hold on whatever Windows machine
 * runs them. Architecture names are passed in as text, but guest support and the Windows version
 * come from the real system, so the expected values that depend on them are computed at run time.
 * GuestSupported and RunningVersion supply those values to the case tables.
 */
#include "brisel/updater/win/system_requirements.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/win/windows_version.h"
#include "components/update_client/utils.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// What this machine's guest query says of a machine type, asked the way
// the code under test does not: none when the export is missing or fails.
std::optional<bool> GuestSupported(USHORT machine) {
  using Function = HRESULT(WINAPI*)(USHORT, BOOL*);
  const auto function = reinterpret_cast<Function>(::GetProcAddress(
      ::GetModuleHandleW(L"kernel32.dll"), "IsWow64GuestMachineSupported"));
  BOOL supported = FALSE;
  // The export is tested first, and the short-circuit keeps a null pointer from being called.
  if (!function || FAILED(function(machine, &supported)))
    return std::nullopt;
  return supported != FALSE;
}

TEST(SystemRequirementsTest, ArchitectureListsAgainstAGivenMachine) {
  // The guest query decides x86 on an x86_64 machine; without it x86 runs.
  const bool x86_guest = GuestSupported(IMAGE_FILE_MACHINE_I386).value_or(true);
  // Without an answer, arm64 and x64 count as unsupported guests while x86 counts as supported,
  // which mirrors the fallback in IsArchitectureSupported.
  const std::optional<bool> arm64_guest =
      GuestSupported(IMAGE_FILE_MACHINE_ARM64);
  // Blank entries are dropped, so a list of commas and spaces asks for nothing. A lone - excludes
  // an empty name, which matches no machine here, and leaves no inclusion to satisfy.
  const struct {
    const char* list;
    const char* machine;
    bool compatible;
  } cases[] = {
      {"", "x86_64", true},
      {" , ,", "x86_64", true},
      {"x86_64", "x86_64", true},
      {"x64", "x86_64", true},
      {" x64 ,arm64", "x86_64", true},
      {"X64", "x86_64", false},
      {"x86_64", "arm64", false},
      {"-x64", "x86_64", false},
      {"-x86_64", "x86_64", false},
      {"x86_64,-x64", "x86_64", false},
      {"-x86", "x86_64", true},
      {"-arm64,-x86", "x86_64", true},
      {"-", "x86_64", true},
      {"x86,-arm64", "arm64", false},
      {"x86,-arm64", "x86_64", x86_guest},
      {"x86", "x86_64", x86_guest},
      {"ia64", "x86_64", false},
      {"arm64", "x86_64", arm64_guest.value_or(false)},
      {"arm64", "arm64", true},
      {"x64", "arm64",
       GuestSupported(IMAGE_FILE_MACHINE_AMD64).value_or(false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsArchitectureCompatible(c.list, c.machine), c.compatible)
        << "\"" << c.list << "\" on " << c.machine;
  }
}

TEST(SystemRequirementsTest, SingleArchitectures) {
  EXPECT_TRUE(IsArchitectureSupported("", "x86_64"));
  EXPECT_TRUE(IsArchitectureSupported("x86", "x86"));
  EXPECT_FALSE(IsArchitectureSupported("x86_64", "x86"));
  // Not in the guest table: only "x86" passes without an answer.
  EXPECT_FALSE(IsArchitectureSupported("mips", "x86_64"));
  // Matching is case-sensitive, so X86 has no machine type and also misses the x86 fallback.
  EXPECT_FALSE(IsArchitectureSupported("X86", "x86_64"));
}

// Builds the running version with components cut from the end: for 10.0.19045.1, dropping 1 gives
// 10.0.19045 and dropping 2 gives 10.0. The argument must not be negative, or the loop would read
// past the four parts.
std::string RunningVersion(int drop_last_components = 0) {
  const base::win::WindowsVersionInfo& os =
      base::win::WindowsVersionInfo::Get();
  const uint32_t parts[] = {os.major(), os.minor(), os.build(), os.patch()};
  std::string text;
  for (int i = 0; i < 4 - drop_last_components; ++i)
    text += (i ? "." : "") + std::to_string(parts[i]);
  return text;
}

TEST(SystemRequirementsTest, MinimumOsVersionAgainstTheRunningOne) {
  const base::win::WindowsVersionInfo& os =
      base::win::WindowsVersionInfo::Get();
  // One build above the running one, so it is refused whatever the running revision is.
  const std::string next_build = std::to_string(os.major()) + "." +
                                 std::to_string(os.minor()) + "." +
                                 std::to_string(os.build() + 1);
  // Differs from the running version in the last component alone, which shows that the revision
  // takes part in the comparison.
  const std::string next_revision =
      std::to_string(os.major()) + "." + std::to_string(os.minor()) + "." +
      std::to_string(os.build()) + "." + std::to_string(os.patch() + 1);
  const struct {
    std::string minimum;
    bool compatible;
  } cases[] = {
      {"", true},
      {"6.1", true},
      {"10.0.19041", os.major() > 10 || os.build() >= 19041},
      {RunningVersion(), true},
      {RunningVersion(1), true},
      {RunningVersion(2), true},
      {next_revision, false},
      {next_build, false},
      {"99", false},
      {"ten", false},
      {"10.0.x", false},
      {"10..0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsOSVersionCompatible(c.minimum), c.compatible) << c.minimum;
}

TEST(SystemRequirementsTest, AllThreeMustBeMet) {
  const std::string machine = update_client::GetArchitecture();
  // Each refused row fails one field and leaves the others empty or met, so each check is seen to
  // refuse by itself.
  const struct {
    SystemRequirements requirements;
    bool met;
  } cases[] = {
      {{}, true},
      {{"win", "", ""}, true},
      {{"WIN", "", ""}, true},
      {{"windows", "", ""}, false},
      {{"mac", "", ""}, false},
      {{"", machine, ""}, true},
      {{"win", "-" + machine, ""}, false},
      {{"win", machine, RunningVersion()}, true},
      {{"win", machine, "1000.0"}, false},
      {{"win", machine, "not a version"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetsSystemRequirements(c.requirements), c.met)
        << c.requirements.platform << "/" << c.requirements.arch << "/"
        << c.requirements.min_os_version;
  }
}

}  // namespace
}  // namespace updater
