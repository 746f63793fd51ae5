// Flags that any thread raises cheaply and whose callbacks the owning
// thread later runs once per raise batch. Each task queue holds one flag,
// raised when its incoming queue turns non-empty; the manager runs the
// raised callbacks (reloading those queues) before it selects work.
#ifndef BASE_TASK_SEQUENCE_MANAGER_CALLBACK_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_CALLBACK_FLAG_SET_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/thread_binding.h"

namespace base::sequence_manager {

class CallbackFlagSet;

class CallbackFlag {
 public:
  CallbackFlag() = default;
  CallbackFlag(const CallbackFlag&) = delete;
  CallbackFlag& operator=(const CallbackFlag&) = delete;
  CallbackFlag(CallbackFlag&& other) noexcept;
  CallbackFlag& operator=(CallbackFlag&& other) noexcept;
  ~CallbackFlag();

  // Any thread.
  void SetActive(bool active);
  // Owning thread; the flag becomes empty.
  void ReleaseFlag();

  bool is_empty() const { return group_ == nullptr; }

 private:
  friend class CallbackFlagSet;
  struct Group;

  CallbackFlag(CallbackFlagSet* set, Group* group, uint64_t bit)
      : set_(set), group_(group), bit_(bit) {}

  CallbackFlagSet* set_ = nullptr;
  Group* group_ = nullptr;
  uint64_t bit_ = 0;
};

class CallbackFlagSet {
 public:
  explicit CallbackFlagSet(SharedRef<ThreadBinding> thread_binding);
  CallbackFlagSet(const CallbackFlagSet&) = delete;
  CallbackFlagSet& operator=(const CallbackFlagSet&) = delete;
  ~CallbackFlagSet();

  CallbackFlag AddFlag(RepeatingClosure callback);

  // Runs, lowest slot first, the callback of every flag raised since the
  // last run.
  void RunActiveCallbacks();

  // The number of flag groups (64 flags each).
  size_t GroupCountForTesting() const;

 private:
  friend class CallbackFlag;
  using Group = CallbackFlag::Group;

  void ReleaseFlag(Group* group, uint64_t bit);
  void AddToPartiallyFree(Group* group);
  void RemoveFromPartiallyFree(Group* group);

  SharedRef<ThreadBinding> thread_binding_;
  std::unique_ptr<Group> allocation_head_;
  Group* partially_free_head_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CALLBACK_FLAG_SET_H_
