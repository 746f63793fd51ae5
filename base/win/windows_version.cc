/*
 * Collects facts about the running Windows once and turns raw numbers from the system and the
 * registry into enumerations. The constructor of WindowsVersionInfo drives it: it queries the
 * version, product type, processor and WOW64 machines, reads the registry, and passes the raw
 * values to mapping functions in `internal`. Get() runs that constructor on first use and hands
 * out the same instance from then on. MajorMinorBuildToVersion() can also be called directly; a
 * major it cannot place leads to a log line, crash keys and a throttled dump.
 */
#include "base/win/windows_version.h"

#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"

namespace base::win {

namespace {

// Asks the system once and keeps the answer for later calls. The native variant of the call
// matters for an x86 process under WOW64, where GetSystemInfo would describe the emulated x86
// machine instead of the real one.
const SYSTEM_INFO& NativeSystemInfo() {
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO system_info = {};
    ::GetNativeSystemInfo(&system_info);
    return system_info;
  }();
  return info;
}

using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

// Looked up at run time because older Windows releases do not export the function, and an import
// of it would stop the binary from loading there. The result, null included, is kept, and the
// constructor falls back to IsWow64Process when it is null.
IsWow64Process2Function GetIsWow64Process2() {
  static const auto function = reinterpret_cast<IsWow64Process2Function>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2"));
  return function;
}

bool IsOneOf(DWORD value, std::initializer_list<DWORD> values) {
  for (DWORD candidate : values) {
    if (value == candidate)
      return true;
  }
  return false;
}

// Logs an unknown major version and writes at most one dump a day with the
// version in its crash keys.
void ReportUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  // Written without a stream: libraries that only map files reach it.
  LOG_TEXT(ERROR, "Unsupported version: ", NumberToString(major), ".",
           NumberToString(minor), ".", NumberToString(build));
  static debug::CrashKeyString* const major_key =
      debug::AllocateCrashKey("WindowsVersion-major", debug::Size32);
  static debug::CrashKeyString* const minor_key =
      debug::AllocateCrashKey("WindowsVersion-minor", debug::Size32);
  static debug::CrashKeyString* const build_key =
      debug::AllocateCrashKey("WindowsVersion-build", debug::Size32);
  // Set before the dump, which is to carry them: version 12.0.345 gives the keys "12", "0" and
  // "345".
  debug::SetCrashKey(major_key, std::to_string(major));
  debug::SetCrashKey(minor_key, std::to_string(minor));
  debug::SetCrashKey(build_key, std::to_string(build));
  debug::DumpWithoutCrashing(
      Location("MajorMinorBuildToVersion", __FILE__, __LINE__), Days(1));
  // Cleared so that a later dump with another cause does not carry this version.
  debug::ClearCrashKey(major_key);
  debug::ClearCrashKey(minor_key);
  debug::ClearCrashKey(build_key);
}

}  // namespace

WindowsVersionInfo::WindowsVersionInfo() {
  OSVERSIONINFOEXW version_info = {};
  // GetVersionExW reads this size to tell which structure it was given; with the extended size it
  // also fills wSuiteMask and wProductType, which the edition needs below.
  version_info.dwOSVersionInfoSize = sizeof(version_info);
  ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version_info));
  major_ = version_info.dwMajorVersion;
  minor_ = version_info.dwMinorVersion;
  build_ = version_info.dwBuildNumber;
  ::GetProductInfo(major_, minor_, 0, 0, &product_type_);

  const SYSTEM_INFO& system_info = NativeSystemInfo();

  internal::VersionDetails details = internal::ReadVersionDetails(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  patch_ = details.patch;
  release_id_ = std::move(details.release_id);

  version_ = MajorMinorBuildToVersion(major_, minor_, build_);

  // IsWow64Process2 names both machines. If the call itself fails, both members keep kUnknown, so
  // the three WowStatus predicates are false.
  if (IsWow64Process2Function is_wow64_process2 = GetIsWow64Process2()) {
    USHORT process_machine = 0;
    USHORT native_machine = 0;
    if (is_wow64_process2(::GetCurrentProcess(), &process_machine,
                          &native_machine)) {
      wow_process_machine_ =
          internal::WowProcessMachineFromImageMachine(process_machine);
      wow_native_machine_ =
          internal::WowNativeMachineFromImageMachine(native_machine);
    }
  } else {
    // The older call only says yes or no. Yes is taken as x86 on x64; on no, the native machine
    // stays kUnknown, so WowStatusNeither() is false on this path.
    BOOL is_wow64 = FALSE;
    if (::IsWow64Process(::GetCurrentProcess(), &is_wow64)) {
      if (is_wow64) {
        wow_process_machine_ = WowProcessMachine::kX86;
        wow_native_machine_ = WowNativeMachine::kX64;
      } else {
        wow_process_machine_ = WowProcessMachine::kNone;
      }
    }
  }

  processors_ = static_cast<int>(system_info.dwNumberOfProcessors);
  allocation_granularity_ = system_info.dwAllocationGranularity;
  edition_ = internal::EditionFromProductInfo(
      major_, minor_, product_type_, version_info.wSuiteMask,
      version_info.wProductType, NativeArchitecture());
}

