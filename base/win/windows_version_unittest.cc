/*
 * Checks the version mapping, the edition rules, the registry reading and the machine mappings
 * with literal inputs, so most results do not depend on the machine the tests run on. The
 * unknown-major test goes further: it sets up crash keys and a dump capture, and a callback run at
 * dump time copies the keys into a global string. The VersionDetailsTest cases read a registry key
 * of their own through ReadVersionDetails(). The last test alone looks at the process-wide
 * instance.
 */
#include "base/win/windows_version.h"

#include <windows.h>

#include <string>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/test/scoped_dump_capture.h"
#include "base/win/registry.h"
#include "base/win/test/test_registry_key.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

struct VersionCase {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  WindowsVersion expected;
};

TEST(WindowsVersionTest, MapsVersionNumbersToReleases) {
  const VersionCase kCases[] = {
      {4, 0, 1381, WindowsVersion::kPreXp},
      {5, 0, 2195, WindowsVersion::kPreXp},
      {5, 1, 2600, WindowsVersion::kXp},
      {5, 2, 3790, WindowsVersion::kServer2003},
      {5, 3, 0, WindowsVersion::kServer2003},
      {6, 0, 6002, WindowsVersion::kVista},
      {6, 1, 7601, WindowsVersion::kWin7},
      {6, 2, 9200, WindowsVersion::kWin8},
      {6, 3, 9600, WindowsVersion::kWin8_1},
      {6, 4, 0, WindowsVersion::kWin8_1},
      {10, 0, 10240, WindowsVersion::kWin10},
      {10, 0, 10585, WindowsVersion::kWin10},
      {10, 0, 10586, WindowsVersion::kWin10Build10586},
      {10, 0, 14392, WindowsVersion::kWin10Build10586},
      {10, 0, 14393, WindowsVersion::kWin10Build14393},
      {10, 0, 15063, WindowsVersion::kWin10Build15063},
      {10, 0, 16299, WindowsVersion::kWin10Build16299},
      {10, 0, 17134, WindowsVersion::kWin10Build17134},
      {10, 0, 17763, WindowsVersion::kWin10Build17763},
      {10, 0, 18361, WindowsVersion::kWin10Build17763},
      {10, 0, 18362, WindowsVersion::kWin10Build18362},
      {10, 0, 18363, WindowsVersion::kWin10Build18363},
      {10, 0, 19040, WindowsVersion::kWin10Build18363},
      {10, 0, 19041, WindowsVersion::kWin10Build19041},
      {10, 0, 19042, WindowsVersion::kWin10Build19042},
      {10, 0, 19043, WindowsVersion::kWin10Build19043},
      {10, 0, 19044, WindowsVersion::kWin10Build19044},
      {10, 0, 19045, WindowsVersion::kWin10Build19045},
      {10, 0, 20347, WindowsVersion::kWin10Build19045},
      {10, 0, 20348, WindowsVersion::kServerBuild20348},
      {10, 0, 21999, WindowsVersion::kServerBuild20348},
      {10, 0, 22000, WindowsVersion::kWin11},
      {10, 0, 22620, WindowsVersion::kWin11},
      {10, 0, 22621, WindowsVersion::kWin11Build22621},
      {10, 0, 22630, WindowsVersion::kWin11Build22621},
      {10, 0, 22631, WindowsVersion::kWin11Build22631},
      {10, 0, 26099, WindowsVersion::kWin11Build22631},
      {10, 0, 26100, WindowsVersion::kWin11Build26100},
      {10, 0, 99999, WindowsVersion::kWin11Build26100},
      {11, 0, 1, WindowsVersion::kWin11},
  };
  // The numbers go into the failure message, since the loop hides which row failed.
  for (const VersionCase& test_case : kCases) {
    EXPECT_EQ(MajorMinorBuildToVersion(test_case.major, test_case.minor,
                                       test_case.build),
              test_case.expected)
        << test_case.major << "." << test_case.minor << "." << test_case.build;
  }
}

