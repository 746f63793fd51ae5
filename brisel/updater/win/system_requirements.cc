/*
 * Decides whether this machine can take an application, from a platform name, an architecture list
 * and a least Windows version. MeetsSystemRequirements joins the three checks and stops at the
 * first that fails. An architecture is matched by name first and then, through its PE machine
 * type, by asking kernel32 whether it runs as a guest. No state is kept between calls.
 */
#include "brisel/updater/win/system_requirements.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/version.h"
#include "base/win/windows_version.h"
#include "components/update_client/utils.h"

namespace updater {
namespace {

constexpr char kX64[] = "x64";
constexpr char kX86_64[] = "x86_64";
constexpr char kX86[] = "x86";

// The synonym goes one way: the name x64 matches a machine called x86_64, but x86_64 does not
// match one called x64. Case matters, so X64 matches neither.
bool IsCurrentArchitecture(std::string_view name,
                           const std::string& current_architecture) {
  return name == current_architecture ||
         (name == kX64 && current_architecture == kX86_64);
}

std::optional<USHORT> ImageMachine(const std::string& architecture) {
  if (architecture == kX86)
    return IMAGE_FILE_MACHINE_I386;
  if (architecture == kX64 || architecture == kX86_64)
    return IMAGE_FILE_MACHINE_AMD64;
  if (architecture == "arm64")
    return IMAGE_FILE_MACHINE_ARM64;
  return std::nullopt;
}

// Looked up at each call: older systems lack it.
std::optional<bool> IsGuestMachineSupported(USHORT machine) {
  using IsWow64GuestMachineSupportedFunction =
      HRESULT(WINAPI*)(USHORT machine, BOOL * supported);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel32)
    return std::nullopt;
  const auto function = reinterpret_cast<IsWow64GuestMachineSupportedFunction>(
      ::GetProcAddress(kernel32, "IsWow64GuestMachineSupported"));
  // No answer is kept apart from a plain no, because the caller uses its x86 fallback only when
  // nothing is returned.
  if (!function)
    return std::nullopt;
  BOOL supported = FALSE;
  if (FAILED(function(machine, &supported)))
    return std::nullopt;
  return supported != FALSE;
}

}  // namespace

bool IsArchitectureSupported(const std::string& architecture,
                             const std::string& current_architecture) {
  if (architecture.empty() ||
      IsCurrentArchitecture(architecture, current_architecture)) {
    return true;
  }
  // The guest query asks the real machine, whatever current_architecture says. A name without a
  // machine type, such as mips, skips it and is refused by the last line.
  if (const std::optional<USHORT> machine = ImageMachine(architecture)) {
    if (const std::optional<bool> supported =
            IsGuestMachineSupported(*machine)) {
      return *supported;
    }
  }
  return architecture == kX86;
}

bool IsArchitectureCompatible(std::string_view arch_list,
                              const std::string& current_architecture) {
  const std::vector<std::string> parts = base::SplitString(
      arch_list, ",", base::WhitespaceHandling::kTrimWhitespace,
      base::SplitResult::kWantNonEmpty);
  if (parts.empty())
    return true;
  std::vector<std::string> included;
  // Exclusions are checked over the whole list before an inclusion can admit the machine, so
  // x86_64,-x64 fails on x86_64. Calling front() relies on the split having dropped empty parts.
  for (const std::string& part : parts) {
    if (part.front() != '-') {
      included.push_back(part);
      continue;
    }
    if (IsCurrentArchitecture(std::string_view(part).substr(1),
                              current_architecture)) {
      return false;
    }
  }
  // A list of exclusions alone admits a machine it does not name: -arm64,-x86 passes on x86_64.
  if (included.empty())
    return true;
  for (const std::string& architecture : included) {
    if (IsArchitectureSupported(architecture, current_architecture))
      return true;
  }
  return false;
}

bool IsOSVersionCompatible(const std::string& min_os_version) {
  if (min_os_version.empty())
    return true;
  const base::Version minimum(min_os_version);
  const base::win::WindowsVersionInfo& os =
      base::win::WindowsVersionInfo::Get();
  const base::Version running(
      std::to_string(os.major()) + "." + std::to_string(os.minor()) + "." +
      std::to_string(os.build()) + "." + std::to_string(os.patch()));
  // Missing trailing components count as zero, so 10.0 is met by 10.0.19045.1. Text that does not
  // parse makes the minimum invalid and the answer false.
  return minimum.IsValid() && running.IsValid() && running >= minimum;
}

bool MeetsSystemRequirements(const SystemRequirements& requirements) {
  if (!requirements.platform.empty() &&
      base::ToLowerAscii(requirements.platform) != "win") {
    return false;
  }
  return IsArchitectureCompatible(requirements.arch,
                                  update_client::GetArchitecture()) &&
         IsOSVersionCompatible(requirements.min_os_version);
}

}  // namespace updater
