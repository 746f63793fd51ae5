/*
 * Exercises the replacement allocation functions from both sides: through the ordinary malloc,
 * operator new and _aligned_* names, and through the AllocatorShim functions directly. Most checks
 * ask which heap owns a pointer, by its pool and partition root, and how the malloc root's
 * allocated byte count moves. Failure paths that end the process run as death tests in a child
 * process. Later tests swap in another delegate table to inject failures or a quarantine. The
 * delegate, new mode, new handler and hooks are process-wide, so each test that changes them must
 * put them back, and code run while they are in force must not allocate or free anything extra.
 */
#include "allocator/allocator_shim.h"

#include <windows.h>

#include <direct.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocator/allocator_dispatch.h"
#include "allocator/crt_heap.h"
#include "allocator/partition_dispatch.h"
#include "allocator/partition_root.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

uintptr_t Addr(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The pool test comes before FromAddress, so the root lookup is asked only about addresses inside
// a pool. Null and blocks of the C runtime's own heap answer false.
bool InMallocRoot(const void* p) {
  return p && GetPool(Addr(p)) != kNullPoolHandle &&
         PartitionRoot::FromAddress(Addr(p)) == GetMallocPartitionRoot();
}

// A total for the whole root, so tests compare two readings and keep unrelated allocations from
// falling between them.
uint64_t AllocatedBytes() {
  return GetMallocPartitionRoot()->GetStats().allocated_bytes;
}

// Windows exception codes have the top bit set and arrive here as a negative int; casting both
// sides to DWORD compares the bit patterns.
bool EndedByTrap(int exit_code) {
  return static_cast<DWORD>(exit_code) ==
         static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION);
}

// Called through volatile pointers, so the compiler cannot fold a pair of
// allocation and release away.
void* (*volatile g_malloc)(size_t) = &malloc;
void* (*volatile g_calloc)(size_t, size_t) = &calloc;
void* (*volatile g_realloc)(void*, size_t) = &realloc;
void (*volatile g_free)(void*) = &free;

// One allocation and its matching release. The size is the number of bytes the caller may write,
// terminator included: 6 for "hello", 8 for L"abc" with its four two-byte characters, 120 for
// calloc(3, 40).
struct AllocationCase {
  const char* name;
  size_t size;
  std::function<void*()> allocate;
  std::function<void(void*)> release;
};

