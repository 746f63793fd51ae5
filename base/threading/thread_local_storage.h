// The program's own thread-local storage: up to 256 process-wide slots over
// one Windows TLS index, each with a value per thread and an optional
// destructor that runs on a thread's value when the thread ends.
#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/check.h"

namespace base {

namespace internal {

enum class TlsVectorPhase {
  kUninitialized,
  kInUse,
  // The thread is ending and its destructors run.
  kDestroying,
  kDestroyed,
};

TlsVectorPhase GetTlsVectorPhaseForCurrentThread();

// Whether the calling thread's storage is being destroyed or destroyed.
bool TlsVectorState();

// Runs the destructors of the calling thread's values and retires its
// storage. The module's thread-detach callback calls it.
void TlsVectorDestroyAtThreadExit();

// What each thread's word under the Windows TLS index points at: one entry
// per slot. The low two bits of the word tell the vector's phase.
struct TlsVectorEntry {
  void* data;
  uint32_t version;
};
inline constexpr uintptr_t kTlsStateMask = 3;

// The Windows TLS index of the vectors; 0xFFFFFFFF until the first slot.
extern std::atomic<unsigned long> g_native_tls_index;

// The calling thread's word, through TlsGetValue (indexes past 63).
uintptr_t GetTlsValueFromSystem(unsigned long index);

// Slots are read on every post and every task, so the common case stays
// inline: the first 64 indexes live in the thread's own block (its
// TlsSlots), where TlsGetValue reads them too, addressed through gs.
inline uintptr_t GetTlsValue() {
  const unsigned long index = g_native_tls_index.load(std::memory_order_acquire);
  if (index == 0xFFFFFFFFul)
    return 0;
  if (index >= 64)
    return GetTlsValueFromSystem(index);
  // The offset of TlsSlots in the 64-bit thread block. Volatile: a write
  // through TlsSetValue in between is invisible to the compiler.
  constexpr uintptr_t kTlsSlotsOffset = 0x1480;
  const uintptr_t offset = kTlsSlotsOffset + index * sizeof(void*);
  uintptr_t value;
  __asm__ volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}

}  // namespace internal

class ThreadLocalStorageSlot {
 public:
  // Called on a thread's non-null value when the thread ends.
  using TlsDestructor = void (*)(void* value);

  constexpr static int kThreadLocalStorageSize = 256;

  explicit ThreadLocalStorageSlot(TlsDestructor destructor = nullptr);
  ThreadLocalStorageSlot(const ThreadLocalStorageSlot&) = delete;
  ThreadLocalStorageSlot& operator=(const ThreadLocalStorageSlot&) = delete;
  // Slots are never released: the table only grows.
  ~ThreadLocalStorageSlot() = default;

  // The calling thread's value, null when none was set or the thread's
  // storage is gone.
  void* Get() const {
    const uintptr_t word = internal::GetTlsValue();
    if (word <= internal::kTlsStateMask)
      return nullptr;
    const internal::TlsVectorEntry& entry = Entry(word);
    return entry.version == version_ ? entry.data : nullptr;
  }
  // Setting a non-null value after the thread's storage was destroyed is
  // fatal; setting null then does nothing.
  void Set(void* value) {
    const uintptr_t word = internal::GetTlsValue();
    if (word <= internal::kTlsStateMask) {
      SetWithoutVector(value);
      return;
    }
    internal::TlsVectorEntry& entry = Entry(word);
    entry.data = value;
    entry.version = version_;
  }

 private:
  void Initialize(TlsDestructor destructor);
  // `Set` on a thread whose vector is not made yet or already retired.
  void SetWithoutVector(void* value);

  internal::TlsVectorEntry& Entry(uintptr_t word) const {
    CHECK(index_ >= 0 && index_ < kThreadLocalStorageSize);
    return reinterpret_cast<internal::TlsVectorEntry*>(
        word & ~internal::kTlsStateMask)[index_];
  }

  int index_ = -1;
  uint32_t version_ = 0;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
