/*
 * Tests StackSampler on live threads and on fakes. ThreadInChain parks a thread in a known chain
 * of three calls, the sampler copies and walks that stack with TableUnwinder, and
 * RecordingRecorder keeps the samples so that ChainFrames can count the chain's functions in them.
 * Samples arrive either inside RecordStackFrames, before the pool has answered, or later as
 * replies that need the test's run loop to turn. The last two tests use a delegate that cannot be
 * suspended and unwinders that refuse what they are asked.
 */
#include "base/profiler/stack_sampler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/profiler/module_registry.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_thread_pool.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Walks a copied stack with the unwind tables of the images (what a
// profiling client's native unwinder does).
class TableUnwinder : public FrameUnwinder {
 public:
  explicit TableUnwinder(std::vector<std::string>* log = nullptr) : log_(log) {}

  bool Claims(const StackFrame& frame) const override {
    return frame.module != nullptr;
  }
  void OnRegistryAttached() override {
    if (log_)
      log_->push_back(module_registry() ? "attached" : "attached, no registry");
  }
  // Steps `context` from callee to caller in place, one frame per pass. The frame that `context`
  // describes on entry is already in the sample, so a pass appends only the caller it has found.
  UnwindOutcome UnwindFrames(UnwinderCaptureState*,
                             CONTEXT* context,
                             uintptr_t stack_top,
                             std::vector<StackFrame>* frames) override {
    while (true) {
      DWORD64 image_base = 0;
      RUNTIME_FUNCTION* function =
          ::RtlLookupFunctionEntry(context->Rip, &image_base, nullptr);
      if (function) {
        void* handler_data = nullptr;
        DWORD64 establisher = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context->Rip,
                           function, context, &handler_data, &establisher,
                           nullptr);
      } else {
        // A leaf: its return address is on top of the stack.
        if (context->Rsp + 8 > stack_top)
          return UnwindOutcome::kStopped;
        // Does by hand what a return would: with Rsp at 0x1000 the eight bytes there become Rip,
        // and Rsp moves to 0x1008. The check above wants all eight bytes below the top, so a top
        // of 0x1004 ends the walk instead.
        context->Rip = *reinterpret_cast<const DWORD64*>(context->Rsp);
        context->Rsp += 8;
      }
      // Tested before the push, so the zero return address or used-up stack that marks the
      // thread's base does not become a frame.
      if (context->Rip == 0 || context->Rsp >= stack_top)
        return UnwindOutcome::kReachedBottom;
      const ModuleRecord* module = module_registry()->ModuleFor(context->Rip);
      // Recorded before its module is tested, so an address without a module still shows in the
      // sample. Claims would refuse that frame, which is why the walk then leaves it to another
      // unwinder.
      frames->push_back(StackFrame{context->Rip, module, {}});
      if (!module)
        return UnwindOutcome::kNeedsOtherUnwinder;
    }
  }

 private:
  std::vector<std::string>* const log_;
};

class RecordingRecorder : public ProfileRecorder {
 public:
  ModuleRegistry* GetModuleRegistry() override { return &registry_; }
  void RecordSample(std::vector<StackFrame> frames,
                    TimeTicks timestamp) override {
    samples.push_back(std::move(frames));
    timestamps.push_back(timestamp);
  }
  void FinishProfile(TimeDelta, TimeDelta) override {}

  std::vector<std::vector<StackFrame>> samples;
  std::vector<TimeTicks> timestamps;

 private:
  ModuleRegistry registry_;
};

// `log` is bound as a bare pointer and passed on to the unwinder, so it must outlive the sampler
// built with this factory. The callback can run once, so each sampler needs a factory of its own.
UnwinderFactory FactoryOf(std::vector<std::string>* log = nullptr) {
  return BindOnce(
      [](std::vector<std::string>* log) {
        std::vector<std::unique_ptr<FrameUnwinder>> unwinders;
        unwinders.push_back(std::make_unique<TableUnwinder>(log));
        return unwinders;
      },
      log);
}

// The code range of the function that holds `address`.
bool InFunctionOf(const void* function, uintptr_t address) {
  DWORD64 image_base = 0;
  const RUNTIME_FUNCTION* entry = ::RtlLookupFunctionEntry(
      reinterpret_cast<DWORD64>(function), &image_base, nullptr);
  // The entry holds offsets from the image base, and its end is exclusive: base 0x140000000 with
  // offsets 0x1000 and 0x1040 covers 0x140001000 to 0x14000103F. A function without an entry
  // matches no address.
  return entry && address >= image_base + entry->BeginAddress &&
         address < image_base + entry->EndAddress;
}

// Set from inside ChainInner, which tells the test that all three calls are on the thread's stack.
std::atomic<bool> g_in_chain{false};
// Read with the compiler's builtin, which is always inline: the test
// build's out-of-line std::atomic<bool>::load would be a frame of its own
// above ChainInner whenever the sample lands in it.
bool g_leave_chain = false;

