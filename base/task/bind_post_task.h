// Callbacks that, wherever they are run, run on a given task runner: the
// wrapped callback, with the arguments of the run, is posted there. One
// that is dropped unrun posts the destruction of the wrapped callback (and
// of what it holds) there, so objects bound into it die on their sequence.
#ifndef BASE_TASK_BIND_POST_TASK_H_
#define BASE_TASK_BIND_POST_TASK_H_

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace base {
namespace internal {

template <typename... Args>
class BindPostTaskTrampoline {
 public:
  BindPostTaskTrampoline(SharedRef<TaskRunner> task_runner,
                         OnceCallback<void(Args...)> callback,
                         const Location& location)
      : task_runner_(std::move(task_runner)),
        callback_(std::move(callback)),
        location_(location) {}
  BindPostTaskTrampoline(const BindPostTaskTrampoline&) = delete;
  BindPostTaskTrampoline& operator=(const BindPostTaskTrampoline&) = delete;

  ~BindPostTaskTrampoline() {
    if (callback_.is_null()) {
      return;
    }
    // Unrun: the callback's bound state is destroyed on the target runner.
    task_runner_->PostTask(
        location_,
        BindOnce([](OnceCallback<void(Args...)>) {}, std::move(callback_)));
  }

  void Run(Args... args) {
    task_runner_->PostTask(
        location_, BindOnce(
                       [](OnceCallback<void(Args...)> callback,
                          std::decay_t<Args>... values) {
                         std::move(callback).Run(std::move(values)...);
                       },
                       std::move(callback_),
                       std::decay_t<Args>(std::forward<Args>(args))...));
  }

 private:
  SharedRef<TaskRunner> task_runner_;
  OnceCallback<void(Args...)> callback_;
  const Location location_;
};

}  // namespace internal

template <typename... Args>
OnceCallback<void(Args...)> BindPostTask(SharedRef<TaskRunner> task_runner,
                                         OnceCallback<void(Args...)> callback,
                                         const Location& location) {
  auto trampoline = std::make_unique<internal::BindPostTaskTrampoline<Args...>>(
      std::move(task_runner), std::move(callback), location);
  return BindOnce(
      [](std::unique_ptr<internal::BindPostTaskTrampoline<Args...>> trampoline,
         Args... args) { trampoline->Run(std::forward<Args>(args)...); },
      std::move(trampoline));
}

}  // namespace base

#endif  // BASE_TASK_BIND_POST_TASK_H_
