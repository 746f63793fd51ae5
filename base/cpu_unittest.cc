/*
 * Feeds CPU and CpuFeatures with made-up processors and checks what they decode. Each table test
 * fills a TableInstructions with register values, builds a record from it and compares the fields;
 * since a record is a snapshot, a test can change the table and build another. The cases centre on
 * the gates: leaf limits, operating system state and the virtual machine bit. The last test runs
 * on the real processor and repeats the decoding with direct cpuid calls.
 */
#include "base/cpu.h"

#include <cpuid.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

using Registers = CpuInstructionSource::Registers;

// A processor described by a table of leaves; absent leaves read as zero.
class TableInstructions : public CpuInstructionSource {
 public:
  Registers Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    auto it = leaves_.find({leaf, subleaf});
    return it == leaves_.end() ? Registers() : it->second;
  }
  uint64_t Xgetbv() const override {
    // Counts calls so that tests can prove xgetbv was not run; mutable because the method is
    // const.
    ++xgetbv_calls;
    return xcr0;
  }

  // Replaces an earlier entry for the same leaf and subleaf, which lets one test describe several
  // machines in turn.
  void Set(uint32_t leaf, uint32_t subleaf, Registers r) {
    leaves_[{leaf, subleaf}] = r;
  }
  // Splits the name over ebx, edx and ecx, the order in which CpuLeaves joins it again. Exactly 12
  // characters are copied.
  void SetVendor(uint32_t max_leaf, const char vendor[13]) {
    Registers r;
    r.eax = max_leaf;
    memcpy(&r.ebx, vendor, 4);
    memcpy(&r.edx, vendor + 4, 4);
    memcpy(&r.ecx, vendor + 8, 4);
    Set(0, 0, r);
  }

  uint64_t xcr0 = 0;
  mutable int xgetbv_calls = 0;

 private:
  std::map<std::pair<uint32_t, uint32_t>, Registers> leaves_;
};

// XSAVE, OSXSAVE and AVX in leaf 1 ecx, the three bits needed before XCR0 is read.
constexpr uint32_t kAvxBits = (1u << 26) | (1u << 27) | (1u << 28);

Registers Eax(uint32_t eax) {
  Registers r;
  r.eax = eax;
  return r;
}

TEST(CpuTest, HighestLeafZeroLeavesOnlyVendorAndExtendedFields) {
  TableInstructions table;
  table.SetVendor(0, "GenuineIntel");
  // Leaf 1 would be there, but the highest standard leaf says not to read it.
  table.Set(1, 0, Registers{0x906EA, 0, 0xFFFFFFFF, 0xFFFFFFFF});
  table.Set(0x80000000, 0, Eax(0x80000008));
  // Bit 8 of edx marks the counter that does not stop.
  table.Set(0x80000007, 0, Registers{0, 0, 0, 1u << 8});
  const CPU cpu(table);
  EXPECT_STREQ("GenuineIntel", cpu.vendor_name());
  EXPECT_EQ(0, cpu.signature());
  EXPECT_EQ(0, cpu.family());
  EXPECT_EQ(0, cpu.model());
  EXPECT_FALSE(cpu.has_sse2());
  // Leaf 1 in the table has this bit set, so false shows that the leaf was not used.
  EXPECT_FALSE(cpu.is_running_in_vm());
  // The table also sets the three bits that would allow xgetbv.
  EXPECT_EQ(0, table.xgetbv_calls);
  // The extended leaves have their own limit, so a highest standard leaf of 0 does not hide them.
  EXPECT_TRUE(cpu.has_non_stop_time_stamp_counter());
}

TEST(CpuTest, IdentityDependsOnFamilyAndVendor) {
  // In the last case 0x00010571 carries extended model 1, yet the model stays 7 because family 5
  // is neither 6 nor 15.
  struct {
    const char* vendor;
    uint32_t eax;
    int family, model, ext_model, ext_family, stepping;
  } cases[] = {
      // Intel family 6 model 0x9E, stepping 10.
      {"GenuineIntel", 0x000906EA, 6, 158, 9, 0, 10},
      // AMD with base family 6 ignores the extended model.
      {"AuthenticAMD", 0x000906EA, 6, 14, 0, 0, 10},
      // Base family 15 adds the extended family (AMD Zen 3: family 25).
      {"AuthenticAMD", 0x00A20F10, 25, 0x21, 2, 10, 0},
      // Any other family uses the base fields only.
      {"GenuineIntel", 0x00010571, 5, 7, 0, 0, 1},
  };
  for (const auto& c : cases) {
    TableInstructions table;
    table.SetVendor(1, c.vendor);
    table.Set(1, 0, Eax(c.eax));
    const CPU cpu(table);
    EXPECT_EQ(static_cast<int32_t>(c.eax), cpu.signature());
    EXPECT_EQ(c.family, cpu.family()) << std::hex << c.eax;
    EXPECT_EQ(c.model, cpu.model()) << std::hex << c.eax;
    EXPECT_EQ(c.ext_model, cpu.ext_model()) << std::hex << c.eax;
    EXPECT_EQ(c.ext_family, cpu.ext_family()) << std::hex << c.eax;
    EXPECT_EQ(c.stepping, cpu.stepping()) << std::hex << c.eax;
  }
}

