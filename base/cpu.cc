/*
 * Turns raw cpuid and xgetbv values into the CpuFeatures and CPU records. CpuLeaves does the
 * shared reading once, in its constructor, and honours the highest leaf the processor reports;
 * leaves it skips stay zero, so their feature bits come out false. CpuFeatures decodes the common
 * flags from it, and CPU then adds identity, AVX-512 and brand, going back to the source only for
 * the brand and guest-partition leaves. All reads pass through a CpuInstructionSource, so a table
 * can stand in for the hardware.
 */
#include "base/cpu.h"

#include <cpuid.h>
#include <string.h>

#include <initializer_list>

namespace base {

namespace {

class HardwareInstructions final : public CpuInstructionSource {
 public:
  Registers Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    Registers r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }
  uint64_t Xgetbv() const override {
    uint32_t eax;
    uint32_t edx;
    // ecx 0 selects XCR0, and the result comes back split over edx and eax. The instruction faults
    // unless the operating system has enabled it, so callers test OSXSAVE first.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
  }
};

bool Bit(uint32_t value, int bit) {
  return (value >> bit) & 1;
}

}  // namespace

namespace internal {

// What both records read: the standard leaves 0, 1 and 7, XCR0 when the
// operating system allows asking for it, and the time-stamp-counter flag
// with the Hyper-V adjustment.
struct CpuLeaves {
  explicit CpuLeaves(const CpuInstructionSource& source) {
    const auto leaf0 = source.Cpuid(0, 0);
    max_leaf = leaf0.eax;
    // The vendor text lies in ebx, edx, ecx order: "Genu", "ineI", "ntel".
    memcpy(vendor, &leaf0.ebx, 4);
    memcpy(vendor + 4, &leaf0.edx, 4);
    memcpy(vendor + 8, &leaf0.ecx, 4);
    vendor[12] = '\0';
    if (max_leaf >= 1)
      leaf1 = source.Cpuid(1, 0);
    if (max_leaf >= 7) {
      leaf7 = source.Cpuid(7, 0);
      // eax of leaf 7 is its highest subleaf, so subleaf 1 is read only when it exists.
      if (leaf7.eax >= 1)
        leaf7_1_eax = source.Cpuid(7, 1).eax;
    }
    // XSAVE, OSXSAVE and AVX; only then may xgetbv run at all.
    if (Bit(leaf1.ecx, 26) && Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28)) {
      const uint64_t xcr0 = source.Xgetbv();
      // The operating system saves both the SSE and the AVX state.
      has_avx = (xcr0 & 0x6) == 0x6;
      // Bits 5 to 7 cover the three parts of the AVX-512 register state; all must be saved.
      avx512_state = (xcr0 & 0xE0) == 0xE0;
    }
    is_running_in_vm = Bit(leaf1.ecx, 31);

    max_extended_leaf = source.Cpuid(0x80000000, 0).eax;
    if (max_extended_leaf > 0x80000006)
      non_stop_tsc = Bit(source.Cpuid(0x80000007, 0).edx, 8);
    // The hypervisor leaves mean something only in a virtual machine, hence the test before
    // reading them.
    if (!non_stop_tsc && is_running_in_vm) {
      // Hyper-V's reference time keeps the counter usable.
      const auto hypervisor = source.Cpuid(0x40000000, 0);
      non_stop_tsc = hypervisor.ebx == 0x7263694D &&
                     hypervisor.ecx == 0x666F736F &&
                     hypervisor.edx == 0x76482074;
    }
  }

  uint32_t max_leaf = 0;
  char vendor[13];
  CpuInstructionSource::Registers leaf1;
  CpuInstructionSource::Registers leaf7;
  uint32_t leaf7_1_eax = 0;
  bool has_avx = false;
  bool avx512_state = false;
  bool is_running_in_vm = false;
  uint32_t max_extended_leaf = 0;
  bool non_stop_tsc = false;
};

}  // namespace internal

// static
const CpuInstructionSource& CpuInstructionSource::Hardware() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const HardwareInstructions hardware;
  return hardware;
}

CpuFeatures::CpuFeatures() : CpuFeatures(CpuInstructionSource::Hardware()) {}

CpuFeatures::CpuFeatures(const CpuInstructionSource& source)
    : CpuFeatures(internal::CpuLeaves(source)) {}

