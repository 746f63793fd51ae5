#include "base/threading/thread_local_storage.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "allocator/check_range_in_allocation.h"
#include "base/check.h"
#include "base/synchronization/lock.h"

namespace base {

namespace internal {

std::atomic<unsigned long> g_native_tls_index{TLS_OUT_OF_INDEXES};
// What the inline read in the header relies on.
static_assert(std::is_same_v<DWORD, unsigned long>);
static_assert(offsetof(TEB, TlsSlots) == 0x1480);
static_assert(TLS_MINIMUM_AVAILABLE == 64);

uintptr_t GetTlsValueFromSystem(unsigned long index) {
  return reinterpret_cast<uintptr_t>(::TlsGetValue(index));
}

}  // namespace internal

namespace {

constexpr int kSlotCount = ThreadLocalStorageSlot::kThreadLocalStorageSize;
// A destructor may set values again; give up after this many passes.
constexpr int kMaxDestructorPasses = kSlotCount;

enum class SlotStatus { kFree, kInUse };

struct SlotInfo {
  SlotStatus status = SlotStatus::kFree;
  ThreadLocalStorageSlot::TlsDestructor destructor = nullptr;
  uint32_t version = 0;
  uint32_t creation_number = 0;
};

using internal::GetTlsValue;
using internal::TlsVectorEntry;

using TlsVector = std::array<TlsVectorEntry, kSlotCount>;
static_assert(sizeof(TlsVector) == 4096);

// The low two bits of a thread's TLS value say what the rest points at.
constexpr uintptr_t kStateMask = internal::kTlsStateMask;
constexpr uintptr_t kStateInUse = 3;
constexpr uintptr_t kStateDestroying = 1;
constexpr uintptr_t kValueDestroyed = 2;

using internal::g_native_tls_index;

struct SlotTable {
  Lock lock;
  std::array<SlotInfo, kSlotCount> slots;
  int last_allocated = kSlotCount - 1;
  uint32_t creation_counter = 0;
};

SlotTable& GetSlotTable() {
  // Never destroyed: threads may end after static destruction began.
  static SlotTable* const table = new SlotTable();
  return *table;
}

void SetTlsValue(uintptr_t value) {
  ::TlsSetValue(g_native_tls_index.load(std::memory_order_acquire),
                reinterpret_cast<void*>(value));
}

TlsVector* VectorOf(uintptr_t value) {
  return reinterpret_cast<TlsVector*>(value & ~kStateMask);
}

// The heap vector's 4096 bytes must lie in one allocation.
void CheckVectorRange(const TlsVector* vector) {
  CHECK(!partition_alloc::CheckRangeInAllocation(
      reinterpret_cast<uintptr_t>(vector), sizeof(TlsVector)));
}

DWORD EnsureNativeIndex() {
  DWORD index = g_native_tls_index.load(std::memory_order_acquire);
  if (index != TLS_OUT_OF_INDEXES)
    return index;
  const DWORD allocated = ::TlsAlloc();
  CHECK(allocated != TLS_OUT_OF_INDEXES);
  DWORD expected = TLS_OUT_OF_INDEXES;
  if (g_native_tls_index.compare_exchange_strong(expected, allocated,
                                                 std::memory_order_acq_rel)) {
    return allocated;
  }
  // Another thread published first.
  ::TlsFree(allocated);
  return expected;
}

void CreateTlsVector() {
  EnsureNativeIndex();
  // A thread whose storage was retired never gets it back.
  CHECK(GetTlsValue() == 0);
  // Point at a zeroed vector on the stack while the heap one is made, so
  // that code running inside the allocation can use slots.
  TlsVector stack_vector = {};
  SetTlsValue(reinterpret_cast<uintptr_t>(&stack_vector) | kStateInUse);
  auto* heap_vector = static_cast<TlsVector*>(std::malloc(sizeof(TlsVector)));
  CHECK(heap_vector);
  CheckVectorRange(heap_vector);
  std::memcpy(heap_vector, &stack_vector, sizeof(TlsVector));
  SetTlsValue(reinterpret_cast<uintptr_t>(heap_vector) | kStateInUse);
}

// One destructor pass over the thread's values; true when it called any.
bool RunDestructorPass(TlsVector& vector) {
  std::array<SlotInfo, kSlotCount> slots;
  {
    SlotTable& table = GetSlotTable();
    AutoLock hold(table.lock);
    slots = table.slots;
  }
  std::array<int, kSlotCount> order;
  for (int i = 0; i < kSlotCount; ++i)
    order[i] = i;
  // The most recently created slot is destroyed first.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return slots[a].creation_number > slots[b].creation_number;
  });
  bool called = false;
  for (int index : order) {
    const SlotInfo& slot = slots[index];
    if (slot.status != SlotStatus::kInUse || !slot.destructor)
      continue;
    TlsVectorEntry& entry = vector[index];
    if (!entry.data || entry.version != slot.version)
      continue;
    void* value = entry.data;
    entry.data = nullptr;
    slot.destructor(value);
    called = true;
  }
  return called;
}

}  // namespace