__attribute__((noinline)) void ChainInner() {
  g_in_chain = true;
  while (!__atomic_load_n(&g_leave_chain, __ATOMIC_ACQUIRE))
    asm volatile("pause" ::: "memory");
}
__attribute__((noinline)) void ChainMiddle() {
  ChainInner();
  // Work after the call keeps it from becoming a tail jump, which would take ChainMiddle's frame
  // off the stack and leave ChainFrames short of three.
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void ChainOuter() {
  ChainMiddle();
  asm volatile("" ::: "memory");
}

// A thread of the test that waits inside ChainOuter > ChainMiddle >
// ChainInner until the test lets it go.
class ThreadInChain {
 public:
  ThreadInChain() {
    // Both flags are globals that an earlier ThreadInChain has left set, so they are cleared
    // before the new thread starts. Sharing them also means that only one such thread should live
    // at a time.
    g_in_chain = false;
    __atomic_store_n(&g_leave_chain, false, __ATOMIC_RELEASE);
    thread_ = std::thread([this] {
      // Stored before the chain is entered, so id() is valid once the constructor returns.
      id_ = ::GetCurrentThreadId();
      ChainOuter();
    });
    while (!g_in_chain.load())
      std::this_thread::yield();
  }
  ~ThreadInChain() {
    // Has to precede the join, since the thread spins until it sees the flag.
    __atomic_store_n(&g_leave_chain, true, __ATOMIC_RELEASE);
    thread_.join();
  }
  DWORD id() const { return id_; }

 private:
  std::atomic<DWORD> id_{0};
  std::thread thread_;
};

int ChainFrames(const std::vector<StackFrame>& frames) {
  int count = 0;
  for (const StackFrame& frame : frames) {
    for (const void* function : {reinterpret_cast<const void*>(&ChainInner),
                                 reinterpret_cast<const void*>(&ChainMiddle),
                                 reinterpret_cast<const void*>(&ChainOuter)}) {
      count += InFunctionOf(function, frame.instruction_pointer);
    }
  }
  return count;
}

// `state_` owns the recorder; the bare pointer is kept for reading results. Members are destroyed
// in reverse order, so the pool and then the executor go before the fixture's reference to the
// state.
class StackSamplerTest : public testing::Test {
 protected:
  RecordingRecorder* recorder_ = new RecordingRecorder();
  SharedRef<UnwindState> state_{
      new UnwindState(std::unique_ptr<ProfileRecorder>(recorder_))};
  SingleThreadTaskExecutor executor_;
  test::ScopedThreadPool pool_;
};

TEST_F(StackSamplerTest, ASampleOfAStoppedThreadHoldsItsCallChain) {
  ThreadInChain target;
  std::vector<std::string> log;
  std::unique_ptr<StackSampler> sampler =
      StackSampler::Create(target.id(), state_, FactoryOf(&log));
  sampler->Initialize();
  // The single entry shows that the unwinder was attached once, with the registry already in place
  // when the hook ran.
  EXPECT_EQ(log, std::vector<std::string>{"attached"});
  // Before the pool has answered, the walk runs here and the sample is
  // delivered before the call returns.
  ASSERT_FALSE(sampler->pool_ready());
  StackCopyBuffer buffer;
  bool done = false;
  sampler->RecordStackFrames(&buffer, target.id(),
                             BindOnce([](bool* done) { *done = true; }, &done));
  EXPECT_TRUE(done);
  ASSERT_EQ(recorder_->samples.size(), 1u);
  const std::vector<StackFrame>& frames = recorder_->samples[0];
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(InFunctionOf(reinterpret_cast<const void*>(&ChainInner),
                           frames[0].instruction_pointer));
  EXPECT_EQ(ChainFrames(frames), 3);
  // The innermost frames lie in the test program.
  ASSERT_NE(frames[0].module, nullptr);
  EXPECT_EQ(frames[0].module->BaseAddress(),
            reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr)));
  // Compares pointers, so two addresses in one image must get the same record from the registry.
  EXPECT_EQ(frames[1].module, frames[0].module);
}