TEST(AllocatorShimTest, EveryEntryOfTheRuntimesAllocatesInTheMallocRoot) {
  const AllocationCase cases[] = {
      {"malloc", 100, [] { return g_malloc(100); }, [](void* p) { free(p); }},
      {"calloc", 120, [] { return calloc(3, 40); }, [](void* p) { free(p); }},
      {"realloc of null", 64, [] { return realloc(nullptr, 64); },
       [](void* p) { free(p); }},
      {"_aligned_malloc", 200, [] { return _aligned_malloc(200, 256); },
       [](void* p) { _aligned_free(p); }},
      {"_strdup", 6, [] { return static_cast<void*>(_strdup("hello")); },
       [](void* p) { free(p); }},
      {"strdup", 4, [] { return static_cast<void*>(strdup("abc")); },
       [](void* p) { free(p); }},
      {"_wcsdup", 8, [] { return static_cast<void*>(_wcsdup(L"abc")); },
       [](void* p) { free(p); }},
      {"new", 48, [] { return ::operator new(48); },
       [](void* p) { ::operator delete(p); }},
      {"new[]", 48, [] { return ::operator new[](48); },
       [](void* p) { ::operator delete[](p); }},
      {"sized delete", 48, [] { return ::operator new(48); },
       [](void* p) { ::operator delete(p, 48); }},
      {"nothrow new", 48, [] { return ::operator new(48, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"aligned new", 48,
       [] { return ::operator new(48, std::align_val_t{64}); },
       [](void* p) { ::operator delete(p, std::align_val_t{64}); }},
      {"aligned new[] nothrow", 48,
       [] {
         return ::operator new[](48, std::align_val_t{128}, std::nothrow);
       },
       [](void* p) {
         ::operator delete[](p, std::align_val_t{128}, std::nothrow);
       }},
      {"sized aligned delete", 4096,
       [] { return ::operator new(4096, std::align_val_t{4096}); },
       [](void* p) { ::operator delete(p, 4096, std::align_val_t{4096}); }},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Read after SCOPED_TRACE, whose record may itself sit on the heap until the iteration ends.
    // The count must come back to exactly this value after the release.
    const uint64_t before = AllocatedBytes();
    void* p = c.allocate();
    ASSERT_TRUE(InMallocRoot(p));
    const size_t usable = _msize(p);
    EXPECT_GE(usable, c.size);
    // The usable size may exceed the request, but the runtime's name and the partition must agree
    // on it.
    EXPECT_EQ(usable, PartitionRoot::GetUsableSize(p));
    EXPECT_GE(AllocatedBytes() - before, c.size);
    memset(p, 0x5A, c.size);
    c.release(p);
    EXPECT_EQ(AllocatedBytes(), before);
  }
}

TEST(AllocatorShimTest, AlignedBlocksHaveTheirAlignment) {
  // Powers of two from 1 byte to 1 MiB. The size stays at 24, so for the larger alignments the
  // size alone could not produce an aligned address.
  for (size_t alignment = 1; alignment <= 0x100000; alignment *= 2) {
    SCOPED_TRACE(alignment);
    void* p = _aligned_malloc(24, alignment);
    ASSERT_TRUE(InMallocRoot(p));
    EXPECT_EQ(Addr(p) % alignment, 0u);
    void* q = ::operator new(24, std::align_val_t{alignment});
    EXPECT_EQ(Addr(q) % alignment, 0u);
    ::operator delete(q, std::align_val_t{alignment});
    _aligned_free(p);
  }
}

// Alignments up to 16 must not cost a larger slot: both 40-byte requests have to report the same
// size estimate.
TEST(AllocatorShimTest, SmallAlignmentsBehaveAsPlainAllocation) {
  for (size_t alignment : {1, 2, 4, 8, 16}) {
    void* aligned = AllocatorShimAlignedMalloc(40, alignment);
    void* plain = AllocatorShimMalloc(40);
    EXPECT_EQ(AllocatorShimGetSizeEstimate(aligned),
              AllocatorShimGetSizeEstimate(plain));
    AllocatorShimAlignedFree(aligned);
    AllocatorShimFree(plain);
  }
}

// Neither 12 nor 3 is a power of two. The first goes to the shim directly, the second through the
// runtime's name, and both must end in the same check.
TEST(AllocatorShimDeathTest, NonPowerOfTwoAlignmentTraps) {
  EXPECT_EXIT(AllocatorShimAlignedMalloc(40, 12), EndedByTrap,
              "Check failed: ");
  EXPECT_EXIT(_aligned_malloc(40, 3), EndedByTrap, "Check failed: ");
}

TEST(AllocatorShimTest, ReallocKeepsContentAcrossSizes) {
  // From a small slot through a direct map and back down.
  const size_t sizes[] = {1,     16,     100,        1000,   4096,  20000,
                          300000, 0x200000, 0x500000, 70000, 3000,  24};
  char* p = static_cast<char*>(malloc(1));
  p[0] = 0;
  // Number of leading bytes that hold the pattern i * 7. It starts at 1 because p[0] = 0 already
  // matches the pattern for i = 0.
  size_t filled = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    char* q = static_cast<char*>(realloc(p, size));
    ASSERT_TRUE(InMallocRoot(q));
    EXPECT_GE(_msize(q), size);
    // Only the shorter of the old and new sizes survives a realloc. Going from 0x500000 to 70000
    // compares 70000 bytes; going from 16 to 100 compares 16.
    const size_t kept = std::min(filled, size);
    for (size_t i = 0; i < kept; ++i)
      ASSERT_EQ(q[i], static_cast<char>(i * 7)) << i;
    // The whole block is rewritten, so the next round also checks the bytes this step added.
    for (size_t i = 0; i < size; ++i)
      q[i] = static_cast<char>(i * 7);
    filled = size;
    p = q;
  }
  const uint64_t before = AllocatedBytes();
  // Measured while the block is still live; the count must then drop by this usable size, not by
  // the 24 bytes requested.
  const size_t slot = _msize(p);
  // Size 0 frees the block.
  EXPECT_EQ(realloc(p, 0), nullptr);
  EXPECT_EQ(AllocatedBytes(), before - slot);
}

TEST(AllocatorShimTest, AlignedReallocKeepsAlignmentAndContent) {
  char* p = static_cast<char*>(_aligned_malloc(10, 64));
  // Nine characters and the terminator fill the 10-byte block exactly.
  memcpy(p, "ninebytes", 10);
  p = static_cast<char*>(_aligned_realloc(p, 5000, 64));
  ASSERT_TRUE(InMallocRoot(p));
  EXPECT_EQ(Addr(p) % 64, 0u);
  EXPECT_STREQ(p, "ninebytes");
  // Shrinks the block while raising the alignment from 64 to 512, so the content must survive even
  // if the old address does not suit the new alignment.
  p = static_cast<char*>(AllocatorShimAlignedReallocUnchecked(p, 100, 512));
  EXPECT_EQ(Addr(p) % 512, 0u);
  EXPECT_STREQ(p, "ninebytes");
  EXPECT_EQ(_aligned_realloc(p, 0, 64), nullptr);
}

TEST(AllocatorShimTest, UncheckedEntriesAnswerNullWhereCheckedOnesEnd) {
  // 2^62 bytes is far more than a process can address, so the request fails whatever memory the
  // machine has.
  const size_t huge = size_t{1} << 62;
  EXPECT_EQ(AllocatorShimMallocUnchecked(huge), nullptr);
  EXPECT_EQ(AllocatorShimAlignedMallocUnchecked(huge, 64), nullptr);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t{32}, std::nothrow),
            nullptr);
  // Starts as a non-null value, so the check below proves that a failed call writes null rather
  // than leaving the variable alone.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(AllocateUnchecked(huge, &block));
  EXPECT_EQ(block, nullptr);
  // A failed unchecked move keeps the old block.
  char* p = static_cast<char*>(malloc(8));
  strcpy(p, "kept");
  // Both failed calls must leave p owned by the caller, which is why it can still be read and then
  // freed once.
  EXPECT_EQ(AllocatorShimReallocUnchecked(p, huge), nullptr);
  EXPECT_EQ(AllocatorShimAlignedReallocUnchecked(p, huge, 64), nullptr);
  EXPECT_STREQ(p, "kept");
  free(p);
}

