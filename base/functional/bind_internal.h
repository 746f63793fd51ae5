// How a binding is stored and run: the bound-state block that follows the
// common head, the per-binding invoke, destroy and query functions, and the
// wrappers that say how a bound argument is held.
#ifndef BASE_FUNCTIONAL_BIND_INTERNAL_H_
#define BASE_FUNCTIONAL_BIND_INTERNAL_H_

#include <stddef.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "base/functional/callback.h"
#include "base/functional/callback_internal.h"
#include "base/memory/weak_ref.h"

namespace base::internal {

// A receiver or argument that the binding holds without owning.
template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* object) : object_(object) {}
  T* get() const { return object_; }

 private:
  T* object_;
};

// Matches the exact type only: a const WeakRef or a reference to one gives false, so the type is
// decayed before asking.
template <typename T>
inline constexpr bool kIsWeakRef = false;
template <typename T>
inline constexpr bool kIsWeakRef<WeakRef<T>> = true;

template <typename T>
inline constexpr bool kIsOnceCallback = false;
template <typename Signature>
inline constexpr bool kIsOnceCallback<OnceCallback<Signature>> = true;

template <typename T>
inline constexpr bool kIsRepeatingCallback = false;
template <typename Signature>
inline constexpr bool kIsRepeatingCallback<RepeatingCallback<Signature>> = true;

// The signature of a bindable target, with a method's receiver as its first
// parameter.
template <typename Functor>
struct FunctorTraits;

template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...)> {
  using RunType = R(Args...);
  static constexpr bool kIsMethod = false;
};
// Since C++17 noexcept is part of a function's type, so such targets need their own
// specialization; inheriting gives them the same traits.
template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...) noexcept> : FunctorTraits<R (*)(Args...)> {
};

