/*
 * Publishes three processor facts as text in crash annotations. Each flag is written into the
 * buffer of its own long-lived annotation, so a later call replaces the earlier values.
 */
#include "brisel/updater/util/cpu_crash_keys.h"

#include <cstring>

#include "base/cpu.h"
#include "base/debug/crash_annotation.h"

namespace updater {
namespace {

// A text annotation with room for "false"; never destroyed, since the crash
// kit may read it while the process ends.
class FlagAnnotation {
 public:
  explicit FlagAnnotation(const char* name)
      : annotation_(base::debug::CrashAnnotation::Type::kString, name, value_) {
  }

  void Set(bool flag) {
    const char* text = flag ? "true" : "false";
    // The size marks the end, not a terminator: "true" written over "false" leaves "truee" in the
    // buffer, and size 4 hides the last letter.
    const size_t length = std::strlen(text);
    std::memcpy(value_, text, length);
    annotation_.SetSize(static_cast<uint32_t>(length));
  }

 private:
  // Declared before annotation_, whose constructor is given its address.
  char value_[8] = {};
  base::debug::CrashAnnotation annotation_;
};

// The first call creates all three; a name other than the first two gets the invm one.
FlagAnnotation& Annotation(const char* name) {
  static FlagAnnotation* const aesni = new FlagAnnotation("aesni");
  static FlagAnnotation* const avx512f = new FlagAnnotation("avx512f");
  static FlagAnnotation* const invm = new FlagAnnotation("invm");
  if (std::strcmp(name, "aesni") == 0) {
    return *aesni;
  }
  return std::strcmp(name, "avx512f") == 0 ? *avx512f : *invm;
}

}  // namespace

namespace internal {

void SetCpuCrashKeysFor(const base::CPU& cpu) {
  Annotation("aesni").Set(cpu.has_aesni());
  Annotation("avx512f").Set(cpu.has_avx512_f());
  Annotation("invm").Set(cpu.is_running_in_vm());
}

}  // namespace internal

void SetCpuCrashKeys() {
  internal::SetCpuCrashKeysFor(base::CPU());
}

}  // namespace updater
