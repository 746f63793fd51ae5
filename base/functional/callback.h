// The two callback kinds through which all deferred work runs.
// `OnceCallback` is moved, run at most once and then empty; running it is
// `std::move(cb).Run(args...)`. `RepeatingCallback` is copyable and stays
// usable after a run. Both are one pointer to a shared bound state (made by
// BindOnce or BindRepeating, base/functional/bind.h); running an empty one
// crashes.
#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/functional/callback_forward.h"
#include "base/functional/callback_internal.h"

namespace base {

namespace internal {
template <typename T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public internal::CallbackHandle {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  // Run-time arguments come after the bound ones.
  using InvokeFunction = R (*)(internal::CallbackState*, Args&&...);

  constexpr OnceCallback() = default;

  // Takes over a new state's first reference; used by the bind operations.
  explicit OnceCallback(internal::CallbackState* state)
      : internal::CallbackHandle(state) {}

  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;

  // A repeating callback may stand where a once callback is wanted; the two
  // then share the state.
  OnceCallback(const RepeatingCallback<RunType>& other)
      : internal::CallbackHandle(other) {}
  OnceCallback(RepeatingCallback<RunType>&& other) noexcept
      : internal::CallbackHandle(std::move(other)) {}
  OnceCallback& operator=(const RepeatingCallback<RunType>& other) {
    internal::CallbackHandle::operator=(other);
    return *this;
  }
  OnceCallback& operator=(RepeatingCallback<RunType>&& other) noexcept {
    internal::CallbackHandle::operator=(std::move(other));
    return *this;
  }

  R Run(Args... args) && {
    CHECK(!is_null());
    // The callback is empty before the target runs, so the target may
    // destroy the object that held it; the state lives until the call ends.
    OnceCallback holder = std::move(*this);
    auto invoke =
        reinterpret_cast<InvokeFunction>(holder.state()->invoke_function());
    return invoke(holder.state(), std::forward<Args>(args)...);
  }

  template <typename... RunArgs>
  void Run(RunArgs&&...) & {
    static_assert(internal::kAlwaysFalse<OnceCallback>,
                  "A OnceCallback is consumed by running it: use "
                  "std::move(callback).Run(...).");
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public internal::CallbackHandle {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using InvokeFunction = R (*)(internal::CallbackState*, Args&&...);

  constexpr RepeatingCallback() = default;

  explicit RepeatingCallback(internal::CallbackState* state)
      : internal::CallbackHandle(state) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  R Run(Args... args) const {
    CHECK(!is_null());
    // The extra reference keeps the bound arguments alive while the target
    // runs, even when it destroys the callback it was called through.
    const RepeatingCallback running(*this);
    auto invoke =
        reinterpret_cast<InvokeFunction>(running.state()->invoke_function());
    return invoke(running.state(), std::forward<Args>(args)...);
  }
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