CpuFeatures::CpuFeatures(const internal::CpuLeaves& leaves) {
  has_non_stop_time_stamp_counter_ = leaves.non_stop_tsc;
  // The whole leaf-1 group stays zero without leaf 1.
  if (leaves.max_leaf < 1)
    return;
  const auto& leaf1 = leaves.leaf1;
  signature_ = static_cast<int32_t>(leaf1.eax);
  type_ = (leaf1.eax >> 12) & 0x3;
  stepping_ = leaf1.eax & 0xF;
  has_mmx_ = Bit(leaf1.edx, 23);
  has_sse_ = Bit(leaf1.edx, 25);
  has_sse2_ = Bit(leaf1.edx, 26);
  has_sse3_ = Bit(leaf1.ecx, 0);
  has_ssse3_ = Bit(leaf1.ecx, 9);
  has_fma3_ = Bit(leaf1.ecx, 12);
  has_sse41_ = Bit(leaf1.ecx, 19);
  has_sse42_ = Bit(leaf1.ecx, 20);
  has_popcnt_ = Bit(leaf1.ecx, 23);
  has_aesni_ = Bit(leaf1.ecx, 25);
  has_avx_ = leaves.has_avx;
  // AVX2 uses the same registers as AVX, so it too depends on the saved state.
  has_avx2_ = leaves.has_avx && Bit(leaves.leaf7.ebx, 5);
  has_ospke_ = Bit(leaves.leaf7.ecx, 4);
  is_running_in_vm_ = leaves.is_running_in_vm;
}

CPU::CPU() : CPU(CpuInstructionSource::Hardware()) {}

CPU::CPU(const CpuInstructionSource& source)
    : CPU(source, internal::CpuLeaves(source)) {}

CPU::CPU(const CpuInstructionSource& source, const internal::CpuLeaves& leaves)
    : CpuFeatures(leaves) {
  memcpy(vendor_name_, leaves.vendor, sizeof(vendor_name_));
  if (leaves.max_leaf >= 1) {
    const uint32_t eax = leaves.leaf1.eax;
    const int32_t base_family = (eax >> 8) & 0xF;
    const int32_t base_model = (eax >> 4) & 0xF;
    const int32_t extended_model = (eax >> 16) & 0xF;
    const int32_t extended_family = (eax >> 20) & 0xFF;
    family_ = base_family;
    model_ = base_model;
    if (base_family == 6) {
      if (strcmp(vendor_name_, "GenuineIntel") == 0) {
        // 0x906EA has extended model 9 and base model 14: 9 * 16 + 14 = 158.
        model_ = extended_model * 16 + base_model;
        ext_model_ = extended_model;
      }
    } else if (base_family == 15) {
      ext_family_ = extended_family;
      // 0x00A20F10 has base family 15 and extended family 10, giving family 25.
      family_ = 15 + extended_family;
      model_ = extended_model * 16 + base_model;
      ext_model_ = extended_model;
    }

    has_pclmul_ = Bit(leaves.leaf1.ecx, 1);
    has_avx_vnni_ = has_avx() && Bit(leaves.leaf7_1_eax, 4);
    // The AVX-512 flags need both the AVX state and the AVX-512 state, whatever leaf 7 says.
    const bool avx512 = has_avx() && leaves.avx512_state;
    has_avx512_f_ = avx512 && Bit(leaves.leaf7.ebx, 16);
    has_avx512_bw_ = avx512 && Bit(leaves.leaf7.ebx, 30);
    has_avx512_vnni_ = avx512 && Bit(leaves.leaf7.ecx, 11);
  }

  // The brand spans three leaves up to 0x80000004, so it is read whole or left empty.
  if (leaves.max_extended_leaf > 0x80000003) {
    char* out = brand_name_;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
      const auto r = source.Cpuid(leaf, 0);
      // Three leaves of four registers with four bytes each fill 48 characters, leaving the last
      // place for the terminator.
      for (uint32_t word : {r.eax, r.ebx, r.ecx, r.edx}) {
        memcpy(out, &word, 4);
        out += 4;
      }
    }
    brand_name_[48] = '\0';
  }

  // Outside a virtual machine the flag keeps its false default. Inside one, a clear bit 12 means
  // guest, which includes a leaf that reads as zero.
  if (is_running_in_vm())
    is_guest_partition_ = !Bit(source.Cpuid(0x40000003, 0).ebx, 12);
}

}  // namespace base
