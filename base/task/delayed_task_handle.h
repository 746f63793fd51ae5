// The caller's handle of a cancelable delayed post: it cancels the task
// while it still waits, and reports itself invalid once the task ran or was
// cancelled.
#ifndef BASE_TASK_DELAYED_TASK_HANDLE_H_
#define BASE_TASK_DELAYED_TASK_HANDLE_H_

#include <memory>

namespace base {

class DelayedTaskHandle {
 public:
  // The runner-side half behind a handle.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual bool IsValid() const = 0;
    virtual void CancelTask() = 0;
  };

  DelayedTaskHandle();
  explicit DelayedTaskHandle(std::unique_ptr<Delegate> delegate);
  DelayedTaskHandle(const DelayedTaskHandle&) = delete;
  DelayedTaskHandle& operator=(const DelayedTaskHandle&) = delete;
  DelayedTaskHandle(DelayedTaskHandle&& other) noexcept;
  DelayedTaskHandle& operator=(DelayedTaskHandle&& other) noexcept;
  ~DelayedTaskHandle();

  // True while the delegate exists and its task may still run.
  bool IsValid() const;
  // Keeps the task from running and drops the delegate.
  void CancelTask();

 private:
  std::unique_ptr<Delegate> delegate_;
};

}  // namespace base

#endif  // BASE_TASK_DELAYED_TASK_HANDLE_H_