TEST_F(StackSamplerTest, OnceThePoolRunsSamplesAreUnwoundThereInOrder) {
  ThreadInChain target;
  std::unique_ptr<StackSampler> sampler =
      StackSampler::Create(target.id(), state_, FactoryOf());
  sampler->Initialize();
  ASSERT_TRUE(test::RunUntil([&] { return sampler->pool_ready(); }));
  StackCopyBuffer buffer;
  std::vector<int> delivered;
  for (int i = 0; i < 3; ++i) {
    sampler->RecordStackFrames(&buffer, target.id(),
                               BindOnce([](std::vector<int>* delivered,
                                           int i) { delivered->push_back(i); },
                                        &delivered, i));
  }
  // The walks run on the pool; their samples come back as replies.
  EXPECT_TRUE(delivered.empty());
  // Filled in by Stop's own callback, since a check after the loop could not tell whether Stop had
  // waited for the third sample.
  size_t delivered_at_stop = 0;
  bool stopped = false;
  sampler->Stop(BindOnce(
      [](std::vector<int>* delivered, size_t* at_stop, bool* stopped) {
        *at_stop = delivered->size();
        *stopped = true;
      },
      &delivered, &delivered_at_stop, &stopped));
  ASSERT_TRUE(test::RunUntil([&] { return stopped; }));
  EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(delivered_at_stop, 3u);
  ASSERT_EQ(recorder_->samples.size(), 3u);
  for (const std::vector<StackFrame>& frames : recorder_->samples)
    EXPECT_EQ(ChainFrames(frames), 3);
}

// The current thread's id will do because no sample is taken; a thread that suspended itself could
// not resume itself.
TEST_F(StackSamplerTest, StopBeforeThePoolAnswersRunsAtOnce) {
  std::unique_ptr<StackSampler> sampler =
      StackSampler::Create(::GetCurrentThreadId(), state_, FactoryOf());
  sampler->Initialize();
  bool stopped = false;
  sampler->Stop(BindOnce([](bool* stopped) { *stopped = true; }, &stopped));
  EXPECT_TRUE(stopped);
}

// The delegate refuses to be suspended, so there is nothing to resume, and a call to Resume fails
// the test. The recorder must still get one sample, empty but with a time, and `done` must run
// exactly once.
TEST_F(StackSamplerTest, AFailedCopyGivesASampleWithoutFrames) {
  class Unstoppable : public SuspendableThreadDelegate {
   public:
    DWORD ThreadId() const override { return 7; }
    uintptr_t StackBase() const override { return 0; }
    bool Suspend() override { return false; }
    void Resume() override { ADD_FAILURE() << "resumed"; }
    bool ReadContext(CONTEXT*) override { return false; }
    bool CanCopyFrom(uintptr_t) const override { return true; }
  };
  StackSampler sampler(
      std::make_unique<ThreadStackCopier>(std::make_unique<Unstoppable>()),
      state_, FactoryOf());
  sampler.Initialize();
  StackCopyBuffer buffer(4096);
  int done = 0;
  sampler.RecordStackFrames(&buffer, 7,
                            BindOnce([](int* done) { ++*done; }, &done));
  EXPECT_EQ(done, 1);
  ASSERT_EQ(recorder_->samples.size(), 1u);
  EXPECT_TRUE(recorder_->samples[0].empty());
  EXPECT_FALSE(recorder_->timestamps[0].is_null());
}

// Claims nothing; says in which order it was asked.
class RefusingUnwinder : public FrameUnwinder {
 public:
  RefusingUnwinder(int number, std::vector<int>* asked)
      : number_(number), asked_(asked) {}
  bool Claims(const StackFrame&) const override {
    asked_->push_back(number_);
    return false;
  }
  UnwindOutcome UnwindFrames(UnwinderCaptureState*,
                             CONTEXT*,
                             uintptr_t,
                             std::vector<StackFrame>*) override {
    return UnwindOutcome::kStopped;
  }

 private:
  const int number_;
  std::vector<int>* const asked_;
};

// The factory returns 1, 2, 3 and they must be asked as 3, 2, 1. WalkFrames is called directly
// with little more than an Rip and a stack top of 0, which is enough because no unwinder claims
// the frame and so none reads a stack.
TEST_F(StackSamplerTest, TheFactorysLastUnwinderIsAskedFirst) {
  std::vector<int> asked;
  StackSampler sampler(
      std::make_unique<ThreadStackCopier>(
          std::make_unique<SuspendableThreadDelegateWin>(
              ::GetCurrentThreadId())),
      state_,
      BindOnce(
          [](std::vector<int>* asked) {
            std::vector<std::unique_ptr<FrameUnwinder>> unwinders;
            for (int i = 1; i <= 3; ++i)
              unwinders.push_back(std::make_unique<RefusingUnwinder>(i, asked));
            return unwinders;
          },
          &asked));
  sampler.Initialize();
  CONTEXT context = {};
  context.Rip = reinterpret_cast<uintptr_t>(&ChainInner);
  CaptureList captures;
  for (auto& unwinder : state_->unwinders())
    captures.emplace_back(unwinder.get(), unwinder->CreateCaptureState());
  const std::vector<StackFrame> frames = StackSampler::WalkFrames(
      state_->module_registry(), &context, 0, &captures);
  // Nobody claims the first frame: it is the whole sample.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].instruction_pointer, context.Rip);
  EXPECT_EQ(asked, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace base