const WindowsVersionInfo& WindowsVersionInfo::Get() {
  static const WindowsVersionInfo* const instance = new WindowsVersionInfo();
  return *instance;
}

// Must not go through Get(): the constructor calls this while the static in Get() is still being
// initialised, and re-entering that initialisation is undefined behaviour.
win::NativeArchitecture WindowsVersionInfo::NativeArchitecture() {
  static const win::NativeArchitecture architecture =
      internal::NativeArchitectureFromProcessorArchitecture(
          NativeSystemInfo().wProcessorArchitecture);
  return architecture;
}

bool WindowsVersionInfo::WowStatusBoth() const {
  return wow_process_machine_ == WowProcessMachine::kX86 &&
         wow_native_machine_ == WowNativeMachine::kX64;
}

bool WindowsVersionInfo::WowStatusFirstOnly() const {
  return wow_process_machine_ == WowProcessMachine::kX86 &&
         wow_native_machine_ == WowNativeMachine::kArm64;
}

// Also false for a native process on x64: the native machine has to be kArm64, not just the
// process kNone.
bool WindowsVersionInfo::WowStatusNeither() const {
  return wow_process_machine_ == WowProcessMachine::kNone &&
         wow_native_machine_ == WowNativeMachine::kArm64;
}

// Runs the normal constructor first, so the remaining fields describe the machine the test runs
// on; only the two WOW64 fields are replaced. The return relies on the private move constructor,
// as copying is deleted.
WindowsVersionInfo WindowsVersionInfo::CreateForTesting(
    WowProcessMachine process_machine,
    WowNativeMachine native_machine) {
  WindowsVersionInfo info;
  info.wow_process_machine_ = process_machine;
  info.wow_native_machine_ = native_machine;
  return info;
}

WindowsVersion GetWindowsVersion() {
  return WindowsVersionInfo::Get().version();
}

WindowsVersion MajorMinorBuildToVersion(uint32_t major,
                                        uint32_t minor,
                                        uint32_t build) {
  if (major == 10) {
    struct Threshold {
      uint32_t build;
      WindowsVersion version;
    };
    // Highest first: the first threshold the build reaches wins.
    static constexpr Threshold kThresholds[] = {
        {26100, WindowsVersion::kWin11Build26100},
        {22631, WindowsVersion::kWin11Build22631},
        {22621, WindowsVersion::kWin11Build22621},
        {22000, WindowsVersion::kWin11},
        {20348, WindowsVersion::kServerBuild20348},
        {19045, WindowsVersion::kWin10Build19045},
        {19044, WindowsVersion::kWin10Build19044},
        {19043, WindowsVersion::kWin10Build19043},
        {19042, WindowsVersion::kWin10Build19042},
        {19041, WindowsVersion::kWin10Build19041},
        {18363, WindowsVersion::kWin10Build18363},
        {18362, WindowsVersion::kWin10Build18362},
        {17763, WindowsVersion::kWin10Build17763},
        {17134, WindowsVersion::kWin10Build17134},
        {16299, WindowsVersion::kWin10Build16299},
        {15063, WindowsVersion::kWin10Build15063},
        {14393, WindowsVersion::kWin10Build14393},
        {10586, WindowsVersion::kWin10Build10586},
    };
    // Build 22630 is below 26100 and 22631 but reaches 22621, so it gives kWin11Build22621. An
    // entry out of descending order would hide higher ones after it.
    for (const Threshold& threshold : kThresholds) {
      if (build >= threshold.build)
        return threshold.version;
    }
    return WindowsVersion::kWin10;
  }
  if (major == 11)
    return WindowsVersion::kWin11;
  if (major == 6) {
    switch (minor) {
      case 0:
        return WindowsVersion::kVista;
      case 1:
        return WindowsVersion::kWin7;
      case 2:
        return WindowsVersion::kWin8;
      default:
        return WindowsVersion::kWin8_1;
    }
  }
  if (major == 5) {
    if (minor == 0)
      return WindowsVersion::kPreXp;
    return minor == 1 ? WindowsVersion::kXp : WindowsVersion::kServer2003;
  }
  if (major < 5)
    return WindowsVersion::kPreXp;

  // Reached by majors 7, 8, 9 and those above 11. kLast orders after the named releases, so an "at
  // least" comparison holds for an unknown system.
  ReportUnsupportedVersion(major, minor, build);
  return WindowsVersion::kLast;
}

