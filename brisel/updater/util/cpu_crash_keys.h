// Crash annotations about the processor, set once at start-up: "aesni",
// "avx512f" and "invm" (running under a hypervisor), each "true" or "false".
#ifndef BRISEL_UPDATER_UTIL_CPU_CRASH_KEYS_H_
#define BRISEL_UPDATER_UTIL_CPU_CRASH_KEYS_H_

namespace base {
class CPU;
}

namespace updater {

void SetCpuCrashKeys();

namespace internal {

// SetCpuCrashKeys for the processor that `cpu` describes.
void SetCpuCrashKeysFor(const base::CPU& cpu);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_CPU_CRASH_KEYS_H_
