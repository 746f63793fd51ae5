// One sample of one thread: stop it, copy its stack, resume it, and unwind
// the copy with the client's unwinders, on the sampling thread at first and
// on a pool sequence once the pool has shown that it runs.
#ifndef BASE_PROFILER_STACK_SAMPLER_H_
#define BASE_PROFILER_STACK_SAMPLER_H_

#include <windows.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/profiler/profile_recorder.h"
#include "base/profiler/thread_stack_copier.h"
#include "base/task/task_runner.h"

namespace base {

using UnwinderFactory =
    OnceCallback<std::vector<std::unique_ptr<FrameUnwinder>>()>;

// What the sampler and its pending unwinds share.
class UnwindState : public ThreadSafeRefCounted<UnwindState> {
 public:
  explicit UnwindState(std::unique_ptr<ProfileRecorder> recorder);
  UnwindState(const UnwindState&) = delete;
  UnwindState& operator=(const UnwindState&) = delete;

  ProfileRecorder* recorder() const { return recorder_.get(); }
  ModuleRegistry* module_registry() const { return module_registry_; }
  // Consulted front first.
  std::deque<std::unique_ptr<FrameUnwinder>>& unwinders() { return unwinders_; }

 private:
  friend class ThreadSafeRefCounted<UnwindState>;
  ~UnwindState();

  std::unique_ptr<ProfileRecorder> recorder_;
  std::deque<std::unique_ptr<FrameUnwinder>> unwinders_;
  ModuleRegistry* const module_registry_;
};

// An unwinder with the state it captured for one sample.
using CaptureList = std::vector<
    std::pair<FrameUnwinder*, std::unique_ptr<UnwinderCaptureState>>>;

class StackSampler {
 public:
  // A sampler of the thread `thread_id` (which must exist while the sampler
  // lives). `factory` must be present.
  static std::unique_ptr<StackSampler> Create(
      DWORD thread_id,
      SharedRef<UnwindState> unwind_state,
      UnwinderFactory factory);

  StackSampler(std::unique_ptr<ThreadStackCopier> copier,
               SharedRef<UnwindState> unwind_state,
               UnwinderFactory factory);
  StackSampler(const StackSampler&) = delete;
  StackSampler& operator=(const StackSampler&) = delete;
  ~StackSampler();

  // Prepares the unwinders and creates the pool sequence for the walks.
  void Initialize();
  // Takes one sample, hands it to the recorder, then runs `done`.
  void RecordStackFrames(StackCopyBuffer* buffer,
                         DWORD thread_id,
                         OnceClosure done);
  // Runs `done` once every unwind queued before has delivered its sample.
  void Stop(OnceClosure done);

  bool pool_ready() const { return pool_ready_; }
  ProfileRecorder* recorder() const { return unwind_state_->recorder(); }

  // The frames of a copied stack: the first from the context's Rip, then
  // what the claiming unwinders add.
  static std::vector<StackFrame> WalkFrames(ModuleRegistry* registry,
                                            CONTEXT* thread_context,
                                            uintptr_t stack_top,
                                            CaptureList* captures);

 private:
  void OnPoolReady() { pool_ready_ = true; }
  void DeliverSample(OnceClosure done,
                     TimeTicks timestamp,
                     std::vector<StackFrame> frames);

  std::unique_ptr<ThreadStackCopier> copier_;
  UnwinderFactory unwinder_factory_;
  SharedRef<SequenceTaskRunner> unwind_runner_;
  SharedRef<UnwindState> unwind_state_;
  bool pool_ready_ = false;
  WeakRefFactory<StackSampler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLER_H_
