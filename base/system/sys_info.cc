/*
 * Answers questions about the machine and the operating system by asking Windows, mostly afresh on
 * each call; the efficient processor count is kept after its first use. Failures are answered in
 * different ways: a failed memory query is fatal, processor counting falls back to 0, and the disk
 * space and handle queries return no value. The management checks combine answers from the
 * enrollment helpers, and the version and native architecture come from the Windows version class.
 */
#include "base/system/sys_info.h"

#include <winternl.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>

#include "base/check.h"
#include "base/command_line.h"
#include "base/strings/string_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/enrollment.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

constexpr uint64_t kLowEndMemoryLimit = 512ull * 1024 * 1024;

// The byte after the flags; these headers predate its name.
BYTE EfficiencyClass(const PROCESSOR_RELATIONSHIP& core) {
  // A higher class means a faster but less power-efficient core, so on a mixed machine the lowest
  // class marks the efficient cores.
  return core.Reserved[0];
}

}  // namespace

uint64_t AmountOfPhysicalMemory() {
  const uint64_t total = AmountOfTotalPhysicalMemory();
  // Before a command line has been set up, the switch counts as absent and the full amount is
  // returned.
  if (CommandLine::HasCurrent() &&
      CommandLine::Current()->HasSwitch("enable-low-end-device-mode")) {
    return internal::LimitForLowEndDevice(total);
  }
  return total;
}

uint64_t AmountOfTotalPhysicalMemory() {
  MEMORYSTATUSEX status = {};
  // The system reads the length to recognise the structure, and the call fails if it is not set.
  status.dwLength = sizeof(status);
  CHECK(::GlobalMemoryStatusEx(&status));
  return status.ullTotalPhys;
}

int NumberOfEfficientProcessors() {
  // Initialised once, even when threads race here. A 0 from a failed query is kept too.
  static const int count = EfficientProcessorCount();
  return count;
}

int EfficientProcessorCount() {
  DWORD size = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
  // The call without a buffer is meant to fail and to report the size needed. Any other outcome
  // leaves nothing to read.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return 0;
  auto buffer = std::make_unique<BYTE[]>(size);
  if (!::GetLogicalProcessorInformationEx(
          RelationProcessorCore,
          reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
              buffer.get()),
          &size)) {
    return 0;
  }
  // Each record is one core with its efficiency class and processor masks.
  BYTE lowest_class = std::numeric_limits<BYTE>::max();
  // Both bounds start at the opposite extreme, so the first record sets them. Classes 1, 0, 1 end
  // as lowest 0 and highest 1.
  BYTE highest_class = 0;
  for (DWORD offset = 0; offset < size;) {
    const auto* record =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
            buffer.get() + offset);
    lowest_class = std::min(lowest_class, EfficiencyClass(record->Processor));
    highest_class = std::max(highest_class, EfficiencyClass(record->Processor));
    // Records vary in length, so each one's own size leads to the next; indexing them as an array
    // would go wrong.
    offset += record->Size;
  }
  // Equal bounds mean a single class. With no records at all the bounds stay at 255 and 0, which
  // also ends here.
  if (lowest_class >= highest_class)
    return 0;
  int count = 0;
  // A second pass is needed because the lowest class is known only once every record has been
  // seen.
  for (DWORD offset = 0; offset < size;) {
    const auto* record =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
            buffer.get() + offset);
    if (EfficiencyClass(record->Processor) == lowest_class) {
      // Each set bit is one logical processor, so a core with mask 0b11 adds 2, not 1.
      for (WORD group = 0; group < record->Processor.GroupCount; ++group)
        count += std::popcount(record->Processor.GroupMask[group].Mask);
    }
    offset += record->Size;
  }
  return count;
}

size_t AllocationGranularity() {
  return win::WindowsVersionInfo::Get().allocation_granularity();
}

TimeDelta GetSystemUptime() {
  // Ticks count from system start.
  return TimeTicks::Now() - TimeTicks();
}

// Fixed when the program is built, so it can differ from `OperatingSystemArchitecture`, for
// instance when this program runs emulated on an Arm64 machine.
std::string CurrentArchitectureName() {
  return "x86_64";
}

std::string OperatingSystemName() {
  return "Windows NT";
}

std::string OperatingSystemVersionString() {
  const win::WindowsVersionInfo& info = win::WindowsVersionInfo::Get();
  // Parts 10, 0 and 19045 give "10.0.19045".
  return std::to_string(static_cast<int>(info.major())) + "." +
         std::to_string(static_cast<int>(info.minor())) + "." +
         std::to_string(static_cast<int>(info.build()));
}

std::string OperatingSystemArchitecture() {
  switch (win::WindowsVersionInfo::NativeArchitecture()) {
    case win::NativeArchitecture::kX86:
      return "x86";
    case win::NativeArchitecture::kX64:
      return "x86_64";
    case win::NativeArchitecture::kIa64:
      return "ia64";
    case win::NativeArchitecture::kArm64:
      return "arm64";
    default:
      return std::string();
  }
}

std::optional<DiskSpace> AmountOfDiskSpace(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  ULARGE_INTEGER available = {};
  ULARGE_INTEGER total = {};
  // The system fills in the caller's available bytes before the total, while DiskSpace below lists
  // the total first. Under a disk quota the available figure can be less than the volume's free
  // space.
  if (!::GetDiskFreeSpaceExW(path.value().c_str(), &available, &total,
                             nullptr)) {
    return std::nullopt;
  }
  constexpr uint64_t kMaxBytes = std::numeric_limits<int64_t>::max();
  // The results are signed, and a larger value would turn negative in the casts below, so it is
  // fatal here.
  CHECK(total.QuadPart <= kMaxBytes);
  CHECK(available.QuadPart <= kMaxBytes);
  return DiskSpace{static_cast<int64_t>(total.QuadPart),
                   static_cast<int64_t>(available.QuadPart)};
}

bool IsDomainOrMdmEnrolled() {
  // The management registration is looked up only when the machine is not in a domain.
  return win::IsDomainJoined() || win::IsDeviceRegisteredWithManagement();
}

bool IsDomainOrAzureAdJoined() {
  return win::IsDomainJoined() || win::IsAzureAdJoined();
}

bool IsManagedDevice() {
  return IsDomainOrMdmEnrolled() || IsDomainOrAzureAdJoined();
}

std::optional<ACCESS_MASK> GetHandleGrantedAccess(HANDLE handle) {
  using NtQueryObjectFunction =
      NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  // Looked up by name once, on first use; ntdll.dll is loaded in every Windows process, so no
  // library needs loading here.
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject"));
  PUBLIC_OBJECT_BASIC_INFORMATION information = {};
  // This size is passed to the system as the buffer length, so a changed structure layout stops
  // the build.
  static_assert(sizeof(information) == 56);
  // Negative NTSTATUS values are warnings and errors; success and informational codes are zero or
  // above.
  if (nt_query_object(handle, ObjectBasicInformation, &information,
                      sizeof(information), nullptr) < 0) {
    return std::nullopt;
  }
  return information.GrantedAccess;
}

namespace internal {

uint64_t LimitForLowEndDevice(uint64_t physical_memory) {
  // 8 GiB becomes 512 MiB, while a machine with 256 MiB keeps its own figure.
  return std::min(physical_memory, kLowEndMemoryLimit);
}

}  // namespace internal

}  // namespace base