// The value of the set crash key `name`, as the crash reporter would read it;
// empty when it is not set.
std::string CrashKeyValue(const char* name) {
  const debug::CrashAnnotationList* list = debug::CrashAnnotationList::Get();
  for (const debug::CrashAnnotation* annotation = list ? list->head() : nullptr;
       annotation; annotation = annotation->link_node()) {
    // The name alone is not enough: an annotation that is not set must count as absent, which the
    // check after the dump relies on.
    if (std::string(annotation->name()) == name && annotation->is_set()) {
      // The value is not taken to be null-terminated; its size bounds the copy.
      return std::string(static_cast<const char*>(annotation->value()),
                         annotation->size());
    }
  }
  return {};
}

// Global because the callback takes no arguments and returns nothing. The test clears it first, so
// a repeated run cannot pass on an old value.
std::string g_keys_at_dump;

// Joins the keys with dots, so "12.0.345" proves that the three were set at the moment of the
// dump, before the reporting code clears them. With no key set the result would be "..".
void RecordKeysAtDump() {
  g_keys_at_dump = CrashKeyValue("WindowsVersion-major") + "." +
                   CrashKeyValue("WindowsVersion-minor") + "." +
                   CrashKeyValue("WindowsVersion-build");
}

// The only test that meets unknown majors; the dump capture starts the
// daily throttle afresh, also when the test repeats.
TEST(WindowsVersionTest, UnknownMajorIsLastWithAtMostOneDumpADay) {
  // Comes before the first unknown major, so that the keys the reporting code allocates have an
  // implementation behind them.
  debug::InitCrashKeyImplementation();
  g_keys_at_dump.clear();
  {
    // The inner scope ends the capture before the crash key implementation is reset below.
    base::test::ScopedDumpCapture dumps(&RecordKeysAtDump);

    EXPECT_EQ(MajorMinorBuildToVersion(12, 0, 345), WindowsVersion::kLast);
    EXPECT_EQ(dumps.dump_count(), 1);
    EXPECT_EQ(g_keys_at_dump, "12.0.345");
    // The keys are cleared once the dump is written.
    EXPECT_EQ(CrashKeyValue("WindowsVersion-build"), "");

    // The first call has already used the day's dump, so these must still return kLast but write
    // none: the count stays at 1 after five more calls.
    for (uint32_t major : {7u, 8u, 9u, 12u, 100u})
      EXPECT_EQ(MajorMinorBuildToVersion(major, 1, 2), WindowsVersion::kLast);
    EXPECT_EQ(dumps.dump_count(), 1);
  }
  debug::ResetCrashKeyImplementationForTesting();
}

struct EditionCase {
  uint32_t major;
  uint32_t minor;
  DWORD product_type;
  WORD suite_mask;
  BYTE version_product_type;
  NativeArchitecture architecture;
  WindowsEdition expected;
};

TEST(WindowsVersionTest, EditionFollowsProductInfo) {
  constexpr auto kX64 = NativeArchitecture::kX64;
  constexpr auto kX86 = NativeArchitecture::kX86;
  const EditionCase kCases[] = {
      {10, 0, 0x79, 0, 1, kX64, WindowsEdition::kEducation},
      {10, 0, 122, 0, 1, kX64, WindowsEdition::kEducation},
      {10, 0, 164, 0, 1, kX64, WindowsEdition::kEducationPro},
      {10, 0, 4, 0, 1, kX64, WindowsEdition::kEnterprise},
      {10, 0, 191, 0, 1, kX64, WindowsEdition::kEnterprise},
      {10, 0, 48, 0, 1, kX64, WindowsEdition::kProfessional},
      {10, 0, 162, 0, 1, kX64, WindowsEdition::kProfessional},
      {10, 0, 7, 0, 3, kX64, WindowsEdition::kServer},
      {10, 0, 25, 0, 3, kX64, WindowsEdition::kServer},
      {10, 0, 0x65, 0, 1, kX64, WindowsEdition::kHome},
      {10, 0, 0xFFFF, 0, 1, kX64, WindowsEdition::kHome},
      {6, 1, 1, 0, 1, kX64, WindowsEdition::kProfessional},
      {5, 1, 0, VER_SUITE_PERSONAL, 1, kX86, WindowsEdition::kHome},
      {5, 1, 0, 0, 1, kX86, WindowsEdition::kProfessional},
      {5, 2, 0, 0, VER_NT_WORKSTATION, kX64, WindowsEdition::kProfessional},
      {5, 2, 0, 0, VER_NT_WORKSTATION, kX86, WindowsEdition::kServer},
      {5, 2, 0, 0, VER_NT_SERVER, kX64, WindowsEdition::kServer},
      {5, 2, 0, VER_SUITE_WH_SERVER, VER_NT_SERVER, kX64,
       WindowsEdition::kHome},
      {11, 0, 48, 0, 1, kX64, WindowsEdition::kHome},
      {4, 0, 48, 0, 1, kX86, WindowsEdition::kHome},
  };
  for (const EditionCase& c : kCases) {
    EXPECT_EQ(internal::EditionFromProductInfo(
                  c.major, c.minor, c.product_type, c.suite_mask,
                  c.version_product_type, c.architecture),
              c.expected)
        << c.major << "." << c.minor << " product " << c.product_type;
  }
}

