/*
 * Checks the system queries against values read directly from Windows or from sibling queries, so
 * the expectations follow the machine the test runs on; fixed values stand where the build or the
 * platform settles the answer. The one state the tests change is the process-wide command line,
 * which the memory test restores at its end.
 */
#include "base/system/sys_info.h"

#include <windows.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The 64-bit type keeps products from overflowing: 16 * 1024 * kMiB is 2^34, too large for 32
// bits.
constexpr uint64_t kMiB = 1024 * 1024;

TEST(SysInfoTest, LowEndModeCapsMemoryAt512MiB) {
  // The limit is a cap, not a fixed size: 16 GiB comes down to 512 MiB, 256 MiB stays as it is,
  // and the boundary value maps to itself.
  EXPECT_EQ(internal::LimitForLowEndDevice(16 * 1024 * kMiB), 512 * kMiB);
  EXPECT_EQ(internal::LimitForLowEndDevice(256 * kMiB), 256 * kMiB);
  EXPECT_EQ(internal::LimitForLowEndDevice(512 * kMiB), 512 * kMiB);
}

TEST(SysInfoTest, PhysicalMemoryFollowsTheLowEndSwitch) {
  MEMORYSTATUSEX status = {};
  // GlobalMemoryStatusEx fails unless the caller has set dwLength first.
  status.dwLength = sizeof(status);
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  EXPECT_EQ(AmountOfTotalPhysicalMemory(), status.ullTotalPhys);

  CommandLine::Init(0, nullptr);
  CommandLine* command_line = CommandLine::Current();
  // A switch already present would void the uncapped expectation that follows, so the test stops
  // here in that case.
  ASSERT_FALSE(command_line->HasSwitch("enable-low-end-device-mode"));
  EXPECT_EQ(AmountOfPhysicalMemory(), status.ullTotalPhys);
  command_line->AppendSwitch("enable-low-end-device-mode");
  // The minimum covers machines with less than 512 MiB, which report their real size even in
  // low-end mode.
  EXPECT_EQ(AmountOfPhysicalMemory(),
            std::min<uint64_t>(status.ullTotalPhys, 512 * kMiB));
  // The checks since the switch was added are EXPECTs, which do not return on failure, so this
  // clean-up is reached and later tests see no switch.
  command_line->RemoveSwitch("enable-low-end-device-mode");
}

TEST(SysInfoTest, EfficientProcessorsAreFewerThanAllProcessors) {
  const int count = NumberOfEfficientProcessors();
  EXPECT_EQ(count, EfficientProcessorCount());
  EXPECT_GE(count, 0);
  // Never every processor: with one class there are none.
  EXPECT_LT(count, win::WindowsVersionInfo::Get().processors());
}

TEST(SysInfoTest, AllocationGranularityIs64KiB) {
  EXPECT_EQ(AllocationGranularity(), 65536u);
}

TEST(SysInfoTest, UptimeIsTheTickCount) {
  // The uptime is sampled between two tick readings, so it must fall between them, give or take
  // 100 ms.
  const TimeDelta before = Milliseconds(::GetTickCount64());
  const TimeDelta uptime = GetSystemUptime();
  const TimeDelta after = Milliseconds(::GetTickCount64());
  EXPECT_GT(uptime, TimeDelta());
  // The tick sources differ in resolution, not in origin.
  EXPECT_GE(uptime, before - Milliseconds(100));
  EXPECT_LE(uptime, after + Milliseconds(100));
}

TEST(SysInfoTest, NamesTheSystemAndTheBuild) {
  EXPECT_EQ(CurrentArchitectureName(), "x86_64");
  EXPECT_EQ(OperatingSystemName(), "Windows NT");
  // The parts are joined with dots: major 10, minor 0 and build 19045 would give "10.0.19045".
  const win::WindowsVersionInfo& info = win::WindowsVersionInfo::Get();
  EXPECT_EQ(OperatingSystemVersionString(),
            std::to_string(info.major()) + "." + std::to_string(info.minor()) +
                "." + std::to_string(info.build()));
  SYSTEM_INFO system_info = {};
  ::GetNativeSystemInfo(&system_info);
  const std::string expected =
      system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64
          ? "x86_64"
      : system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64
          ? "arm64"
          : "x86";
  EXPECT_EQ(OperatingSystemArchitecture(), expected);
}

TEST(SysInfoTest, DiskSpaceOfTheSystemDriveAndOfAMissingPath) {
  std::optional<DiskSpace> space = AmountOfDiskSpace(FilePath(L"C:\\"));
  // An empty optional must end the test here, because the lines below dereference it.
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0);
  EXPECT_GE(space->available_bytes, 0);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  EXPECT_FALSE(AmountOfDiskSpace(FilePath(L"Q:\\brackenfold\\missing")));
}

TEST(SysInfoTest, ManagedDeviceCombinesTheMembershipQueries) {
  EXPECT_EQ(IsManagedDevice(),
            IsDomainOrMdmEnrolled() || IsDomainOrAzureAdJoined());
}

TEST(SysInfoTest, GrantedAccessOfAHandleIsItsOpenRights) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE limited = nullptr;
  // With options of 0 the duplicate gets just the requested SYNCHRONIZE right. Both handles name
  // the same event, so the differing results below show that rights belong to the handle and not
  // to the object.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event,
                                ::GetCurrentProcess(), &limited, SYNCHRONIZE,
                                FALSE, 0));
  EXPECT_EQ(GetHandleGrantedAccess(event), EVENT_ALL_ACCESS);
  EXPECT_EQ(GetHandleGrantedAccess(limited), SYNCHRONIZE);
  ::CloseHandle(limited);
  // A closed handle and a null one both yield an empty result instead of an access mask of zero.
  EXPECT_FALSE(GetHandleGrantedAccess(limited));
  EXPECT_FALSE(GetHandleGrantedAccess(nullptr));
  ::CloseHandle(event);
}

}  // namespace
}  // namespace base
