// The operating system this process runs on: version numbers, the release
// as an ordered enumeration, the edition, the native processor architecture
// and the WOW64 situation of the process. Built once, on first use.
#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace base::win {

// Releases in order; compare by value ("at least kWin10").
enum class WindowsVersion {
  kPreXp = 0,
  kXp = 1,
  kServer2003 = 2,
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,
  kWin10 = 7,
  kWin10Build10586 = 8,
  kWin10Build14393 = 9,
  kWin10Build15063 = 10,
  kWin10Build16299 = 11,
  kWin10Build17134 = 12,
  kWin10Build17763 = 13,
  kWin10Build18362 = 14,
  kWin10Build18363 = 15,
  kWin10Build19041 = 16,
  kWin10Build19042 = 17,
  kWin10Build19043 = 18,
  kWin10Build19044 = 19,
  kWin10Build19045 = 20,
  kServerBuild20348 = 21,
  kWin11 = 22,
  kWin11Build22621 = 23,
  kWin11Build22631 = 24,
  kWin11Build26100 = 25,
  kLast = 26,
};

enum class WindowsEdition {
  kHome = 0,
  kProfessional = 1,
  kServer = 2,
  kEnterprise = 3,
  kEducation = 4,
  kEducationPro = 5,
};

// The machine the process runs as under WOW64.
enum class WowProcessMachine {
  kNone = 0,  // Not a WOW64 process.
  kX86 = 1,
  kArm32 = 2,
  kOther = 3,
  kUnknown = 4,
};

// The native machine, as WOW64 reports it.
enum class WowNativeMachine {
  kArm64 = 0,
  kX64 = 1,
  kOther = 2,
  kUnknown = 3,
};

enum class NativeArchitecture {
  kX86 = 0,
  kX64 = 1,
  kIa64 = 2,
  kArm64 = 3,
  kOtherArchitecture = 4,
};

class WindowsVersionInfo {
 public:
  WindowsVersionInfo(const WindowsVersionInfo&) = delete;
  WindowsVersionInfo& operator=(const WindowsVersionInfo&) = delete;

  // The process-wide instance; never destroyed.
  static const WindowsVersionInfo& Get();

  // The architecture of the machine, whatever the process's own.
  static win::NativeArchitecture NativeArchitecture();

  WindowsVersion version() const { return version_; }
  uint32_t major() const { return major_; }
  uint32_t minor() const { return minor_; }
  uint32_t build() const { return build_; }
  // The update build revision ("UBR"), 0 when unreadable.
  uint32_t patch() const { return patch_; }
  WindowsEdition edition() const { return edition_; }
  // "DisplayVersion", else "ReleaseId" (for example "22H2" or "2009").
  const std::string& release_id() const { return release_id_; }
  int processors() const { return processors_; }
  size_t allocation_granularity() const { return allocation_granularity_; }
  WowProcessMachine wow_process_machine() const { return wow_process_machine_; }
  WowNativeMachine wow_native_machine() const { return wow_native_machine_; }
  DWORD product_type() const { return product_type_; }

  // An x86 process on x64 Windows.
  bool WowStatusBoth() const;
  // An x86 process on ARM64 Windows.
  bool WowStatusFirstOnly() const;
  // A native process on ARM64 Windows.
  bool WowStatusNeither() const;

  // An instance with the given WOW64 status, for tests of the predicates.
  static WindowsVersionInfo CreateForTesting(WowProcessMachine process_machine,
                                             WowNativeMachine native_machine);

 private:
  WindowsVersionInfo();
  WindowsVersionInfo(WindowsVersionInfo&&) = default;

  WindowsVersion version_ = WindowsVersion::kPreXp;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t build_ = 0;
  uint32_t patch_ = 0;
  WindowsEdition edition_ = WindowsEdition::kHome;
  std::string release_id_;
  int processors_ = 0;
  size_t allocation_granularity_ = 0;
  WowProcessMachine wow_process_machine_ = WowProcessMachine::kUnknown;
  WowNativeMachine wow_native_machine_ = WowNativeMachine::kUnknown;
  DWORD product_type_ = 0;
};

WindowsVersion GetWindowsVersion();

// Reports a major version it does not know (log, crash keys, at most one dump
// a day) and gives kLast for it.
WindowsVersion MajorMinorBuildToVersion(uint32_t major,
                                        uint32_t minor,
                                        uint32_t build);

namespace internal {

// The steps of building the instance, open to tests.

// `version_product_type` and `suite_mask` are those of the extended version
// record; `product_type` is what GetProductInfo returned.
WindowsEdition EditionFromProductInfo(uint32_t major,
                                      uint32_t minor,
                                      DWORD product_type,
                                      WORD suite_mask,
                                      BYTE version_product_type,
                                      win::NativeArchitecture architecture);

// The update build revision and release id under `root`\`subkey`.
struct VersionDetails {
  uint32_t patch = 0;
  std::string release_id;
};
VersionDetails ReadVersionDetails(HKEY root, const wchar_t* subkey);

WowProcessMachine WowProcessMachineFromImageMachine(USHORT machine);
WowNativeMachine WowNativeMachineFromImageMachine(USHORT machine);
win::NativeArchitecture NativeArchitectureFromProcessorArchitecture(
    WORD processor_architecture);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