// RunType puts the receiver first, so it is bound and counted like any other argument.
// CallOperatorRunType leaves it out for lambdas, where the receiver is the functor itself.
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...)> {
  using RunType = R(C*, Args...);
  using CallOperatorRunType = R(Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) const> {
  using RunType = R(const C*, Args...);
  using CallOperatorRunType = R(Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) noexcept>
    : FunctorTraits<R (C::*)(Args...)> {};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) const noexcept>
    : FunctorTraits<R (C::*)(Args...) const> {};

template <typename Signature>
struct FunctorTraits<OnceCallback<Signature>> {
  using RunType = Signature;
  static constexpr bool kIsMethod = false;
};
template <typename Signature>
struct FunctorTraits<RepeatingCallback<Signature>> {
  using RunType = Signature;
  static constexpr bool kIsMethod = false;
};

// Lambdas and other objects with one call operator.
template <typename Functor>
requires requires {
  &Functor::operator();
}
// The address of an overloaded or generic operator() is ambiguous, so such functors find no traits
// here and cannot be bound.
struct FunctorTraits<Functor> {
  using RunType = typename FunctorTraits<
      decltype(&Functor::operator())>::CallOperatorRunType;
  static constexpr bool kIsMethod = false;
};

// The signature left after the first N parameters were bound.
template <size_t N, typename Signature>
struct DropParameters;
template <typename R, typename... Args>
struct DropParameters<0, R(Args...)> {
  using Type = R(Args...);
};
// Peels one parameter per step: with N = 2, int(A, B, C) becomes int(B, C) and then int(C).
template <size_t N, typename R, typename First, typename... Rest>
requires(N > 0) struct DropParameters<N, R(First, Rest...)> {
  using Type = typename DropParameters<N - 1, R(Rest...)>::Type;
};

template <typename Signature>
inline constexpr size_t kArity = 0;
template <typename R, typename... Args>
inline constexpr size_t kArity<R(Args...)> = sizeof...(Args);

// Bound arguments, stored by value in binding order.
template <typename... Ts>
struct BoundArgs {};

template <typename Head, typename... Tail>
struct BoundArgs<Head, Tail...> {
  // Builds the head from the first argument and hands the rest down, so values are forwarded
  // straight into nested slots.
  template <typename H, typename... T>
  explicit BoundArgs(H&& head_arg, T&&... tail_args)
      : head(std::forward<H>(head_arg)), tail(std::forward<T>(tail_args)...) {}

  Head head;
  [[no_unique_address]] BoundArgs<Tail...> tail;
};

template <size_t I, typename Storage>
decltype(auto) GetBoundArg(Storage& storage) {
  if constexpr (I == 0) {
    // The parentheses make decltype(auto) yield a reference to the stored value. Without them it
    // would return a copy, which fails for move-only types.
    return (storage.head);
  } else {
    return GetBoundArg<I - 1>(storage.tail);
  }
}

// How a stored argument is handed to the target.
template <typename Stored>
struct Unwrapper {
  template <typename U>
  static U&& Unwrap(U&& value) {
    return std::forward<U>(value);
  }
};
template <typename T>
struct Unwrapper<UnretainedWrapper<T>> {
  static T* Unwrap(const UnretainedWrapper<T>& wrapper) {
    return wrapper.get();
  }
};

// Declared only, for use in decltype. It steps over the receiver's slot: indices 0, 1 become 1, 2.
template <size_t... I>
std::index_sequence<(I + 1)...> ShiftIndices(std::index_sequence<I...>);

// The void for an empty pack lets BoundState name its first bound type even when nothing is bound.
template <typename... Ts>
struct FirstType {
  using Type = void;
};
template <typename First, typename... Rest>
struct FirstType<First, Rest...> {
  using Type = First;
};

// One binding's heap block: the common head, then the target, then the
// bound arguments. `kIsOnce` bindings move their arguments into the target;
// repeating ones lend them as const references.
template <bool kIsOnce, typename Functor, typename... Bound>
class BoundState final : public CallbackState {
 public:
  using Traits = FunctorTraits<Functor>;
  using FirstBound = typename FirstType<Bound...>::Type;

  // Only a method whose first bound argument is a WeakRef is skipped when its receiver is gone. A
  // WeakRef bound to a plain function or lambda is passed on like any other value.
  static constexpr bool kIsWeakMethod = Traits::kIsMethod &&
                                        sizeof...(Bound) > 0 &&
                                        kIsWeakRef<std::decay_t<FirstBound>>;

  static_assert(sizeof...(Bound) <= kArity<typename Traits::RunType>,
                "More arguments bound than the target takes.");
  static_assert(!(Traits::kIsMethod && sizeof...(Bound) > 0 &&
                  std::is_pointer_v<FirstBound>),
                "Bind a raw method receiver through base::Unretained, or "
                "bind a SharedRef or a WeakRef to it.");
  // A repeating binding would use up the inner callback on its first run and find it empty on the
  // next.
  static_assert(kIsOnce || !kIsOnceCallback<Functor>,
                "A OnceCallback can only be bound into a OnceCallback.");

  using UnboundRunType =
      typename DropParameters<sizeof...(Bound), typename Traits::RunType>::Type;

  // The head gets plain function pointers that know the full type, so a callback can run, destroy
  // and query the state through CallbackState alone.
  template <typename F, typename... Args>
  BoundState(InvokeFunctionStorage invoke, F&& functor, Args&&... args)
      : CallbackState(invoke, &DestroyState, QueryFor()),
        functor_(std::forward<F>(functor)),
        bound_args_(std::forward<Args>(args)...) {}

  template <typename R, typename... RunArgs>
  R Call(RunArgs&&... run_args) {
    if constexpr (kIsWeakMethod) {
      static_assert(std::is_void_v<R>,
                    "A method bound to a WeakRef must return void: it may "
                    "not run.");
      const auto& receiver = GetBoundArg<0>(bound_args_);
      // A receiver that is gone ends the call before any bound argument is moved out.
      if (!receiver) {
        return;
      }
      // Taking the pointer checks the receiver again.
      CallWeak(receiver.get(),
               decltype(ShiftIndices(
                   std::make_index_sequence<sizeof...(Bound) - 1>())){},
               std::forward<RunArgs>(run_args)...);
    } else {
      return CallWith(std::index_sequence_for<Bound...>{},
                      std::forward<RunArgs>(run_args)...);
    }
  }

 private:
  // Private, so that a state ends through DestroyState, which casts back to the full type and so
  // destroys the target and the bound arguments too.
  ~BoundState() = default;

  static void DestroyState(const CallbackState* state) {
    delete static_cast<const BoundState*>(state);
  }

  // The two answers are not opposites: a null object pointer under a live flag is cancelled and
  // still maybe valid.
  static bool QueryCancellationForWeakReceiver(const CallbackState* state,
                                               CancellationQueryMode mode) {
    const auto& receiver =
        GetBoundArg<0>(static_cast<const BoundState*>(state)->bound_args_);
    if (mode == CancellationQueryMode::kIsCancelled) {
      return !receiver;
    }
    return receiver.MaybeValid();
  }

  static constexpr QueryFunction QueryFor() {
    if constexpr (kIsWeakMethod) {
      return &QueryCancellationForWeakReceiver;
    } else {
      return &CallbackState::DefaultQuery;
    }
  }

  // A once binding moves the stored value out, which works because it runs at most once. A
  // repeating binding gives const access, so every run starts from the same values; a target that
  // wants a bound move-only value by value does not compile there.
  template <size_t I>
  decltype(auto) Pass() {
    auto& stored = GetBoundArg<I>(bound_args_);
    using Stored = std::remove_reference_t<decltype(stored)>;
    if constexpr (kIsOnce) {
      return Unwrapper<Stored>::Unwrap(std::move(stored));
    } else {
      return Unwrapper<Stored>::Unwrap(std::as_const(stored));
    }
  }

  template <size_t... I, typename... RunArgs>
  decltype(auto) CallWith(std::index_sequence<I...>, RunArgs&&... run_args) {
    return InvokeFunctor(Pass<I>()..., std::forward<RunArgs>(run_args)...);
  }

  template <typename Receiver, size_t... I, typename... RunArgs>
  void CallWeak(Receiver* receiver,
                std::index_sequence<I...>,
                RunArgs&&... run_args) {
    std::invoke(functor_, receiver, Pass<I>()...,
                std::forward<RunArgs>(run_args)...);
  }

  // Callbacks are run through Run, a once callback as an rvalue because running consumes it. A
  // repeating binding calls other targets as const, so a lambda marked mutable does not compile
  // there.
  template <typename... Args>
  decltype(auto) InvokeFunctor(Args&&... args) {
    if constexpr (kIsOnceCallback<Functor>) {
      return std::move(functor_).Run(std::forward<Args>(args)...);
    } else if constexpr (kIsRepeatingCallback<Functor>) {
      return functor_.Run(std::forward<Args>(args)...);
    } else if constexpr (kIsOnce) {
      return std::invoke(std::move(functor_), std::forward<Args>(args)...);
    } else {
      return std::invoke(std::as_const(functor_), std::forward<Args>(args)...);
    }
  }

  Functor functor_;
  [[no_unique_address]] BoundArgs<Bound...> bound_args_;
};

// The invoke function stored in the head: casts the state back and runs it.
template <typename State, typename Signature>
struct Invoker;
template <typename State, typename R, typename... RunArgs>
struct Invoker<State, R(RunArgs...)> {
  // This signature must stay identical to InvokeFunction in the callback classes, which cast the
  // stored pointer back to that type before the call; calling through another function type is
  // undefined behavior.
  static R Run(CallbackState* state, RunArgs&&... run_args) {
    return static_cast<State*>(state)->template Call<R>(
        std::forward<RunArgs>(run_args)...);
  }
};

// Makes the state of one binding and the callback that owns it.
template <bool kIsOnce,
          template <typename>
          class CallbackType,
          typename Functor,
          typename... Args>
auto Bind(Functor&& functor, Args&&... args) {
  using State =
      BoundState<kIsOnce, std::decay_t<Functor>, std::decay_t<Args>...>;
  using RunType = typename State::UnboundRunType;
  using Run = Invoker<State, RunType>;
  // Types were decayed, so an argument given by reference is stored as a copy. The callback takes
  // over the new state's first reference. Binding 6 to a target of int(int, int) gives a callback
  // of int(int).
  return CallbackType<RunType>(new State(
      reinterpret_cast<CallbackState::InvokeFunctionStorage>(&Run::Run),
      std::forward<Functor>(functor), std::forward<Args>(args)...));
}

}  // namespace base::internal

#endif  // BASE_FUNCTIONAL_BIND_INTERNAL_H_
