// The program's own thread-local storage: up to 256 process-wide slots over
// one Windows TLS index, each with a value per thread and an optional
// destructor that runs on a thread's value when the thread ends.
#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <cstdint>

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
  void* Get() const;
  // Setting a non-null value after the thread's storage was destroyed is
  // fatal; setting null then does nothing.
  void Set(void* value);

 private:
  void Initialize(TlsDestructor destructor);

  int index_ = -1;
  uint32_t version_ = 0;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
