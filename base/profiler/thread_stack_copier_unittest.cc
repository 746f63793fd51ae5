/*
 * Checks the copying of stacks on memory the tests own, then the Windows delegate on live threads.
 * FakeDelegate reports a chosen stack base and stack pointer over a FakeStack and can be told to
 * fail at a given step, so sizes, alignments and failures are exact and no thread is stopped. The
 * relocation tests call CopyAndRelocateStack directly, while the later ones go through
 * ThreadStackCopier and count suspensions and resumptions. The last two tests need the operating
 * system, since they compare handles and stack limits of running threads.
 */
#include "base/profiler/thread_stack_copier.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// A stopped "thread" whose stack is memory of the test.
class FakeDelegate : public SuspendableThreadDelegate {
 public:
  FakeDelegate(uintptr_t stack_base, uintptr_t stack_pointer)
      : stack_base_(stack_base), stack_pointer_(stack_pointer) {}

  DWORD ThreadId() const override { return 1; }
  uintptr_t StackBase() const override { return stack_base_; }
  bool Suspend() override {
    ++suspends;
    return suspend_succeeds;
  }
  void Resume() override { ++resumes; }
  // Rbp lies 16 bytes above Rsp, inside the fake stack, and has to move with it. Rbx and Rip hold
  // small numbers outside the stack and have to come through unchanged. The context is filled in
  // even when the call reports failure.
  bool ReadContext(CONTEXT* context) override {
    *context = {};
    context->Rsp = stack_pointer_;
    context->Rbp = stack_pointer_ + 16;
    context->Rbx = 0x1234;
    context->Rip = 0x5678;
    return context_readable;
  }
  bool CanCopyFrom(uintptr_t) const override { return !guard_page; }

  bool suspend_succeeds = true;
  bool context_readable = true;
  bool guard_page = false;
  int suspends = 0;
  int resumes = 0;

 private:
  const uintptr_t stack_base_;
  const uintptr_t stack_pointer_;
};

// 16-byte aligned words for a fake stack.
struct FakeStack {
  // The trailing parentheses zero the words, so a word that a test leaves alone cannot look like a
  // pointer into the stack.
  explicit FakeStack(size_t words)
      : memory(new (std::align_val_t{16}) uintptr_t[words]()), size(words) {}
  ~FakeStack() { ::operator delete[](memory, std::align_val_t{16}); }
  uintptr_t at(size_t index) const {
    return reinterpret_cast<uintptr_t>(memory + index);
  }
  uintptr_t end() const { return at(size); }

  uintptr_t* const memory;
  const size_t size;
};

TEST(ThreadStackCopierTest, WordsPointingIntoTheStackAreRelocated) {
  FakeStack stack(8);
  const uintptr_t bottom = stack.at(0);
  const uintptr_t top = stack.end();
  stack.memory[0] = stack.at(3);  // into the stack
  stack.memory[1] = top;          // the base itself: outside
  stack.memory[2] = bottom - 8;   // below
  stack.memory[3] = bottom;       // the lowest address: inside
  stack.memory[4] = 42;
  StackCopyBuffer buffer(4096);
  uintptr_t* copy = CopyAndRelocateStack(bottom, top, 16, buffer.buffer());
  ASSERT_EQ(copy, buffer.buffer());
  const uintptr_t start = reinterpret_cast<uintptr_t>(copy);
  EXPECT_EQ(copy[0], start + 3 * 8);
  EXPECT_EQ(copy[1], top);
  EXPECT_EQ(copy[2], bottom - 8);
  EXPECT_EQ(copy[3], start);
  EXPECT_EQ(copy[4], 42u);
  // The stack is 8 words or 64 bytes long, so its last byte has offset 63 and still moves, while
  // top itself does not.
  EXPECT_EQ(RelocatePointer(bottom, top, start, top - 1), start + 63);
  EXPECT_EQ(RelocatePointer(bottom, top, start, top), top);
}