TEST(AllocatorShimDeathTest, ExhaustedMemoryEndsTheProcess) {
  const size_t huge = size_t{1} << 62;
  // Neither std::bad_alloc nor null: the allocator's out-of-memory report.
  EXPECT_EXIT(
      {
        try {
          delete[] new char[huge];
        } catch (const std::bad_alloc&) {
          // An exit code of its own: a thrown std::bad_alloc would end the child with 3, which
          // EndedByTrap rejects.
          _exit(3);
        }
      },
      EndedByTrap, "");
  // If null came back instead, g_free would accept it and the statement would finish, which
  // EXPECT_EXIT reports as a failure.
  EXPECT_EXIT(g_free(g_malloc(huge)), EndedByTrap, "");
  // The product 2^62 * 8 is 2^65, which wraps to 0 in 64 bits. The expected message shows that the
  // multiplication is checked, before a tiny block could be handed out.
  EXPECT_EXIT(g_free(g_calloc(huge, 8)), EndedByTrap, "Check failed: ");
  EXPECT_EXIT(g_free(g_realloc(g_malloc(8), huge)), EndedByTrap, "");
}

// Null must be accepted by the shim's functions, the runtime's names and sized delete alike, with
// no change to the byte count.
TEST(AllocatorShimTest, NullReleasesDoNothing) {
  const uint64_t before = AllocatedBytes();
  AllocatorShimDeleteSized(nullptr, 64);
  AllocatorShimFree(nullptr);
  AllocatorShimAlignedFree(nullptr);
  free(nullptr);
  _aligned_free(nullptr);
  ::operator delete(nullptr, 16);
  EXPECT_EQ(AllocatedBytes(), before);
  EXPECT_EQ(AllocatorShimGetSizeEstimate(nullptr), 0u);
}

