// Identity and instruction-set features of the processor the program runs
// on, read from the cpuid instruction and the operating system's
// extended-state register (xgetbv). A record is filled when built and never
// changes.
#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <stdint.h>

namespace base {

namespace internal {
struct CpuLeaves;
}  // namespace internal

// Where a record's raw values come from: the processor itself, or a table in
// tests that describe other processors.
class CpuInstructionSource {
 public:
  struct Registers {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
  };

  virtual ~CpuInstructionSource() = default;
  virtual Registers Cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
  // XCR0; only asked for when the operating system has enabled xgetbv.
  virtual uint64_t Xgetbv() const = 0;

  // The running processor's instructions.
  static const CpuInstructionSource& Hardware();
};

// The feature-only record, which the memory allocator's own tick clock
// builds: no vendor, brand, family or model, no AVX-512, VNNI or
// guest-partition flags. CPU adds those.
class CpuFeatures {
 public:
  CpuFeatures();
  explicit CpuFeatures(const CpuInstructionSource& source);

  int32_t signature() const { return signature_; }
  int32_t type() const { return type_; }
  int32_t stepping() const { return stepping_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_aesni() const { return has_aesni_; }
  bool has_ospke() const { return has_ospke_; }
  bool has_non_stop_time_stamp_counter() const {
    return has_non_stop_time_stamp_counter_;
  }
  bool is_running_in_vm() const { return is_running_in_vm_; }

 protected:
  explicit CpuFeatures(const internal::CpuLeaves& leaves);

 private:
  int32_t signature_ = 0;
  int32_t type_ = 0;
  int32_t stepping_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_aesni_ = false;
  bool has_ospke_ = false;
  bool has_non_stop_time_stamp_counter_ = false;
  bool is_running_in_vm_ = false;
};

class CPU : public CpuFeatures {
 public:
  CPU();
  explicit CPU(const CpuInstructionSource& source);
  CPU(const CPU&) = default;
  CPU& operator=(const CPU&) = default;

  int32_t family() const { return family_; }
  int32_t model() const { return model_; }
  int32_t ext_model() const { return ext_model_; }
  int32_t ext_family() const { return ext_family_; }
  bool has_avx_vnni() const { return has_avx_vnni_; }
  bool has_avx512_f() const { return has_avx512_f_; }
  bool has_avx512_bw() const { return has_avx512_bw_; }
  bool has_avx512_vnni() const { return has_avx512_vnni_; }
  bool has_pclmul() const { return has_pclmul_; }
  bool is_guest_partition() const { return is_guest_partition_; }
  // 12 characters, or "unknown".
  const char* vendor_name() const { return vendor_name_; }
  // As the processor returns it, untrimmed; empty when not available.
  const char* brand_name() const { return brand_name_; }

 private:
  CPU(const CpuInstructionSource& source, const internal::CpuLeaves& leaves);

  int32_t family_ = 0;
  int32_t model_ = 0;
  int32_t ext_model_ = 0;
  int32_t ext_family_ = 0;
  bool has_avx_vnni_ = false;
  bool has_avx512_f_ = false;
  bool has_avx512_bw_ = false;
  bool has_avx512_vnni_ = false;
  bool has_pclmul_ = false;
  bool is_guest_partition_ = false;
  char vendor_name_[13] = "unknown";
  char brand_name_[49] = "";
};

}  // namespace base

#endif  // BASE_CPU_H_