namespace internal {

WindowsEdition EditionFromProductInfo(uint32_t major,
                                      uint32_t minor,
                                      DWORD product_type,
                                      WORD suite_mask,
                                      BYTE version_product_type,
                                      win::NativeArchitecture architecture) {
  if (major == 6 || major == 10) {
    // The code lists share no number, so their order does not affect the result; a code added to
    // two lists would go to the earlier one.
    if (IsOneOf(product_type, {7, 8, 9, 10, 12, 13, 14, 15, 17, 18, 24, 25})) {
      return WindowsEdition::kServer;
    }
    if (IsOneOf(product_type, {4, 6, 16, 27, 70, 72, 84, 125, 126, 129, 130,
                               140, 141, 171, 172, 175, 188, 191})) {
      return WindowsEdition::kEnterprise;
    }
    if (IsOneOf(product_type,
                {1, 28, 48, 49, 69, 71, 103, 127, 128, 138, 139, 161, 162})) {
      return WindowsEdition::kProfessional;
    }
    if (IsOneOf(product_type, {121, 122}))
      return WindowsEdition::kEducation;
    if (IsOneOf(product_type, {112, 114, 164, 165}))
      return WindowsEdition::kEducationPro;
    // A code in none of the lists, such as 101 or 0xFFFF, counts as kHome.
    return WindowsEdition::kHome;
  }
  if (major == 5 && minor == 1) {
    return (suite_mask & VER_SUITE_PERSONAL) ? WindowsEdition::kHome
                                             : WindowsEdition::kProfessional;
  }
  if (major == 5 && minor == 2) {
    // Both conditions are needed: a workstation on x86 falls through to the suite check and,
    // without the VER_SUITE_WH_SERVER bit, gives kServer.
    if (version_product_type == VER_NT_WORKSTATION &&
        architecture == win::NativeArchitecture::kX64) {
      return WindowsEdition::kProfessional;
    }
    return (suite_mask & VER_SUITE_WH_SERVER) ? WindowsEdition::kHome
                                              : WindowsEdition::kServer;
  }
  return WindowsEdition::kHome;
}

VersionDetails ReadVersionDetails(HKEY root, const wchar_t* subkey) {
  VersionDetails details;
  RegistryKey key;
  if (key.Open(root, subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS)
    return details;
  // A DWORD local, because DWORD is unsigned long and its address does not convert to a uint32_t
  // pointer; a failed read also leaves details.patch at 0.
  DWORD patch = 0;
  if (key.ReadValueDW(L"UBR", &patch) == ERROR_SUCCESS)
    details.patch = patch;
  std::wstring release_id;
  // An empty DisplayVersion counts as missing. The string is cleared before the second read and
  // after a failed one, so no leftover text can become the id.
  if (key.ReadValue(L"DisplayVersion", &release_id) != ERROR_SUCCESS ||
      release_id.empty()) {
    release_id.clear();
    if (key.ReadValue(L"ReleaseId", &release_id) != ERROR_SUCCESS)
      release_id.clear();
  }
  details.release_id = ConvertWideToUTF8(release_id);
  return details;
}

WowProcessMachine WowProcessMachineFromImageMachine(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_UNKNOWN:
      return WowProcessMachine::kNone;
    case IMAGE_FILE_MACHINE_I386:
      return WowProcessMachine::kX86;
    case IMAGE_FILE_MACHINE_ARM:
    case IMAGE_FILE_MACHINE_THUMB:
    case IMAGE_FILE_MACHINE_ARMNT:
      return WowProcessMachine::kArm32;
    // kOther means a machine was reported but has no entry here; kUnknown is left for a query that
    // did not succeed.
    default:
      return WowProcessMachine::kOther;
  }
}

WowNativeMachine WowNativeMachineFromImageMachine(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_ARM64:
      return WowNativeMachine::kArm64;
    case IMAGE_FILE_MACHINE_AMD64:
      return WowNativeMachine::kX64;
    default:
      return WowNativeMachine::kOther;
  }
}

// Takes the PROCESSOR_ARCHITECTURE_ codes of SYSTEM_INFO, which differ from the
// IMAGE_FILE_MACHINE_ codes above: x64 is 9 here and 0x8664 there. Both are 16-bit integers, so
// the compiler does not notice a mix-up.
win::NativeArchitecture NativeArchitectureFromProcessorArchitecture(
    WORD processor_architecture) {
  switch (processor_architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return win::NativeArchitecture::kX86;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return win::NativeArchitecture::kX64;
    case PROCESSOR_ARCHITECTURE_IA64:
      return win::NativeArchitecture::kIa64;
    case PROCESSOR_ARCHITECTURE_ARM64:
      return win::NativeArchitecture::kArm64;
    default:
      return win::NativeArchitecture::kOtherArchitecture;
  }
}

}  // namespace internal

}  // namespace base::win