TEST(CpuTest, AvxNeedsOperatingSystemState) {
  TableInstructions table;
  table.SetVendor(7, "GenuineIntel");
  // Bit 12 is FMA3.
  table.Set(1, 0, Registers{0, 0, kAvxBits | (1u << 12), 0});
  // eax 1 announces subleaf 1. The ebx bits are AVX2, AVX-512 F and BW, and ecx bit 11 is AVX-512
  // VNNI.
  table.Set(7, 0,
            Registers{1, (1u << 5) | (1u << 16) | (1u << 30), (1u << 11), 0});
  // Bit 4 is AVX-VNNI.
  table.Set(7, 1, Eax(1u << 4));

  table.xcr0 = 0x2;  // SSE state only.
  // 0x2 & 0x6 is 0x2, not 0x6, so AVX and all that builds on it stay off though the processor bits
  // are set.
  CPU without_os_support(table);
  EXPECT_FALSE(without_os_support.has_avx());
  EXPECT_FALSE(without_os_support.has_avx2());
  EXPECT_FALSE(without_os_support.has_avx_vnni());
  EXPECT_FALSE(without_os_support.has_avx512_f());
  EXPECT_FALSE(without_os_support.has_avx512_bw());
  EXPECT_FALSE(without_os_support.has_avx512_vnni());
  // FMA3 is taken from the leaf 1 bit alone and does not depend on XCR0.
  EXPECT_TRUE(without_os_support.has_fma3());

  table.xcr0 = 0x6;  // SSE and AVX, no AVX-512 state.
  CPU avx_only(table);
  EXPECT_TRUE(avx_only.has_avx());
  EXPECT_TRUE(avx_only.has_avx2());
  EXPECT_TRUE(avx_only.has_avx_vnni());
  // 0x6 & 0xE0 is 0, so the leaf 7 bit does not count.
  EXPECT_FALSE(avx_only.has_avx512_f());

  // Adds the three AVX-512 state bits to the SSE and AVX ones: 0xE0 | 0x6.
  table.xcr0 = 0xE6;
  CPU avx512(table);
  EXPECT_TRUE(avx512.has_avx512_f());
  EXPECT_TRUE(avx512.has_avx512_bw());
  EXPECT_TRUE(avx512.has_avx512_vnni());

  const CpuFeatures features(table);
  EXPECT_TRUE(features.has_avx());
  EXPECT_TRUE(features.has_avx2());
  EXPECT_TRUE(features.has_fma3());
}

TEST(CpuTest, XgetbvIsNotRunWithoutOsxsave) {
  TableInstructions table;
  table.SetVendor(1, "GenuineIntel");
  // Bit 27, OSXSAVE, is the one left out.
  table.Set(1, 0, Registers{0, 0, (1u << 26) | (1u << 28), 0});
  // This value would allow everything, so a false has_avx() can only come from the missing bit.
  table.xcr0 = 0xE7;
  const CPU cpu(table);
  EXPECT_FALSE(cpu.has_avx());
  EXPECT_EQ(0, table.xgetbv_calls);
}

TEST(CpuTest, SubleafOneIsReadOnlyWhenAnnounced) {
  TableInstructions table;
  table.SetVendor(7, "GenuineIntel");
  table.Set(1, 0, Registers{0, 0, kAvxBits, 0});
  // eax 0 means there is no subleaf 1, so the AVX-VNNI bit set in the next entry must be ignored.
  table.Set(7, 0, Registers{0, 0, 0, 0});
  table.Set(7, 1, Eax(1u << 4));
  table.xcr0 = 0x6;
  EXPECT_FALSE(CPU(table).has_avx_vnni());
}

