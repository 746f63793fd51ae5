/*
 * Copies a suspended thread's live stack into a buffer and rebases what points into it, so that
 * the copy can be read while the thread runs on. CopyThreadStack takes the range from Rsp to the
 * stack base, copies it during the suspension, and adjusts the registers after it. Stack words and
 * registers go through the same RelocatePointer mapping, so they agree on where the copy lies.
 * DuplicateCopiedStack applies that mapping once more, from one buffer to another.
 */
#include "base/profiler/thread_stack_copier.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/check.h"

namespace base {
namespace {

constexpr size_t kStackAlignment = 16;

}  // namespace

// The memory stays uninitialised. Its alignment lets a copy shifted by the source address modulo
// 16 keep that remainder.
StackCopyBuffer::StackCopyBuffer(size_t size)
    : size_(size),
      words_(static_cast<uintptr_t*>(
          ::operator new (size, std::align_val_t{kStackAlignment}))) {}

StackCopyBuffer::~StackCopyBuffer() {
  ::operator delete (words_, std::align_val_t{kStackAlignment});
}

uintptr_t RelocatePointer(uintptr_t bottom,
                          uintptr_t top,
                          uintptr_t copy_start,
                          uintptr_t value) {
  // The range is half open: with bottom 0x1000, top 0x1040 and copy_start 0x5000, 0x1018 becomes
  // 0x5018 while 0x1040 stays. An integer that happens to fall in the range is moved too.
  return value >= bottom && value < top ? value - bottom + copy_start : value;
}

uintptr_t* CopyAndRelocateStack(uintptr_t bottom,
                                uintptr_t top,
                                size_t alignment,
                                uintptr_t* destination) {
  auto* const start =
      reinterpret_cast<uint8_t*>(destination) + bottom % alignment;
  const uintptr_t copy_start = reinterpret_cast<uintptr_t>(start);
  const auto* source = reinterpret_cast<const uint8_t*>(bottom);
  uint8_t* target = start;
  // The bytes up to the first word boundary one by one.
  while (reinterpret_cast<uintptr_t>(source) % sizeof(uintptr_t) != 0 &&
         reinterpret_cast<uintptr_t>(source) < top) {
    *target++ = *source++;
  }
  // Pointers are looked for in aligned source words; one stored across a word boundary is copied
  // unchanged.
  for (; reinterpret_cast<uintptr_t>(source) + sizeof(uintptr_t) <= top;
       source += sizeof(uintptr_t), target += sizeof(uintptr_t)) {
    uintptr_t word;
    std::memcpy(&word, source, sizeof(word));
    word = RelocatePointer(bottom, top, copy_start, word);
    std::memcpy(target, &word, sizeof(word));
  }
  return reinterpret_cast<uintptr_t*>(start);
}

ThreadStackCopier::ThreadStackCopier(
    std::unique_ptr<SuspendableThreadDelegate> delegate)
    : delegate_(std::move(delegate)) {}

ThreadStackCopier::~ThreadStackCopier() = default;

bool ThreadStackCopier::CopyThreadStack(
    StackCopyBuffer* buffer,
    uintptr_t* stack_top,
    TimeTicks* timestamp,
    CONTEXT* context,
    const std::function<void()>& during_copy) {
  const uintptr_t base = delegate_->StackBase();
  uintptr_t top = 0;
  uintptr_t* copy_start = nullptr;
  {
    // Nothing below allocates or takes a lock until the thread runs again:
    // it may hold the allocator's lock.
    ThreadSuspension suspension(*delegate_);
    *timestamp = TimeTicks::Now();
    if (!suspension.Succeeded() || !delegate_->ReadContext(context))
      return false;
    top = context->Rsp;
    // The order matters: top > base is ruled out first, so that base - top cannot wrap. The shift
    // of the copy counts against the buffer, so a stack pointer ending in 8 needs 8 bytes more.
    if (top > base || base - top + top % kStackAlignment > buffer->size() ||
        !delegate_->CanCopyFrom(top)) {
      return false;
    }
    // The thread is still stopped here, so the callback must not allocate or take a lock either.
    during_copy();
    copy_start =
        CopyAndRelocateStack(top, base, kStackAlignment, buffer->buffer());
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(copy_start);
  *stack_top = start + (base - top);
  // Works on the saved context, so the thread may already be running again.
  std::array<uintptr_t, 3> registers = delegate_->RegistersToRelocate(*context);
  for (uintptr_t& value : registers)
    value = RelocatePointer(top, base, start, value);
  delegate_->StoreRelocatedRegisters(context, registers);
  return true;
}

// static
std::unique_ptr<StackCopyBuffer> ThreadStackCopier::DuplicateCopiedStack(
    const StackCopyBuffer& buffer,
    uintptr_t* stack_top,
    CONTEXT* context) {
  const uintptr_t old_start = reinterpret_cast<uintptr_t>(buffer.buffer());
  // Measured from the buffer's start, so any shift in front of the stack is carried along and
  // offsets stay equal.
  const size_t length = *stack_top - old_start;
  auto copy = std::make_unique<StackCopyBuffer>(length);
  uintptr_t* const new_start = CopyAndRelocateStack(
      old_start, *stack_top, kStackAlignment, copy->buffer());
  CHECK(new_start == copy->buffer());
  const uintptr_t start = reinterpret_cast<uintptr_t>(new_start);
  // Kept because the registers are compared with the old end after *stack_top has moved.
  const uintptr_t old_top = *stack_top;
  *stack_top = start + length;
  context->Rbx = RelocatePointer(old_start, old_top, start, context->Rbx);
  context->Rbp = RelocatePointer(old_start, old_top, start, context->Rbp);
  context->Rsp = RelocatePointer(old_start, old_top, start, context->Rsp);
  return copy;
}

}  // namespace base