// Blocks the C runtime allocates inside itself stay in its heap, and the
// shim gives them back there.
TEST(AllocatorShimTest, RuntimeAllocatedBlocksGoBackToTheRuntime) {
  for (int i = 0; i < 100; ++i) {
    // With a null buffer, _getcwd allocates the result itself, inside the runtime and past the
    // shim. The null pool checked below confirms where it came from.
    char* cwd = _getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(GetPool(Addr(cwd)), kNullPoolHandle);
    EXPECT_GE(_msize(cwd), strlen(cwd) + 1);
    free(cwd);
  }
  char* cwd = _getcwd(nullptr, 0);
  const std::string copy = cwd;
  // Growing a runtime block moves it: the text is copied into a block of the malloc root, and from
  // then on an ordinary free applies.
  char* moved = static_cast<char*>(realloc(cwd, 100000));
  ASSERT_TRUE(InMallocRoot(moved));
  EXPECT_EQ(copy, moved);
  free(moved);
  EXPECT_EQ(realloc(_getcwd(nullptr, 0), 0), nullptr);

  // Aligns the address plus 8 to 64 bytes. Unlike the plain realloc above, resizing this block
  // must leave it in the runtime's heap.
  void* aligned = _aligned_offset_malloc(100, 64, 8);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(GetPool(Addr(aligned)), kNullPoolHandle);
  aligned = _aligned_realloc(aligned, 200, 64);
  EXPECT_EQ(GetPool(Addr(aligned)), kNullPoolHandle);
  _aligned_free(aligned);
}

TEST(AllocatorShimTest, StaticRuntimeAllocatesThroughTheShim) {
  struct Marker {
    char bytes[40];
  };
  const void* thrown = nullptr;
  try {
    throw Marker{};
  } catch (const Marker& marker) {
    // Only the address is kept. The exception object ends with the handler, so the later check
    // looks at the number and does not read through it.
    thrown = &marker;
  }
  // The language runtime took the exception object from malloc.
  EXPECT_NE(GetPool(Addr(thrown)), kNullPoolHandle);

  std::atomic<const void*> on_thread = nullptr;
  // The join orders the thread's store before the load below. The string is then deleted on this
  // thread, so the block is released by a thread that did not allocate it.
  std::thread([&] { on_thread = new std::string(100, 'x'); }).join();
  EXPECT_TRUE(InMallocRoot(on_thread.load()));
  delete static_cast<const std::string*>(on_thread.load());
}

// The program's own import table names none of the runtime's allocation
// functions: the shim's definitions took their place at link time.
TEST(AllocatorShimTest, ProgramImportsNoAllocationFunctionOfTheRuntime) {
  // A module handle is the address at which the image is mapped, so every relative address in its
  // headers becomes a pointer by adding it to this base.
  auto* image = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::set<std::string> imported;
  // The descriptor array has no length that is used here; an entry whose Name is zero ends it.
  for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           image + directory.VirtualAddress);
       descriptor->Name; ++descriptor) {
    if (_stricmp(reinterpret_cast<const char*>(image + descriptor->Name),
                 "msvcrt.dll") != 0) {
      continue;
    }
    // The names must come from this table, because the loader overwrites the parallel FirstThunk
    // table with resolved addresses.
    ASSERT_NE(descriptor->OriginalFirstThunk, 0u);
    // The lookup table is only as aligned as the import library's
    // sections (4 bytes in mingw-w64's, which lld keeps), so each entry is
    // copied out rather than read in place.
    for (const uint8_t* entry = image + descriptor->OriginalFirstThunk;;
         entry += sizeof(IMAGE_THUNK_DATA)) {
      IMAGE_THUNK_DATA thunk;
      memcpy(&thunk, entry, sizeof(thunk));
      if (!thunk.u1.AddressOfData)
        break;
      // An import by ordinal carries no name, and its value must not be followed as an address.
      if (IMAGE_SNAP_BY_ORDINAL(thunk.u1.Ordinal))
        continue;
      // The entry points at a hint number followed by the name, so the offset of Name skips the
      // hint.
      imported.insert(
          reinterpret_cast<const char*>(image + thunk.u1.AddressOfData +
                                        offsetof(IMAGE_IMPORT_BY_NAME, Name)));
    }
  }
  // The runtime's own working-directory and aligned-offset functions stay.
  EXPECT_TRUE(imported.count("_getcwd"));
  EXPECT_TRUE(imported.count("_aligned_offset_malloc"));
  // These absences mean something only because the two names above were found, which shows that
  // the walk really read the table.
  for (const char* name :
       {"malloc", "calloc", "realloc", "free", "_msize", "_aligned_malloc",
        "_aligned_realloc", "_aligned_free", "_strdup", "strdup", "_wcsdup",
        "wcsdup"}) {
    EXPECT_FALSE(imported.count(name)) << name;
  }
}