// Adds no members; it gives the registry tests a suite name of their own. The base fixture
// supplies key_, which the tests write to, and path(), its location under HKEY_CURRENT_USER.
class VersionDetailsTest : public test::OwnRegistryKeyTest {};

// The value exists and can be read, so this covers the emptiness check and not the error path.
TEST_F(VersionDetailsTest, EmptyDisplayVersionFallsBackToReleaseId) {
  ASSERT_EQ(key_.WriteValueString(L"DisplayVersion", L""), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueString(L"ReleaseId", L"2009"), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueDW(L"UBR", 3803), ERROR_SUCCESS);
  internal::VersionDetails details =
      internal::ReadVersionDetails(HKEY_CURRENT_USER, path().c_str());
  EXPECT_EQ(details.release_id, "2009");
  EXPECT_EQ(details.patch, 3803u);
}

TEST_F(VersionDetailsTest, DisplayVersionWins) {
  ASSERT_EQ(key_.WriteValueString(L"DisplayVersion", L"22H2"), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueString(L"ReleaseId", L"2009"), ERROR_SUCCESS);
  EXPECT_EQ(internal::ReadVersionDetails(HKEY_CURRENT_USER, path().c_str())
                .release_id,
            "22H2");
}

// Two ways to have nothing: a key with none of the values, then a subkey that does not exist. Both
// must give the defaults, with no error for the caller.
TEST_F(VersionDetailsTest, MissingValuesOrKeyGiveZeroAndEmpty) {
  internal::VersionDetails details =
      internal::ReadVersionDetails(HKEY_CURRENT_USER, path().c_str());
  EXPECT_EQ(details.patch, 0u);
  EXPECT_EQ(details.release_id, "");
  details = internal::ReadVersionDetails(HKEY_CURRENT_USER,
                                         (path() + L"\\missing").c_str());
  EXPECT_EQ(details.patch, 0u);
  EXPECT_EQ(details.release_id, "");
}

// Literal codes instead of the SDK names, so that a wrong name in a switch would be noticed. 0x14C
// is x86 and appears twice: it gives kX86 as the process machine, but kOther as the native one.
TEST(WindowsVersionTest, MapsImageMachinesToWowStatus) {
  EXPECT_EQ(internal::WowProcessMachineFromImageMachine(0),
            WowProcessMachine::kNone);
  EXPECT_EQ(internal::WowProcessMachineFromImageMachine(0x14C),
            WowProcessMachine::kX86);
  for (USHORT arm : {0x1C0, 0x1C2, 0x1C4}) {
    EXPECT_EQ(internal::WowProcessMachineFromImageMachine(arm),
              WowProcessMachine::kArm32);
  }
  EXPECT_EQ(internal::WowProcessMachineFromImageMachine(0x8664),
            WowProcessMachine::kOther);
  EXPECT_EQ(internal::WowNativeMachineFromImageMachine(0xAA64),
            WowNativeMachine::kArm64);
  EXPECT_EQ(internal::WowNativeMachineFromImageMachine(0x8664),
            WowNativeMachine::kX64);
  EXPECT_EQ(internal::WowNativeMachineFromImageMachine(0x14C),
            WowNativeMachine::kOther);
}

