/*
 * Samples one thread: copies its stack, walks the copy with the client's unwinders and gives the
 * frames to the recorder. Initialize must come before the first sample, because it fills the
 * shared unwinder list and creates the task runner. Walks happen inside RecordStackFrames until
 * the runner has answered a first empty task; after that they run on the runner and DeliverSample
 * receives the frames as a reply. The unwind state is shared with those tasks, which keeps the
 * unwinders alive while a walk is queued.
 */
#include "base/profiler/stack_sampler.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/profiler/module_registry.h"
#include "base/profiler/sample_metadata.h"
#include "base/profiler/suspendable_thread_delegate.h"
#include "base/task/thread_pool.h"

namespace base {
namespace {

// Only a starting capacity; a deeper stack makes the vector grow.
constexpr size_t kReservedFrames = 128;

// Runs its closure when the last reference goes.
class RunOnRelease : public ThreadSafeRefCounted<RunOnRelease> {
 public:
  explicit RunOnRelease(OnceClosure closure) : closure_(std::move(closure)) {}

 private:
  friend class ThreadSafeRefCounted<RunOnRelease>;
  // Runs on whichever thread drops the last reference.
  ~RunOnRelease() { std::move(closure_).Run(); }

  OnceClosure closure_;
};

}  // namespace

// The registry is read through the member, since the parameter has already been moved from;
// `recorder_` must therefore be declared before `module_registry_`.
UnwindState::UnwindState(std::unique_ptr<ProfileRecorder> recorder)
    : recorder_(std::move(recorder)),
      module_registry_(recorder_->GetModuleRegistry()) {}

UnwindState::~UnwindState() = default;

// static
std::unique_ptr<StackSampler> StackSampler::Create(
    DWORD thread_id,
    SharedRef<UnwindState> unwind_state,
    UnwinderFactory factory) {
  return std::make_unique<StackSampler>(
      std::make_unique<ThreadStackCopier>(
          std::make_unique<SuspendableThreadDelegateWin>(thread_id)),
      std::move(unwind_state), std::move(factory));
}

StackSampler::StackSampler(std::unique_ptr<ThreadStackCopier> copier,
                           SharedRef<UnwindState> unwind_state,
                           UnwinderFactory factory)
    : copier_(std::move(copier)),
      unwinder_factory_(std::move(factory)),
      unwind_state_(std::move(unwind_state)) {
  // Initialize runs the factory without checking it again.
  CHECK(!unwinder_factory_.is_null());
}

StackSampler::~StackSampler() = default;

void StackSampler::Initialize() {
  std::vector<std::unique_ptr<FrameUnwinder>> unwinders =
      std::move(unwinder_factory_).Run();
  // The factory's last unwinder is consulted first.
  auto& queue = unwind_state_->unwinders();
  // Pushing to the front reverses the order: a factory result of A, B is consulted as B, A.
  for (auto& unwinder : unwinders)
    queue.push_front(std::move(unwinder));
  for (auto& unwinder : queue) {
    // Set before the notification, so an unwinder can already use the registry inside
    // OnRegistryAttached.
    unwinder->set_module_registry(unwind_state_->module_registry());
    unwinder->OnRegistryAttached();
  }
  unwind_runner_ = CreateSequenceTaskRunner(TaskAttributes());
  // Until the pool has run this, samples are unwound here.
  unwind_runner_->PostTaskAndReply(
      Location("Initialize", __FILE__, 110), BindOnce([] {}),
      BindOnce(&StackSampler::OnPoolReady, weak_factory_.GetWeakRef()));
}

void StackSampler::RecordStackFrames(StackCopyBuffer* buffer,
                                     DWORD thread_id,
                                     OnceClosure done) {
  // Capture states are created before the copy because nothing may allocate while the sampled
  // thread is stopped.
  CaptureList captures;
  for (auto& unwinder : unwind_state_->unwinders())
    captures.emplace_back(unwinder.get(), unwinder->CreateCaptureState());

  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  CONTEXT context;
  ProfileRecorder* const recorder = unwind_state_->recorder();
  bool copied = false;
  {
    // The enclosing block releases the metadata lock as soon as the copy ends, before modules are
    // refreshed and frames walked.
    MetadataReader reader(SampleMetadataStore::Instance(), thread_id);
    // Built ahead of the copy, since constructing a std::function may allocate; its body runs
    // while the thread is stopped.
    const std::function<void()> during_copy = [&] {
      for (auto& [unwinder, state] : captures)
        unwinder->NoteStackCopy(state.get());
      recorder->CaptureMetadata(reader);
    };
    copied = copier_->CopyThreadStack(buffer, &stack_top, &timestamp, &context,
                                      during_copy);
  }
  // A failed copy still yields a sample, with no frames, and still runs `done`, so the caller is
  // not left waiting.
  if (!copied) {
    recorder->RecordSample({},
                           timestamp.is_null() ? TimeTicks::Now() : timestamp);
    std::move(done).Run();
    return;
  }
  for (auto& [unwinder, state] : captures)
    unwinder->RefreshModules(state.get());

  if (pool_ready_) {
    // The walk outlasts this call while `buffer` belongs to the caller, so it gets its own copy.
    // `stack_top` and `context` are passed by pointer here and must be bound only afterwards.
    std::shared_ptr<StackCopyBuffer> copy =
        ThreadStackCopier::DuplicateCopiedStack(*buffer, &stack_top, &context);
    // `copy` is not read by name but keeps the stack memory alive during the walk. `state` does
    // the same for the unwinders, which `captures` holds as raw pointers.
    auto walk = [](SharedRef<UnwindState> state, CaptureList captures,
                   CONTEXT context, std::shared_ptr<StackCopyBuffer> copy,
                   uintptr_t stack_top) {
      return WalkFrames(state->module_registry(), &context, stack_top,
                        &captures);
    };
    unwind_runner_->PostTaskAndReplyWithResult(
        Location("RecordStackFrames", __FILE__, 264),
        BindOnce(walk, unwind_state_, std::move(captures), context,
                 std::move(copy), stack_top),
        BindOnce(&StackSampler::DeliverSample, weak_factory_.GetWeakRef(),
                 std::move(done), timestamp));
    return;
  }
  DeliverSample(std::move(done), timestamp,
                WalkFrames(unwind_state_->module_registry(), &context,
                           stack_top, &captures));
}

void StackSampler::DeliverSample(OnceClosure done,
                                 TimeTicks timestamp,
                                 std::vector<StackFrame> frames) {
  // Recorded before `done` runs, so whoever continues from there finds the sample already
  // delivered.
  unwind_state_->recorder()->RecordSample(std::move(frames), timestamp);
  std::move(done).Run();
}

void StackSampler::Stop(OnceClosure done) {
  // Until the pool is ready every sample is walked and delivered in place, so nothing can be
  // pending.
  if (!pool_ready_) {
    std::move(done).Run();
    return;
  }
  // The runner is sequenced and replies keep their order: the reply's
  // reference goes after every unwind queued before it has delivered.
  SharedRef<RunOnRelease> holder(new RunOnRelease(std::move(done)));
  unwind_runner_->PostTaskAndReply(
      Location("Stop", __FILE__, 129), BindOnce([] {}),
      BindOnce([](SharedRef<RunOnRelease>) {}, holder));
}

// static
std::vector<StackFrame> StackSampler::WalkFrames(ModuleRegistry* registry,
                                                 CONTEXT* thread_context,
                                                 uintptr_t stack_top,
                                                 CaptureList* captures) {
  std::vector<StackFrame> frames;
  frames.reserve(kReservedFrames);
  // The walk starts from the copied instruction pointer, so there is always a last frame for
  // Claims to examine.
  frames.push_back(
      StackFrame{thread_context->Rip,
                 registry ? registry->ModuleFor(thread_context->Rip) : nullptr,
                 {}});
  while (true) {
    // Each round searches from the front again, so an earlier unwinder can take over as soon as it
    // claims the newest frame.
    auto claiming = captures->begin();
    for (; claiming != captures->end(); ++claiming) {
      if (claiming->first->Claims(frames.back()))
        break;
    }
    if (claiming == captures->end())
      break;
    // Another round needs both a request for a different unwinder and at least one new frame.
    // Going from 1 frame to 4 continues; staying at 4 stops, because the same unwinder could claim
    // the same last frame forever.
    const size_t before = frames.size();
    const UnwindOutcome outcome = claiming->first->UnwindFrames(
        claiming->second.get(), thread_context, stack_top, &frames);
    if (outcome != UnwindOutcome::kNeedsOtherUnwinder ||
        frames.size() == before)
      break;
  }
  return frames;
}

}  // namespace base