TEST(CpuTest, HypervisorAdjustments) {
  TableInstructions table;
  table.SetVendor(1, "GenuineIntel");
  table.Set(1, 0, Registers{0, 0, 1u << 31, 0});
  // Leaf 0x80000007 is within the limit but reads as zero, so only the hypervisor check can turn
  // the counter flag on.
  table.Set(0x80000000, 0, Eax(0x80000008));

  // Another hypervisor: the counter flag stays off.
  table.Set(0x40000000, 0, Registers{0x40000001, 0x4B4D564B, 0x564B4D56, 0x4D});
  CPU other(table);
  EXPECT_TRUE(other.is_running_in_vm());
  EXPECT_FALSE(other.has_non_stop_time_stamp_counter());
  // Leaf 0x40000003 is absent here and reads as zero, so bit 12 is clear and the machine counts as
  // a guest.
  EXPECT_TRUE(other.is_guest_partition());

  // Hyper-V ("Microsoft Hv") turns it on; a root partition has bit 12 set.
  table.Set(0x40000000, 0,
            Registers{0x40000006, 0x7263694D, 0x666F736F, 0x76482074});
  table.Set(0x40000003, 0, Registers{0, 1u << 12, 0, 0});
  CPU hyperv(table);
  EXPECT_TRUE(hyperv.has_non_stop_time_stamp_counter());
  EXPECT_FALSE(hyperv.is_guest_partition());
  EXPECT_TRUE(CpuFeatures(table).has_non_stop_time_stamp_counter());

  // Outside a virtual machine the hypervisor leaves are not consulted.
  table.Set(1, 0, Registers{});
  // The Hyper-V entries are still in the table; only the virtual machine bit has gone.
  CPU bare(table);
  EXPECT_FALSE(bare.has_non_stop_time_stamp_counter());
  EXPECT_FALSE(bare.is_guest_partition());
}

TEST(CpuTest, BrandIsCopiedUntrimmed) {
  TableInstructions table;
  table.SetVendor(1, "AuthenticAMD");
  const char brand[49] = "  AMD Ryzen 7 5800X 8-Core Processor            ";
  // Twelve words hold the 48 characters; the terminator is not part of what the processor returns.
  uint32_t words[12];
  memcpy(words, brand, 48);
  table.Set(0x80000002, 0, Registers{words[0], words[1], words[2], words[3]});
  table.Set(0x80000003, 0, Registers{words[4], words[5], words[6], words[7]});
  table.Set(0x80000004, 0, Registers{words[8], words[9], words[10], words[11]});

  // The lowest limit that still covers all three brand leaves.
  table.Set(0x80000000, 0, Eax(0x80000004));
  EXPECT_STREQ(brand, CPU(table).brand_name());
  // One less, and no brand leaf is used, although the table still holds all three.
  table.Set(0x80000000, 0, Eax(0x80000003));
  EXPECT_STREQ("", CPU(table).brand_name());
}

TEST(CpuTest, RunningProcessorMatchesDirectCpuid) {
  const CPU cpu;
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  char vendor[13];
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  vendor[12] = '\0';
  EXPECT_STREQ(vendor, cpu.vendor_name());

  // Overwrites the registers of leaf 0, so the vendor had to be copied out before this.
  __cpuid(1, eax, ebx, ecx, edx);
  EXPECT_EQ(static_cast<int32_t>(eax), cpu.signature());
  EXPECT_EQ(static_cast<int32_t>(eax & 0xF), cpu.stepping());
  EXPECT_EQ(((ecx >> 20) & 1) != 0, cpu.has_sse42());
  EXPECT_EQ(((ecx >> 25) & 1) != 0, cpu.has_aesni());
  EXPECT_EQ(((ecx >> 31) & 1) != 0, cpu.is_running_in_vm());
  // Every x86-64 processor has these.
  EXPECT_TRUE(cpu.has_sse());
  EXPECT_TRUE(cpu.has_sse2());
  EXPECT_TRUE(cpu.has_mmx());
  EXPECT_GE(cpu.family(), 6);

  __cpuid(0x80000000, eax, ebx, ecx, edx);
  // The same limit as in CPU; below it the brand is not compared.
  if (eax > 0x80000003) {
    char brand[49];
    for (unsigned i = 0; i < 3; ++i) {
      // Overwrites eax, which is fine because the limit was tested before the loop.
      __cpuid(0x80000002 + i, eax, ebx, ecx, edx);
      memcpy(brand + i * 16, &eax, 4);
      memcpy(brand + i * 16 + 4, &ebx, 4);
      memcpy(brand + i * 16 + 8, &ecx, 4);
      memcpy(brand + i * 16 + 12, &edx, 4);
    }
    brand[48] = '\0';
    EXPECT_STREQ(brand, cpu.brand_name());
  }

  // Reads the processor again by itself, so this compares two separate readings.
  const CpuFeatures features;
  EXPECT_EQ(cpu.signature(), features.signature());
  EXPECT_EQ(cpu.has_avx(), features.has_avx());
  EXPECT_EQ(cpu.has_avx2(), features.has_avx2());
  EXPECT_EQ(cpu.has_non_stop_time_stamp_counter(),
            features.has_non_stop_time_stamp_counter());
}

}  // namespace
}  // namespace base