// The reservation is a single slot: a second reserve fails while one is held, and a release
// succeeds only when there is something to release.
TEST(AllocatorShimTest, ReservationIsReleasedOnce) {
  EXPECT_FALSE(ReleaseReservation());
  ASSERT_TRUE(ReserveAddressSpace(1 << 20));
  EXPECT_FALSE(ReserveAddressSpace(1 << 20));
  EXPECT_TRUE(ReleaseReservation());
  EXPECT_FALSE(ReleaseReservation());
}

// The observer must not allocate: its own frees would call it again.
void* g_observed[8];
// Number of entries filled in g_observed; the observer stops recording at 8, so the fixed array
// cannot overflow.
int g_observed_count = 0;
// The one address that the override hook claims, which keeps that block from being freed.
void* g_kept = nullptr;

TEST(AllocatorShimTest, ReleasePathConsultsHooksOnlyWhileEnabled) {
  g_observed_count = 0;
  InstallFreeHooks(
      [](const FreeNotification& n) {
        if (g_observed_count < 8)
          g_observed[g_observed_count++] = n.address;
      },
      [](void* address) { return address == g_kept; });

  // The deallocation operator goes through the shim's release path too;
  // called by name, so the compiler cannot leave the pair out.
  void* freed = ::operator new(sizeof(int));
  // Turned into a number while the block is live, for the comparison after its release.
  const uintptr_t freed_address = reinterpret_cast<uintptr_t>(freed);
  auto* kept = static_cast<char*>(AllocatorShimMalloc(16));
  kept[0] = 'k';
  g_kept = kept;
  SetFreeHooksEnabled(true);
  ::operator delete(freed);
  AllocatorShimFree(kept);
  // The hooks stay installed but disabled for the next pair, so that release must leave the count
  // at 2.
  SetFreeHooksEnabled(false);
  ::operator delete(::operator new(sizeof(int)));
  InstallFreeHooks(nullptr, nullptr);

  ASSERT_EQ(g_observed_count, 2);
  // Compared as a number: the block is gone.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_observed[0]), freed_address);
  EXPECT_EQ(g_observed[1], kept);
  // The override took over the second release; the block is still ours.
  EXPECT_EQ(kept[0], 'k');
  // By now the hooks are uninstalled, so the release that follows really frees the block the
  // override had held back.
  g_kept = nullptr;
  AllocatorShimFree(kept);
}

uintptr_t g_reported = 0;

TEST(AllocatorShimTest, DanglingPointerReportGoesToInstalledFunction) {
  // No function is installed yet, so this report must simply return. The value 0x2000 arrives only
  // after the function is set.
  RunGlobalHookC(0x1000);
  SetDanglingPointerReportFunction([](uintptr_t slot) { g_reported = slot; });
  RunGlobalHookC(0x2000);
  SetDanglingPointerReportFunction(nullptr);
  EXPECT_EQ(g_reported, 0x2000u);
}

// A delegate that fails the first `g_failures` checked allocations and
// serves everything else from the malloc partition.
int g_failures = 0;
int g_handler_calls = 0;
// How many more times the counting handler asks for a retry. With 1, its first call answers 1 and
// its second answers 0.
int g_handler_answers = 0;

void* FailingMalloc(size_t size) {
  if (g_failures > 0) {
    --g_failures;
    return nullptr;
  }
  return internal::PartitionMalloc(size);
}

// Size 0 is passed on without using up a failure, because null is then the normal result of
// freeing and not a sign of exhausted memory.
void* FailingRealloc(void* address, size_t size) {
  if (size && g_failures > 0) {
    --g_failures;
    return nullptr;
  }
  return internal::PartitionRealloc(address, size);
}

int __cdecl CountingNewHandler(size_t) {
  ++g_handler_calls;
  return g_handler_answers-- > 0 ? 1 : 0;
}

// Puts a counting handler into the C runtime and prepares a delegate whose allocations fail on
// demand. SetUp clears the counters, RunFailing puts the delegate in force for one call, and
// TearDown restores the delegate, mode and handler for later tests.
class NewHandlerTest : public testing::Test {
 protected:
  using SetNewHandler = CrtNewHandler(__cdecl*)(CrtNewHandler);

