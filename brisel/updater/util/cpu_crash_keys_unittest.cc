#include "brisel/updater/util/cpu_crash_keys.h"

#include <map>
#include <string>

#include "base/cpu.h"
#include "base/debug/crash_annotation.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The annotations in the process-wide list, by name.
std::map<std::string, std::string> Annotations() {
  std::map<std::string, std::string> values;
  const base::debug::CrashAnnotationList* list =
      base::debug::CrashAnnotationList::Get();
  for (const base::debug::CrashAnnotation* annotation = list ? list->head()
                                                             : nullptr;
       annotation; annotation = annotation->link_node()) {
    values.emplace(annotation->name(),
                   std::string(static_cast<const char*>(annotation->value()),
                               annotation->size()));
  }
  return values;
}

// A processor with AES-NI and AVX-512F, and AVX state enabled by the OS, but
// not the AVX-512 state: AVX-512F must not count.
class FakeProcessor : public base::CpuInstructionSource {
 public:
  explicit FakeProcessor(bool hypervisor) : hypervisor_(hypervisor) {}
  Registers Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    Registers registers;
    if (leaf == 0) {
      registers.eax = 7;
    } else if (leaf == 1) {
      // AES-NI, OSXSAVE, AVX, and the hypervisor bit when asked.
      registers.ecx =
          (1u << 25) | (1u << 27) | (1u << 28) | (hypervisor_ ? 1u << 31 : 0);
    } else if (leaf == 7 && subleaf == 0) {
      registers.ebx = 1u << 16;
    }
    return registers;
  }
  // SSE and AVX state only.
  uint64_t Xgetbv() const override { return 0x6; }

 private:
  const bool hypervisor_;
};

TEST(CpuCrashKeysTest, EachFlagAsTrueOrFalse) {
  const base::CPU cpu;
  SetCpuCrashKeys();
  std::map<std::string, std::string> values = Annotations();
  EXPECT_EQ(values["aesni"], cpu.has_aesni() ? "true" : "false");
  EXPECT_EQ(values["avx512f"], cpu.has_avx512_f() ? "true" : "false");
  EXPECT_EQ(values["invm"], cpu.is_running_in_vm() ? "true" : "false");

  internal::SetCpuCrashKeysFor(base::CPU(FakeProcessor(true)));
  values = Annotations();
  EXPECT_EQ(values["aesni"], "true");
  EXPECT_EQ(values["avx512f"], "false");
  EXPECT_EQ(values["invm"], "true");
  internal::SetCpuCrashKeysFor(base::CPU(FakeProcessor(false)));
  EXPECT_EQ(Annotations()["invm"], "false");
  SetCpuCrashKeys();
}

}  // namespace
}  // namespace updater
