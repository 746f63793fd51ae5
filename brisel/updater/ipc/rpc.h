// What a client call of another process's service answers: its value, or
// the transport's error (the failing HRESULT over COM, 75035 over mojo),
// and the callback helpers the clients build their replies with.
#ifndef BRISEL_UPDATER_IPC_RPC_H_
#define BRISEL_UPDATER_IPC_RPC_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace updater {

using RpcError = int32_t;

// The error of every call that the mojo transport dropped.
inline constexpr RpcError kErrorIpcDisconnect = 75035;

template <typename T>
class RpcResult {
 public:
  RpcResult(T value) : value_(std::move(value)) {}  // NOLINT: a value
  static RpcResult Error(RpcError error) { return RpcResult(error, 0); }

  bool has_value() const { return value_.has_value(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  RpcError error() const {
    CHECK(!has_value());
    return error_;
  }

 private:
  RpcResult(RpcError error, int) : error_(error) {}
  std::optional<T> value_;
  RpcError error_ = 0;
};

namespace internal {

// Runs its callback with the default arguments when destroyed unrun.
template <typename... Args>
class DefaultReplyHolder {
 public:
  DefaultReplyHolder(base::OnceCallback<void(Args...)> callback,
                     std::tuple<std::decay_t<Args>...> defaults)
      : callback_(std::move(callback)), defaults_(std::move(defaults)) {}
  DefaultReplyHolder(const DefaultReplyHolder&) = delete;
  DefaultReplyHolder& operator=(const DefaultReplyHolder&) = delete;
  ~DefaultReplyHolder() {
    if (callback_) {
      std::apply(
          [this](auto&&... args) {
            std::move(callback_).Run(std::forward<decltype(args)>(args)...);
          },
          std::move(defaults_));
    }
  }
  void Run(Args... args) {
    std::move(callback_).Run(std::forward<Args>(args)...);
  }

 private:
  base::OnceCallback<void(Args...)> callback_;
  std::tuple<std::decay_t<Args>...> defaults_;
};

// Posts its callback's run to `runner`, and its destruction too, so the
// callback never runs nor dies on another sequence.
template <typename... Args>
class PostingHolder {
 public:
  PostingHolder(base::SharedRef<base::SequenceTaskRunner> runner,
                base::OnceCallback<void(Args...)> callback)
      : runner_(std::move(runner)),
        callback_(std::make_unique<base::OnceCallback<void(Args...)>>(
            std::move(callback))) {}
  PostingHolder(const PostingHolder&) = delete;
  PostingHolder& operator=(const PostingHolder&) = delete;
  ~PostingHolder() {
    if (callback_)
      runner_->DeleteSoon(FROM_HERE, std::move(callback_));
  }
  void Run(Args... args) {
    runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::unique_ptr<base::OnceCallback<void(Args...)>> callback,
               std::decay_t<Args>... args) {
              std::move(*callback).Run(std::move(args)...);
            },
            std::move(callback_), std::decay_t<Args>(std::move(args))...));
  }

 private:
  base::SharedRef<base::SequenceTaskRunner> runner_;
  std::unique_ptr<base::OnceCallback<void(Args...)>> callback_;
};

}  // namespace internal

// A callback that runs `callback` with its arguments, or with `defaults`
// when destroyed unrun: a dropped reply still answers.
template <typename... Args, typename... Defaults>
base::OnceCallback<void(Args...)> WithDefaultReply(
    base::OnceCallback<void(Args...)> callback,
    Defaults&&... defaults) {
  auto holder = std::make_unique<internal::DefaultReplyHolder<Args...>>(
      std::move(callback),
      std::tuple<std::decay_t<Args>...>(std::forward<Defaults>(defaults)...));
  return base::BindOnce(
      [](std::unique_ptr<internal::DefaultReplyHolder<Args...>> holder,
         Args... args) { holder->Run(std::forward<Args>(args)...); },
      std::move(holder));
}

// A callback that, run anywhere, runs `callback` on `runner`.
template <typename... Args>
base::OnceCallback<void(Args...)> BindPostTask(
    base::SharedRef<base::SequenceTaskRunner> runner,
    base::OnceCallback<void(Args...)> callback) {
  auto holder = std::make_unique<internal::PostingHolder<Args...>>(
      std::move(runner), std::move(callback));
  return base::BindOnce(
      [](std::unique_ptr<internal::PostingHolder<Args...>> holder,
         Args... args) { holder->Run(std::forward<Args>(args)...); },
      std::move(holder));
}

template <typename... Args>
base::RepeatingCallback<void(Args...)> BindPostTask(
    base::SharedRef<base::SequenceTaskRunner> runner,
    base::RepeatingCallback<void(Args...)> callback) {
  return base::BindRepeating(
      [](const base::SharedRef<base::SequenceTaskRunner>& runner,
         const base::RepeatingCallback<void(Args...)>& callback, Args... args) {
        runner->PostTask(
            FROM_HERE,
            base::BindOnce(callback, std::decay_t<Args>(std::move(args))...));
      },
      std::move(runner), std::move(callback));
}

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_RPC_H_