  void SetUp() override {
    // The setter is looked up at run time under its plain or its decorated name, so the handler
    // lands in the same runtime that the shim queries.
    set_new_handler_ = reinterpret_cast<SetNewHandler>(
        reinterpret_cast<void*>(GetCrtFunction(
            "_set_new_handler", "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
    ASSERT_NE(set_new_handler_, nullptr);
    previous_handler_ = set_new_handler_(&CountingNewHandler);
    // Starts as a full copy, so every entry except the two replaced below, the releases among
    // them, still works on the malloc partition.
    failing_ = PartitionDispatchTable;
    failing_.alloc = &FailingMalloc;
    failing_.realloc = &FailingRealloc;
    g_failures = 0;
    g_handler_calls = 0;
    g_handler_answers = 0;
  }

  void TearDown() override {
    SetDelegateDispatchForTesting(nullptr);
    SetNewMode(0);
    set_new_handler_(previous_handler_);
  }

  // Nothing between the two may allocate but the statement under test.
  void* RunFailing(int failures, int answers, std::function<void*()> run) {
    g_failures = failures;
    g_handler_answers = answers;
    SetDelegateDispatchForTesting(&failing_);
    void* result = run();
    SetDelegateDispatchForTesting(nullptr);
    return result;
  }

  SetNewHandler set_new_handler_ = nullptr;
  CrtNewHandler previous_handler_ = nullptr;
  AllocatorDispatch failing_;
};

// The handler is ready to ask for five retries, so zero calls shows that mode 0 does not consult
// it at all.
TEST_F(NewHandlerTest, ModeZeroAnswersNullAtOnce) {
  EXPECT_EQ(SetNewMode(0), 0);
  EXPECT_EQ(RunFailing(1, 5, [] { return AllocatorShimMalloc(32); }),
            nullptr);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(NewHandlerTest, ModeOneRetriesWhileTheHandlerAnswersNonZero) {
  // SetNewMode returns the mode it replaces, hence 0 from the first call and 1 from the second.
  EXPECT_EQ(SetNewMode(1), 0);
  EXPECT_EQ(SetNewMode(1), 1);
  // Two failures, the handler frees memory twice: the third try succeeds.
  void* p = RunFailing(2, 5, [] { return AllocatorShimMalloc(32); });
  EXPECT_TRUE(InMallocRoot(p));
  EXPECT_EQ(g_handler_calls, 2);
  free(p);
  // The handler gives up: null after its one call.
  g_handler_calls = 0;
  // Three failures are queued but only one is used: the handler's first answer is 0, which ends
  // the retries.
  EXPECT_EQ(RunFailing(3, 0, [] { return AllocatorShimMalloc(32); }),
            nullptr);
  EXPECT_EQ(g_handler_calls, 1);
}

TEST_F(NewHandlerTest, ReallocToZeroNeverCallsTheHandler) {
  SetNewMode(1);
  void* p = malloc(64);
  EXPECT_EQ(RunFailing(1, 5, [p] { return AllocatorShimRealloc(p, 0); }),
            nullptr);
  EXPECT_EQ(g_handler_calls, 0);
  void* q = malloc(64);
  // The contrast to size 0: the first attempt at 32 bytes fails, the handler is called once, and
  // the retry succeeds.
  void* moved = RunFailing(1, 5, [q] { return AllocatorShimRealloc(q, 32); });
  EXPECT_EQ(g_handler_calls, 1);
  free(moved);
}

int __cdecl ThrowingNewHandler(size_t) {
  ++g_handler_calls;
  throw std::bad_alloc();
}

// The shim is built without exceptions, its callers may not be: a handler's
// exception leaves the shim's frames (through both the C runtime's and the
// language runtime's entry points) and reaches the caller's catch.
TEST_F(NewHandlerTest, AThrowingHandlersExceptionReachesTheCaller) {
  set_new_handler_(&ThrowingNewHandler);
  SetNewMode(1);
  const std::function<void*()> entry_points[] = {
      [] { return AllocatorShimMalloc(32); },
      [] { return ::operator new(32); },
  };
  for (const auto& entry_point : entry_points) {
    g_handler_calls = 0;
    bool caught = false;
    try {
      RunFailing(1, 0, entry_point);
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    // The exception left RunFailing before its own reset, so the failing delegate is taken out
    // here, ahead of the checks and the next entry point.
    SetDelegateDispatchForTesting(nullptr);
    EXPECT_TRUE(caught);
    EXPECT_EQ(g_handler_calls, 1);
  }
}

// Mode 1 alone is not enough: with no handler to ask, the first failure is returned, and
// CallNewHandler reports that no retry is due.
TEST_F(NewHandlerTest, WithoutAHandlerTheFailureStands) {
  set_new_handler_(nullptr);
  SetNewMode(1);
  EXPECT_EQ(RunFailing(1, 5, [] { return AllocatorShimMalloc(32); }),
            nullptr);
  EXPECT_FALSE(CallNewHandler(32));
}

TEST(QuarantineDispatchTest, TheShimFreesThroughTheDelegatesQuarantine) {
  // A copy of the partition's table in which the release paths used below, including the release
  // inside realloc, lead to the quarantine.
  AllocatorDispatch table = PartitionDispatchTable;
  table.realloc = &internal::PartitionReallocWithQuarantine;
  table.free = &internal::PartitionFreeWithQuarantine;
  table.free_with_size = &internal::PartitionFreeWithSizeWithQuarantine;
  PartitionRoot* root = GetMallocPartitionRoot();
  void* freed = malloc(100);
  void* sized = malloc(200);
  auto* moving = static_cast<char*>(malloc(40));
  memset(moving, 7, 40);
  void* emptied = malloc(300);
  SchedulerLoopQuarantineConfig config;
  config.enable = true;
  // 1 MiB is far above the few hundred bytes released below, so nothing is pushed out early and
  // the held entries can equal the quarantined ones.
  config.capacity = 1 << 20;
  root->root_branch().Configure(&root->quarantine_root(), config);
  const uint64_t before = root->quarantine_root().cumulative_count.load();
  // Nothing between the two may free but the statements under test.
  SetDelegateDispatchForTesting(&table);
  AllocatorShimFree(freed);
  AllocatorShimDeleteSized(sized, 200);
  // 4000 bytes cannot fit the slot of a 40-byte block, so the content moves and the old block goes
  // to the quarantine.
  auto* moved = static_cast<char*>(AllocatorShimRealloc(moving, 4000));
  void* none = AllocatorShimRealloc(emptied, 0);
  SetDelegateDispatchForTesting(nullptr);
  const uint64_t quarantined =
      root->quarantine_root().cumulative_count.load() - before;
  // Read before the branch is disabled, which empties it. The four entries are the plain free, the
  // sized delete, the block that moved and the one resized to 0.
  const size_t held = root->root_branch().entry_count();
  // Disabling the branch releases what it holds.
  root->root_branch().Configure(&root->quarantine_root(),
                                SchedulerLoopQuarantineConfig());
  EXPECT_EQ(quarantined, 4u);
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(root->root_branch().entry_count(), 0u);
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(InMallocRoot(moved));
  EXPECT_NE(moved, moving);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(moved[i], 7) << i;
  free(moved);
}

TEST(LazyPartitionRootTest, RacingFirstCallersShareOneRoot) {
  // A root of its own, never destroyed, as the malloc root.
  auto* lazy = new internal::LazyPartitionRoot;
  constexpr int kThreads = 8;
  // A starting gate: each thread reports ready and spins until go is set, so the first calls to
  // Get overlap. Without it, an early thread could create the root before the others had started.
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  PartitionRoot* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i; each thread writes only
    // its own element of seen, which is read after the joins.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load())
        std::this_thread::yield();
      seen[i] = lazy->Get();
    });
  }
  while (ready.load() < kThreads)
    std::this_thread::yield();
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_NE(seen[0], GetMallocPartitionRoot());
  for (PartitionRoot* root : seen)
    EXPECT_EQ(root, seen[0]);
  EXPECT_EQ(lazy->Get(), seen[0]);
  void* p = seen[0]->Alloc(10);
  EXPECT_EQ(PartitionRoot::FromAddress(Addr(p)), seen[0]);
  PartitionRoot::Free(p);
}

}  // namespace
}  // namespace partition_alloc