TEST(ThreadStackCopierTest, AnUnalignedStackPointerKeepsItsPlaceModulo16) {
  FakeStack stack(8);
  auto* bytes = reinterpret_cast<uint8_t*>(stack.memory);
  for (int i = 0; i < 64; ++i)
    bytes[i] = static_cast<uint8_t>(i + 1);
  // Word 6 starts at byte 48. Its address is stored in bytes 40 to 47, which is word 5, so the one
  // pointer sits among filler bytes.
  const uintptr_t value = stack.at(6);
  std::memcpy(bytes + 40, &value, sizeof(value));
  // Starting 3 bytes in leaves 5 bytes before the first word boundary. Byte n of the stack
  // therefore lands at copy + n - 3, and the pointer stored at byte 40 at copy + 37.
  const uintptr_t bottom = stack.at(0) + 3;
  StackCopyBuffer buffer(4096);
  uint8_t* copy = reinterpret_cast<uint8_t*>(
      CopyAndRelocateStack(bottom, stack.end(), 16, buffer.buffer()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % 16, bottom % 16);
  // The five leading bytes, then whole words.
  EXPECT_EQ(std::memcmp(copy, bytes + 3, 37), 0);
  uintptr_t relocated = 0;
  std::memcpy(&relocated, copy + 37, sizeof(relocated));
  // The expected offset is 48 - 3 = 45, counted from the unaligned bottom and not from the start
  // of the buffer.
  EXPECT_EQ(relocated, reinterpret_cast<uintptr_t>(copy) + (value - bottom));
  EXPECT_EQ(std::memcmp(copy + 45, bytes + 48, 16), 0);
}

TEST(ThreadStackCopierTest, AStackThatJustFitsIsCopiedAndOneWordMoreIsNot) {
  // Two words more than the buffer holds, so that the largest case, 8 bytes over the buffer size,
  // still starts inside the fake stack. The even count also keeps the base 16-byte aligned.
  constexpr size_t kWords = StackCopyBuffer::kSize / 8 + 2;
  FakeStack stack(kWords);
  StackCopyBuffer buffer;
  const uintptr_t base = stack.end();
  struct Case {
    uintptr_t stack_pointer;
    bool copied;
  };
  // 8 mod 16: the copy is shifted by 8 bytes, which count against the size.
  const Case kCases[] = {
      {base - StackCopyBuffer::kSize, true},
      {base - StackCopyBuffer::kSize + 8, true},
      {base - StackCopyBuffer::kSize - 8, false},
  };
  // The first case fills the buffer with no shift. The second is 8 bytes shorter but shifted by 8,
  // which fills it exactly. The third needs its 8 extra bytes plus a shift of 8, so it is 16 bytes
  // too large.
  for (const Case& c : kCases) {
    SCOPED_TRACE(base - c.stack_pointer);
    ThreadStackCopier copier(
        std::make_unique<FakeDelegate>(base, c.stack_pointer));
    uintptr_t stack_top = 0;
    TimeTicks timestamp;
    CONTEXT context;
    int callbacks = 0;
    EXPECT_EQ(copier.CopyThreadStack(&buffer, &stack_top, &timestamp, &context,
                                     [&] { ++callbacks; }),
              c.copied);
    // The size is checked before the callback runs, so a refused stack leaves the count at 0,
    // though the thread was stopped and resumed.
    EXPECT_EQ(callbacks, c.copied ? 1 : 0);
    EXPECT_FALSE(timestamp.is_null());
    auto& delegate = static_cast<FakeDelegate&>(copier.delegate());
    EXPECT_EQ(delegate.suspends, 1);
    EXPECT_EQ(delegate.resumes, 1);
  }
}

TEST(ThreadStackCopierTest, RegistersMoveIntoTheCopy) {
  FakeStack stack(64);
  const uintptr_t base = stack.end();
  // Word 8 is 64 bytes above an aligned address, so the copy is not shifted and starts at the
  // start of the buffer.
  const uintptr_t stack_pointer = stack.at(8);
  stack.memory[8] = stack.at(20);
  ThreadStackCopier copier(std::make_unique<FakeDelegate>(base, stack_pointer));
  StackCopyBuffer buffer(4096);
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  CONTEXT context;
  ASSERT_TRUE(
      copier.CopyThreadStack(&buffer, &stack_top, &timestamp, &context, [] {}));
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.buffer());
  EXPECT_EQ(stack_top, start + (base - stack_pointer));
  EXPECT_EQ(context.Rsp, start);
  EXPECT_EQ(context.Rbp, start + 16);
  EXPECT_EQ(context.Rbx, 0x1234u);
  EXPECT_EQ(context.Rip, 0x5678u);
  // The word at the stack pointer held the address of word 20, which is 20 - 8 = 12 words above
  // the start of the copied range.
  EXPECT_EQ(buffer.buffer()[0], start + 12 * 8);

  // A duplicate moves the stack, its top and the registers again.
  uintptr_t duplicate_top = stack_top;
  CONTEXT duplicate_context = context;
  std::unique_ptr<StackCopyBuffer> duplicate =
      ThreadStackCopier::DuplicateCopiedStack(buffer, &duplicate_top,
                                              &duplicate_context);
  const uintptr_t new_start = reinterpret_cast<uintptr_t>(duplicate->buffer());
  EXPECT_EQ(duplicate_top, new_start + (stack_top - start));
  EXPECT_EQ(duplicate_context.Rsp, new_start);
  EXPECT_EQ(duplicate_context.Rbp, new_start + 16);
  EXPECT_EQ(duplicate_context.Rbx, 0x1234u);
  // The pointer now leads into the duplicate and not into the first copy, so the duplicate does
  // not depend on the first buffer.
  EXPECT_EQ(duplicate->buffer()[0], new_start + 12 * 8);
}

