// Operating-system threads: creating, joining, naming and typing them. Every
// thread of the program starts through one start routine that applies its
// type and registers it with the thread-name registry.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/time/time.h"

namespace base {

using PlatformThreadId = DWORD;
constexpr PlatformThreadId kInvalidThreadId = 0;

// The priority class of a thread.
enum class ThreadType : int32_t {
  kBackground = 0,
  kUtility = 1,
  kDefault = 2,
  kAboveNormal = 3,
  kHighest = 4,
  kTimeCritical = 5,
  kMaxValue = kTimeCritical,
};

// The handle of a joinable thread; null when there is none.
class PlatformThreadHandle {
 public:
  PlatformThreadHandle() = default;
  explicit PlatformThreadHandle(HANDLE handle) : handle_(handle) {}

  bool is_null() const { return handle_ == nullptr; }
  HANDLE platform_handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

class PlatformThread {
 public:
  // The code a new thread runs. It must outlive the thread's `ThreadMain`.
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  static PlatformThreadId CurrentThreadId();
  // The pseudo-handle of the calling thread.
  static HANDLE CurrentThreadHandle();
  static void SwitchToOtherThread();
  // Whether the calling thread runs an I/O-completion-port pump.
  static bool IsCurrentThreadIo();

  // Returns after at least `duration`; Windows may wake early, so the loop
  // sleeps again for what is left.
  static void Sleep(TimeDelta duration);
  // Gives up the rest of the time slice.
  static void YieldThread();

  // A stack size of 0 takes the system default. With `thread_handle` the
  // thread is joinable and must be joined or detached; out of memory ends
  // the process, other failures return false.
  static bool CreateWithType(size_t stack_size,
                             Delegate* delegate,
                             PlatformThreadHandle* thread_handle,
                             ThreadType thread_type);
  static bool Create(size_t stack_size,
                     Delegate* delegate,
                     PlatformThreadHandle* thread_handle) {
    return CreateWithType(stack_size, delegate, thread_handle,
                          ThreadType::kDefault);
  }
  static bool CreateNonJoinableWithType(size_t stack_size,
                                        Delegate* delegate,
                                        ThreadType thread_type) {
    return CreateWithType(stack_size, delegate, nullptr, thread_type);
  }
  static bool CreateNonJoinable(size_t stack_size, Delegate* delegate) {
    return CreateNonJoinableWithType(stack_size, delegate,
                                     ThreadType::kDefault);
  }

  // Waits for the thread to end, then closes its handle.
  static void Join(PlatformThreadHandle thread_handle);
  // Closes the handle; the thread runs on.
  static void Detach(PlatformThreadHandle thread_handle);

  // Names the calling thread for the registry, the system and an attached
  // debugger.
  static void SetThreadName(const std::string& name);

  // Sets the calling thread's base type. Open `ThreadTypeScope`s can still
  // raise it.
  static void SetCurrentThreadType(ThreadType thread_type);
  // Types another thread through its handle, without its bookkeeping.
  static void SetThreadTypeOnHandle(HANDLE thread_handle,
                                    ThreadType thread_type);
};

// Raises (or lowers) the calling thread's type for the scope's lifetime: the
// thread runs at the highest type among its open scopes, combined with its
// base type by maximum.
class ThreadTypeScope {
 public:
  explicit ThreadTypeScope(ThreadType thread_type);
  ThreadTypeScope(const ThreadTypeScope&) = delete;
  ThreadTypeScope& operator=(const ThreadTypeScope&) = delete;
  ~ThreadTypeScope();

 private:
  const ThreadType thread_type_;
};

namespace internal {

// Applies `thread_type` to the calling thread (priority, then power
// throttling); failures of the system calls are ignored.
void ApplyThreadTypeToCurrentThread(ThreadType thread_type);

// The type last applied to the calling thread through its bookkeeping, none
// before the first change.
std::optional<ThreadType> GetAppliedThreadTypeForTesting();
// The same, for the priority boosts that start from it.
std::optional<ThreadType> GetAppliedThreadType();

// Marks the calling thread as running an I/O-completion-port pump.
void SetCurrentThreadIsIo();

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