// These codes number the architectures differently from the image machines: 9 is x64 and 12 is
// ARM64, while 5 has no case and takes the default.
TEST(WindowsVersionTest, MapsProcessorArchitectures) {
  EXPECT_EQ(internal::NativeArchitectureFromProcessorArchitecture(0),
            NativeArchitecture::kX86);
  EXPECT_EQ(internal::NativeArchitectureFromProcessorArchitecture(9),
            NativeArchitecture::kX64);
  EXPECT_EQ(internal::NativeArchitectureFromProcessorArchitecture(6),
            NativeArchitecture::kIa64);
  EXPECT_EQ(internal::NativeArchitectureFromProcessorArchitecture(12),
            NativeArchitecture::kArm64);
  EXPECT_EQ(internal::NativeArchitectureFromProcessorArchitecture(5),
            NativeArchitecture::kOtherArchitecture);
}

// The instances differ in the two machine fields alone, so the predicates can be checked whatever
// the hardware the test runs on.
TEST(WindowsVersionTest, WowPredicatesReadBothMachines) {
  const WindowsVersionInfo x86_on_x64 = WindowsVersionInfo::CreateForTesting(
      WowProcessMachine::kX86, WowNativeMachine::kX64);
  EXPECT_TRUE(x86_on_x64.WowStatusBoth());
  EXPECT_FALSE(x86_on_x64.WowStatusFirstOnly());
  EXPECT_FALSE(x86_on_x64.WowStatusNeither());

  const WindowsVersionInfo x86_on_arm64 = WindowsVersionInfo::CreateForTesting(
      WowProcessMachine::kX86, WowNativeMachine::kArm64);
  EXPECT_TRUE(x86_on_arm64.WowStatusFirstOnly());
  EXPECT_FALSE(x86_on_arm64.WowStatusBoth());

  const WindowsVersionInfo native_arm64 = WindowsVersionInfo::CreateForTesting(
      WowProcessMachine::kNone, WowNativeMachine::kArm64);
  EXPECT_TRUE(native_arm64.WowStatusNeither());
  EXPECT_FALSE(native_arm64.WowStatusFirstOnly());
}

// Reads real system values, so it checks relations and lower bounds where it can, not an exact
// version.
TEST(WindowsVersionTest, DescribesTheRunningSystem) {
  const WindowsVersionInfo& info = WindowsVersionInfo::Get();
  EXPECT_EQ(&info, &WindowsVersionInfo::Get());
  // Without a manifest that names Windows 10, GetVersionExW reports 6.2.
  EXPECT_GE(info.major(), 6u);
  EXPECT_EQ(info.version(),
            MajorMinorBuildToVersion(info.major(), info.minor(), info.build()));
  EXPECT_EQ(GetWindowsVersion(), info.version());
  // 6.2 maps to kWin8, so this is the same lower bound expressed as a release.
  EXPECT_GE(info.version(), WindowsVersion::kWin8);
  EXPECT_GT(info.processors(), 0);
  EXPECT_EQ(info.allocation_granularity(), 65536u);
  // This is a 64-bit program on a 64-bit system: not a WOW64 process.
  EXPECT_EQ(info.wow_process_machine(), WowProcessMachine::kNone);
  EXPECT_FALSE(info.WowStatusBoth());
  // Asks the system again, so that the cached architecture is compared with a fresh answer.
  SYSTEM_INFO system_info = {};
  ::GetNativeSystemInfo(&system_info);
  EXPECT_EQ(WindowsVersionInfo::NativeArchitecture(),
            internal::NativeArchitectureFromProcessorArchitecture(
                system_info.wProcessorArchitecture));
}

}  // namespace
}  // namespace base::win