TEST(ThreadStackCopierTest, ACopyFailsWithoutSuspensionContextOrReadableTop) {
  FakeStack stack(64);
  // Case 0 fails the suspension, case 1 the reading of the registers and case 2 the check of the
  // stack's top.
  for (int failure = 0; failure < 3; ++failure) {
    auto delegate = std::make_unique<FakeDelegate>(stack.end(), stack.at(8));
    // The copier takes ownership below, so this pointer is valid as long as the copier lives.
    FakeDelegate* fake = delegate.get();
    fake->suspend_succeeds = failure != 0;
    fake->context_readable = failure != 1;
    fake->guard_page = failure == 2;
    ThreadStackCopier copier(std::move(delegate));
    StackCopyBuffer buffer(4096);
    uintptr_t stack_top = 0;
    TimeTicks timestamp;
    CONTEXT context;
    bool called = false;
    EXPECT_FALSE(copier.CopyThreadStack(&buffer, &stack_top, &timestamp,
                                        &context, [&] { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(timestamp.is_null());
    // A thread that was stopped is always resumed; one that was not, never.
    EXPECT_EQ(fake->resumes, failure == 0 ? 0 : 1) << failure;
  }
}

TEST(SuspendableThreadDelegateTest, TheOwnThreadGetsADuplicateOfItsHandle) {
  SuspendableThreadDelegateWin delegate(::GetCurrentThreadId());
  ASSERT_NE(delegate.thread_handle(), nullptr);
  // GetCurrentThread returns a pseudo handle that means whichever thread uses it, so another
  // thread could not reach this one through it.
  EXPECT_NE(delegate.thread_handle(), ::GetCurrentThread());
  EXPECT_EQ(::GetThreadId(delegate.thread_handle()), ::GetCurrentThreadId());
  // Another view of the same block: the other thread's path reads the
  // stack base from the TEB.
  std::thread([&] {
    SuspendableThreadDelegateWin from_elsewhere(delegate.ThreadId());
    EXPECT_EQ(from_elsewhere.StackBase(), delegate.StackBase());
  }).join();
  // This frame lies below the base.
  int local = 0;
  EXPECT_LT(reinterpret_cast<uintptr_t>(&local), delegate.StackBase());
}

TEST(SuspendableThreadDelegateTest, AnotherThreadIsOpenedWithItsStackBase) {
  std::atomic<uintptr_t> base{0};
  std::atomic<DWORD> id{0};
  std::atomic<bool> done{false};
  std::thread other([&] {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    base = high;
    // Stored after the base: once the waiting thread sees a nonzero id, the base is set as well.
    id = ::GetCurrentThreadId();
    // Keeps the thread alive, with its stack in place, while the delegate examines it.
    while (!done.load())
      std::this_thread::yield();
  });
  while (id.load() == 0)
    std::this_thread::yield();
  {
    SuspendableThreadDelegateWin delegate(id.load());
    EXPECT_EQ(delegate.ThreadId(), id.load());
    EXPECT_EQ(delegate.StackBase(), base.load());
    ASSERT_TRUE(delegate.Suspend());
    CONTEXT context;
    EXPECT_TRUE(delegate.ReadContext(&context));
    EXPECT_LT(context.Rsp, base.load());
    EXPECT_TRUE(delegate.CanCopyFrom(context.Rsp));
    // Without this the other thread would stay stopped, could not see done, and the join would not
    // return.
    delegate.Resume();
  }
  done = true;
  other.join();
}

}  // namespace
}  // namespace base
