// Runs a callback on a chosen sequence whenever one handle meets a signal
// condition. With manual arming the owner re-arms after each notification,
// so a busy handle costs no trap events while the owner drains it.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_
#define MOJO_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_

#include <stdint.h>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/task_runner.h"
#include "mojo/public/c/system/types.h"

namespace mojo {

class SimpleWatcher {
 public:
  enum class ArmingPolicy : uint32_t { kAutomatic = 0, kManual = 1 };

  // (result, state): 0 the condition is met, 9 it can never be met again,
  // 1 the watch ended because the handle was closed.
  using ReadyCallbackWithState =
      base::RepeatingCallback<void(MojoResult, const MojoHandleSignalsState&)>;
  using ReadyCallback = base::RepeatingCallback<void(MojoResult)>;

  // A null `runner` means the current sequence's.
  SimpleWatcher(const base::Location& from_here,
                ArmingPolicy arming_policy,
                base::SharedRef<base::SequenceTaskRunner> runner = nullptr,
                const char* handler_tag = nullptr);
  SimpleWatcher(const SimpleWatcher&) = delete;
  SimpleWatcher& operator=(const SimpleWatcher&) = delete;
  ~SimpleWatcher();

  // Only while not watching.
  MojoResult Watch(MojoHandle handle,
                   MojoHandleSignals signals,
                   MojoTriggerCondition condition,
                   ReadyCallbackWithState callback);
  MojoResult Watch(MojoHandle handle,
                   MojoHandleSignals signals,
                   ReadyCallback callback);
  // Stops watching; nothing more is notified.
  void Cancel();
  // Arms once. On 9 a condition is already met, or can never be, and the
  // ready result and state are given out.
  MojoResult Arm(MojoResult* ready_result = nullptr,
                 MojoHandleSignalsState* ready_state = nullptr);
  // Arms, or posts the notification when a condition is met already.
  void ArmOrNotify();

  bool IsWatching() const { return static_cast<bool>(context_); }
  MojoHandle handle() const { return handle_; }
  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }

 private:
  class Context;

  static void Notify(const MojoTrapEvent* event);
  void OnHandleReady(uint32_t watch_id,
                     MojoResult result,
                     const MojoHandleSignalsState& state);

  const ArmingPolicy arming_policy_;
  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  const bool is_default_task_runner_;
  MojoHandle trap_handle_ = 0;
  base::SharedRef<Context> context_;
  MojoHandle handle_ = 0;
  uint32_t watch_id_ = 0;
  ReadyCallbackWithState callback_;
  const char* const handler_tag_;
  base::WeakRefFactory<SimpleWatcher> weak_factory_{this};
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_