namespace internal {

TlsVectorPhase GetTlsVectorPhaseForCurrentThread() {
  const uintptr_t value = GetTlsValue();
  if (value == 0)
    return TlsVectorPhase::kUninitialized;
  if (value == kValueDestroyed)
    return TlsVectorPhase::kDestroyed;
  if ((value & kStateMask) == kStateDestroying)
    return TlsVectorPhase::kDestroying;
  return TlsVectorPhase::kInUse;
}

bool TlsVectorState() {
  const TlsVectorPhase phase = GetTlsVectorPhaseForCurrentThread();
  return phase == TlsVectorPhase::kDestroying ||
         phase == TlsVectorPhase::kDestroyed;
}

void TlsVectorDestroyAtThreadExit() {
  const uintptr_t value = GetTlsValue();
  if ((value & kStateMask) != kStateInUse)
    return;
  TlsVector* heap_vector = VectorOf(value);
  CheckVectorRange(heap_vector);
  // Destructors run on a stack copy: the heap is not used after this.
  TlsVector stack_vector = *heap_vector;
  SetTlsValue(reinterpret_cast<uintptr_t>(&stack_vector) | kStateDestroying);
  std::free(heap_vector);

  for (int pass = 1;; ++pass) {
    const bool called = RunDestructorPass(stack_vector);
    // Destructors that keep setting values would loop for ever.
    CHECK(pass <= kMaxDestructorPasses);
    if (!called)
      break;
  }
  SetTlsValue(kValueDestroyed);
}

}  // namespace internal

ThreadLocalStorageSlot::ThreadLocalStorageSlot(TlsDestructor destructor) {
  Initialize(destructor);
}

void ThreadLocalStorageSlot::Initialize(TlsDestructor destructor) {
  if (GetTlsValue() == 0)
    CreateTlsVector();
  SlotTable& table = GetSlotTable();
  AutoLock hold(table.lock);
  for (int i = 0; i < kSlotCount; ++i) {
    const int candidate = (table.last_allocated + 1 + i) % kSlotCount;
    SlotInfo& slot = table.slots[candidate];
    if (slot.status != SlotStatus::kFree)
      continue;
    slot.status = SlotStatus::kInUse;
    slot.destructor = destructor;
    slot.creation_number = ++table.creation_counter;
    table.last_allocated = candidate;
    index_ = candidate;
    version_ = slot.version;
    return;
  }
  // Every slot is taken.
  CHECK(false);
}

void ThreadLocalStorageSlot::SetWithoutVector(void* data) {
  if (!data)
    return;
  CreateTlsVector();
  Entry(GetTlsValue()) = TlsVectorEntry{data, version_};
}

namespace {

void NTAPI OnThreadLocalStorageCallback(PVOID module,
                                        DWORD reason,
                                        PVOID reserved) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH)
    internal::TlsVectorDestroyAtThreadExit();
}

}  // namespace

}  // namespace base

// The loader calls the callbacks listed in the image's TLS directory for
// every thread that attaches and detaches; the C runtime brackets the
// list with its own ".CRT$XLA" and ".CRT$XLZ" entries.
extern "C" {
__attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK base_thread_local_storage_callback =
    &base::OnThreadLocalStorageCallback;
}
