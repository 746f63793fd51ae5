/*
 * Hands out blocks from one flat stretch of memory that may be shared between processes or kept in
 * a file, so blocks are named by offsets instead of pointers, and users coordinate through atomics
 * in the segment itself. Allocate moves freeptr forward to claim a block, the caller fills it, and
 * PublishBlock links it into a queue that Iterator walks; blocks are not given back. LocateBlock
 * checks a reference before its block is used, since stored data may be damaged. Damage that is
 * found leaves a lasting corrupt mark, after which Allocate and PublishBlock refuse further work.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"

namespace base {

namespace {

// The block size of a wasted page tail is at least this.
constexpr uint32_t kMinUsefulRemainder = 24;
// The older format still read.
constexpr uint32_t kCompatibleVersions[] = {2};

constexpr uint32_t kFlagCorrupt = 1 << 0;
constexpr uint32_t kFlagFull = 1 << 1;

size_t SystemAllocationGranularity() {
  static const size_t granularity = [] {
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return static_cast<size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Stored layouts: little-endian, offsets fixed.
struct PersistentMemoryAllocator::BlockHeader {
  // Counts the header too, so the payload has size - 16 bytes.
  uint32_t size;
  uint32_t cookie;
  std::atomic<uint32_t> type_id;
  // 0 means not published, kReferenceQueue means last in the queue, and other values name the next
  // block. Iterator treats a 0 inside the queue as damage.
  std::atomic<uint32_t> next;
};

struct PersistentMemoryAllocator::SharedMetadata {
  uint32_t cookie;
  uint32_t size;
  uint32_t page_size;
  uint32_t version;
  uint64_t id;
  Reference name;
  uint32_t padding1;
  std::atomic<uint8_t> memory_state;
  uint8_t padding2[3];
  std::atomic<uint32_t> flags;
  // Offset of the first byte not handed out. It only grows, and moving it by compare-exchange is
  // what claims a block.
  std::atomic<uint32_t> freeptr;
  // May lag behind the true last block for a moment, so PublishBlock looks at that block's next
  // before linking.
  std::atomic<uint32_t> tailptr;
  // Heads the list and has no payload; in an empty queue its next is kReferenceQueue, its own
  // reference.
  BlockHeader queue;
};

static_assert(sizeof(std::atomic<uint32_t>) == 4, "a stored layout");

namespace {
// Checked here, where the layouts are complete.
template <typename Meta, typename Block>
constexpr bool LayoutsAreStored() {
  // The fields leave no hidden padding: the first four end at 16, id at 24, padding1 at 32, and
  // the 16-byte queue runs from 48 to 64. Moving one would misread segments already stored.
  return sizeof(Block) == 16 && sizeof(Meta) == 64 &&
         offsetof(Meta, memory_state) == 32 && offsetof(Meta, flags) == 36 &&
         offsetof(Meta, freeptr) == 40 && offsetof(Meta, tailptr) == 44 &&
         offsetof(Meta, queue) == 48;
}
}  // namespace

PersistentMemoryAllocator::Iterator::Iterator(
    const PersistentMemoryAllocator* allocator)
    : allocator_(allocator), last_record_(kReferenceQueue) {}

// Steps along next from the last block returned or skipped. At the end the position stays put, so
// a later call finds blocks published in the meantime. Threads may share an iterator: the one that
// moves last_record_ gets the record, the others try again.
PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::Iterator::NextOfType(uint32_t type_id,
                                                size_t* usable_size) {
  while (true) {
    const uint32_t count = record_count_.load(std::memory_order_relaxed);
    Reference last = last_record_.load(std::memory_order_acquire);
    const BlockHeader* block = allocator_->LocateBlock(last, 0, 0, true, false);
    if (!block)
      return kReferenceNull;
    const Reference next = block->next.load(std::memory_order_acquire);
    if (next == kReferenceQueue)
      return kReferenceNull;
    const BlockHeader* next_block =
        allocator_->LocateBlock(next, 0, 0, false, false);
    if (!next_block) {
      allocator_->MarkCorrupt(true);
      return kReferenceNull;
    }
    if (!last_record_.compare_exchange_strong(last, next,
                                              std::memory_order_acq_rel)) {
      continue;
    }
    const uint32_t freeptr = std::min(
        allocator_->shared_meta()->freeptr.load(std::memory_order_relaxed),
        allocator_->mem_size_);
    // No allocated block is smaller than 24 bytes, so with freeptr at 4096 there can be at most
    // 170 records.
    const uint32_t max_records = freeptr / kMinUsefulRemainder;
    if (count > max_records) {
      // A queue longer than the segment can hold links back on itself.
      allocator_->MarkCorrupt(true);
      return kReferenceNull;
    }
    record_count_.fetch_add(1, std::memory_order_relaxed);
    if (type_id != kTypeIdAny &&
        next_block->type_id.load(std::memory_order_relaxed) != type_id) {
      continue;
    }
    if (usable_size)
      *usable_size = next_block->size - kBlockHeaderSize;
    return next;
  }
}

// static
bool PersistentMemoryAllocator::AcceptsMemory(const void* base,
                                              size_t size,
                                              size_t page_size,
                                              bool read_only) {
  // A read-only segment may have an odd length, as no block is carved out of it; a writable one
  // must consist of whole 8-byte units and whole pages.
  return base && reinterpret_cast<uintptr_t>(base) % kAllocAlignment == 0 &&
         size >= kSegmentMinSize && size <= kSegmentMaxSize &&
         (read_only || size % kAllocAlignment == 0) &&
         (read_only || page_size == 0 || size % page_size == 0);
}

// Adopts a segment that already has the cookie, or formats zeroed memory. When adopting, `id` and
// `name` are ignored and the stored ones stay. Damaged content still gives an object, marked
// corrupt, while unusable arguments fail a CHECK.
PersistentMemoryAllocator::PersistentMemoryAllocator(void* base,
                                                     size_t size,
                                                     size_t page_size,
                                                     uint64_t id,
                                                     std::string_view name,
                                                     AccessMode access_mode)
    : mem_base_(static_cast<char*>(base)),
      mem_size_(static_cast<uint32_t>(size)),
      mem_page_(static_cast<uint32_t>(page_size ? page_size : size)),
      allocation_granularity_(SystemAllocationGranularity()),
      access_mode_(access_mode) {
  static_assert(LayoutsAreStored<SharedMetadata, BlockHeader>(),
                "the segment header and block header are stored formats");
  CHECK(size <= std::numeric_limits<uint32_t>::max());
  CHECK(page_size <= std::numeric_limits<uint32_t>::max());
  const bool read_only = access_mode == kReadOnly;
  CHECK(AcceptsMemory(base, size, page_size, read_only));

  SharedMetadata* meta = shared_meta();
  if (meta->cookie == kGlobalCookie) {
    const bool known_version =
        meta->version == kGlobalVersion ||
        std::find(std::begin(kCompatibleVersions),
                  std::end(kCompatibleVersions),
                  meta->version) != std::end(kCompatibleVersions);
    if (meta->size == 0 || !known_version ||
        meta->freeptr.load(std::memory_order_relaxed) == 0 ||
        meta->tailptr.load(std::memory_order_relaxed) == 0 ||
        meta->queue.cookie == 0 ||
        meta->queue.next.load(std::memory_order_relaxed) == 0) {
      MarkCorrupt(!read_only);
    }
    // Sizes only shrink: 128 KiB of memory with a segment stored as 64 KiB in one page is used as
    // 64 KiB. The result is checked again because the stored numbers may be misaligned or may not
    // fit each other.
    if (!read_only) {
      // A stored size or page size of 0 is already corrupt; keeping the
      // object's own avoids dividing by it.
      if (meta->size != 0 && meta->size < mem_size_)
        mem_size_ = meta->size;
      if (meta->page_size != 0 && meta->page_size < mem_page_)
        mem_page_ = meta->page_size;
      if (meta->page_size == 0 ||
          !AcceptsMemory(base, mem_size_, mem_page_, false)) {
        MarkCorrupt(true);
      }
    }
    return;
  }
  if (read_only) {
    MarkCorrupt(false);
    return;
  }

  // A new segment: everything it is about to write must still be zero.
  const BlockHeader* first =
      reinterpret_cast<const BlockHeader*>(mem_base_ + sizeof(SharedMetadata));
  if (meta->cookie != 0 || meta->size != 0 || meta->version != 0 ||
      meta->freeptr.load(std::memory_order_relaxed) != 0 ||
      meta->flags.load(std::memory_order_relaxed) != 0 || meta->id != 0 ||
      meta->name != 0 || meta->tailptr.load(std::memory_order_relaxed) != 0 ||
      meta->queue.cookie != 0 ||
      meta->queue.next.load(std::memory_order_relaxed) != 0 ||
      first->size != 0 || first->cookie != 0 ||
      first->type_id.load(std::memory_order_relaxed) != 0 ||
      first->next.load(std::memory_order_relaxed) != 0) {
    MarkCorrupt(true);
  }
  meta->cookie = kGlobalCookie;
  meta->size = mem_size_;
  meta->page_size = mem_page_;
  meta->version = kGlobalVersion;
  meta->id = id;
  // Allocation starts right behind the header, at 64, but only if freeptr is still 0.
  uint32_t expected = 0;
  meta->freeptr.compare_exchange_strong(
      expected, static_cast<uint32_t>(sizeof(SharedMetadata)),
      std::memory_order_release);
  meta->queue.size = static_cast<uint32_t>(sizeof(BlockHeader));
  meta->queue.cookie = kBlockCookieQueue;
  meta->queue.next.store(kReferenceQueue, std::memory_order_release);
  meta->tailptr.store(kReferenceQueue, std::memory_order_release);

  // Needs the free pointer set above. "Test" asks for 5 bytes and takes a 24-byte block, whose
  // untouched fifth byte ends the text. If Allocate fails, the reference is null and the copy is
  // skipped.
  if (!name.empty()) {
    const Reference name_ref = Allocate(name.size() + 1, 0);
    meta->name = name_ref;
    size_t usable = 0;
    if (char* text = static_cast<char*>(
            BlockPayload(name_ref, 0, name.size() + 1, &usable))) {
      memcpy(text, name.data(), name.size());
    }
  }
  meta->memory_state.store(1, std::memory_order_release);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

PersistentMemoryAllocator::SharedMetadata*
PersistentMemoryAllocator::shared_meta() const {
  return reinterpret_cast<SharedMetadata*>(mem_base_);
}

uint64_t PersistentMemoryAllocator::Id() const {
  return shared_meta()->id;
}

size_t PersistentMemoryAllocator::used() const {
  return std::min(shared_meta()->freeptr.load(std::memory_order_relaxed),
                  mem_size_);
}

std::string PersistentMemoryAllocator::Name() const {
  const Reference name_ref = shared_meta()->name;
  size_t usable = 0;
  const char* text =
      static_cast<const char*>(BlockPayload(name_ref, 0, 1, &usable));
  if (!text || usable == 0)
    return std::string();
  // Bounded by the block, so a lost terminator cannot lead the read past its end.
  const size_t length = strnlen(text, usable - 1);
  return std::string(text, length);
}

// Claims a block by advancing freeptr and returns its reference, or null on failure. Iterators do
// not see the block until PublishBlock. Callers may race: one that loses an exchange gets the
// current freeptr and tries again.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(
    size_t req_size,
    uint32_t type_id,
    size_t* usable_size) {
  if (req_size > kMaxRequest) {
    DumpWithoutCrashing(kReferenceNull, type_id, req_size, false);
    return kReferenceNull;
  }
  // Header plus request, rounded up to 8: 10 bytes give 32. A request of 0 gives just the 16-byte
  // header and is refused below.
  uint32_t size = static_cast<uint32_t>(
      (req_size + kBlockHeaderSize + kAllocAlignment - 1) &
      ~(kAllocAlignment - 1));
  if (size <= kBlockHeaderSize || size > mem_page_) {
    DumpWithoutCrashing(kReferenceNull, type_id, req_size, false);
    return kReferenceNull;
  }

  SharedMetadata* meta = shared_meta();
  uint32_t freeptr = meta->freeptr.load(std::memory_order_acquire);
  while (true) {
    if (corrupt_.load(std::memory_order_relaxed))
      return kReferenceNull;
    if (meta->flags.load(std::memory_order_relaxed) & kFlagCorrupt) {
      MarkCorrupt(false);
      return kReferenceNull;
    }
    // Added in 64 bits so the sum cannot wrap. The full flag does not stop later calls, so a
    // smaller request may still fit.
    if (uint64_t{freeptr} + size > mem_size_) {
      meta->flags.fetch_or(kFlagFull, std::memory_order_relaxed);
      return kReferenceNull;
    }
    // freeptr moves in aligned steps from 64, so any other value is damage.
    if (freeptr < sizeof(SharedMetadata) || freeptr % kAllocAlignment != 0 ||
        freeptr > 0xFFFFFFEF ||
        uint64_t{freeptr} + kBlockHeaderSize > mem_size_) {
      MarkCorrupt(true);
      return kReferenceNull;
    }
    // Blocks do not cross pages. With 4096-byte pages and freeptr at 4000, 96 bytes are left: a
    // 128-byte block does not fit, so those 96 become a wasted block and the next try starts at
    // 4096.
    const uint32_t page_free = mem_page_ - freeptr % mem_page_;
    if (page_free < size) {
      // Remainders under 24 bytes are joined to the block before them, so a tail this short means
      // a damaged freeptr.
      if (page_free <= kBlockHeaderSize) {
        MarkCorrupt(true);
        return kReferenceNull;
      }
      ReportPageCrossing(freeptr, type_id, req_size);
      const uint32_t old = freeptr;
      if (meta->freeptr.compare_exchange_strong(freeptr, freeptr + page_free,
                                                std::memory_order_acq_rel)) {
        BlockHeader* wasted = reinterpret_cast<BlockHeader*>(mem_base_ + old);
        wasted->size = page_free;
        wasted->cookie = kBlockCookieWasted;
        freeptr = old + page_free;
      }
      continue;
    }
    uint32_t block_size = size;
    // A remainder too small for any block goes with this one.
    if (page_free - size < kMinUsefulRemainder) {
      // With 96 bytes left, a block of 80 would strand 16, so it grows to 96.
      block_size = page_free;
      if (uint64_t{freeptr} + block_size > mem_size_) {
        MarkCorrupt(true);
        return kReferenceNull;
      }
    }
    const uint32_t new_freeptr = freeptr + block_size;
    if (!meta->freeptr.compare_exchange_strong(freeptr, new_freeptr,
                                               std::memory_order_acq_rel)) {
      continue;
    }
    BlockHeader* block = reinterpret_cast<BlockHeader*>(mem_base_ + freeptr);
    // Space beyond freeptr has not been handed out, so a header there that is not zero means a
    // write outside some block or a damaged freeptr.
    if (block->size != 0 || block->cookie != 0 ||
        block->type_id.load(std::memory_order_relaxed) != 0 ||
        block->next.load(std::memory_order_relaxed) != 0) {
      MarkCorrupt(true);
      return kReferenceNull;
    }
    // Commits the block's pages now rather than at the caller's first use.
    const uintptr_t payload =
        reinterpret_cast<uintptr_t>(block) + kBlockHeaderSize;
    // The first write falls on the payload address rounded up to the granularity; a block that
    // reaches no such boundary gets none. Storing 0 changes nothing in memory that is still zero.
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + block_size;
    const uintptr_t granularity = allocation_granularity_;
    for (uintptr_t touch =
             (payload + granularity - 1) / granularity * granularity;
         touch < end; touch += granularity) {
      *reinterpret_cast<volatile char*>(touch) = 0;
    }
    block->size = block_size;
    block->cookie = kBlockCookieAllocated;
    block->type_id.store(type_id, std::memory_order_release);
    if (usable_size)
      *usable_size = block_size - kBlockHeaderSize;
    return freeptr;
  }
}

// Makes a block visible to iterators by adding it to the end of the queue, so its payload must be
// complete by then. Publishing the same block again does nothing.
void PersistentMemoryAllocator::PublishBlock(Reference ref) {
  if (IsCorrupt())
    return;
  BlockHeader* block = LocateMutableBlock(ref, 0, 0, false, false);
  if (!block)
    return;
  // The block must carry the end mark before it is linked, as a reader reaching it would take a
  // next of 0 for damage. The exchange also lets just one publisher through.
  uint32_t expected = 0;
  if (!block->next.compare_exchange_strong(expected, kReferenceQueue,
                                           std::memory_order_acq_rel)) {
    return;
  }
  SharedMetadata* meta = shared_meta();
  uint32_t tail = meta->tailptr.load(std::memory_order_acquire);
  // Each pass reaches a later block of the queue, so a walk longer than the
  // segment can hold blocks goes round a loop that damage made; and the
  // block being published is no block of the queue yet, so a tail pointer
  // that names it is damaged too (linking it would loop it to itself).
  for (uint32_t passes = 0;; ++passes) {
    const uint32_t max_records =
        std::min(meta->freeptr.load(std::memory_order_relaxed), mem_size_) /
        kMinUsefulRemainder;
    BlockHeader* tail_block = LocateMutableBlock(tail, 0, 0, true, false);
    if (!tail_block || tail == ref || passes > max_records) {
      MarkCorrupt(true);
      return;
    }
    // Linking works only while tail_block is the last block; otherwise `next` receives the block
    // that follows it, and the tail is moved there.
    uint32_t next = kReferenceQueue;
    if (tail_block->next.compare_exchange_strong(next, ref,
                                                 std::memory_order_acq_rel)) {
      meta->tailptr.compare_exchange_strong(tail, ref,
                                            std::memory_order_acq_rel);
      return;
    }
    // Another thread linked a block and has not moved the tail yet.
    meta->tailptr.compare_exchange_strong(tail, next,
                                          std::memory_order_acq_rel);
    tail = meta->tailptr.load(std::memory_order_acquire);
  }
}

// Compares and replaces the type in one step, so of several threads trying the same change one
// succeeds. The result is also false when `ref` names no allocated block.
bool PersistentMemoryAllocator::ChangeBlockType(Reference ref,
                                                uint32_t to_type_id,
                                                uint32_t from_type_id) {
  BlockHeader* block = LocateMutableBlock(ref, 0, 0, false, false);
  if (!block)
    return false;
  return block->type_id.compare_exchange_strong(from_type_id, to_type_id,
                                                std::memory_order_acq_rel);
}

// Turns a reference into a block header, or null if it names no allocated block with at least
// `size` payload bytes and the wanted type. The queue head and, with `free_ok`, an in-range header
// are returned without the later checks.
const PersistentMemoryAllocator::BlockHeader*
PersistentMemoryAllocator::LocateBlock(Reference ref,
                                       uint32_t type_id,
                                       size_t size,
                                       bool queue_ok,
                                       bool free_ok,
                                       size_t* usable_size) const {
  // Those two early returns leave `usable_size` unset, so the combination is ruled out.
  CHECK(!usable_size || (!queue_ok && !free_ok));
  if (ref == kReferenceQueue && queue_ok)
    return &shared_meta()->queue;
  if (ref < sizeof(SharedMetadata) || ref % kAllocAlignment != 0)
    return nullptr;
  // In a 65536-byte segment, reference 65520 with size 1 needs 65537 bytes and is refused.
  if (uint64_t{ref} + size + kBlockHeaderSize >
      std::min<uint64_t>(mem_size_, std::numeric_limits<uint32_t>::max())) {
    return nullptr;
  }
  const BlockHeader* block =
      reinterpret_cast<const BlockHeader*>(mem_base_ + ref);
  if (free_ok)
    return block;
  if (block->cookie != kBlockCookieAllocated)
    return nullptr;
  // Read once, so the checks below and the reported size use the same value even if shared memory
  // changes.
  const uint32_t block_size = block->size;
  if (block_size < size + kBlockHeaderSize)
    return nullptr;
  if (uint64_t{ref} + block_size > std::numeric_limits<uint32_t>::max())
    return nullptr;
  // A failed match is an ordinary refusal, but an allocated block running past the segment proves
  // damage.
  if (uint64_t{ref} + block_size > mem_size_) {
    MarkCorrupt(true);
    return nullptr;
  }
  if (type_id != kTypeIdAny &&
      block->type_id.load(std::memory_order_relaxed) != type_id) {
    return nullptr;
  }
  if (usable_size)
    *usable_size = block_size - kBlockHeaderSize;
  return block;
}

PersistentMemoryAllocator::BlockHeader*
PersistentMemoryAllocator::LocateMutableBlock(Reference ref,
                                              uint32_t type_id,
                                              size_t size,
                                              bool queue_ok,
                                              bool free_ok) const {
  return const_cast<BlockHeader*>(
      LocateBlock(ref, type_id, size, queue_ok, free_ok));
}

// Returns the bytes right behind the header, so reference 64 gives offset 80. Callers pass as
// `size` the number of bytes they will use, since that is what gets checked.
void* PersistentMemoryAllocator::BlockPayload(Reference ref,
                                              uint32_t type_id,
                                              size_t size,
                                              size_t* usable_size) const {
  const BlockHeader* block =
      LocateBlock(ref, type_id, size, false, false, usable_size);
  if (!block)
    return nullptr;
  return const_cast<char*>(reinterpret_cast<const char*>(block)) +
         kBlockHeaderSize;
}

// Reverses BlockPayload: offset 80 gives back 64. The pointer has to be the start of a payload,
// and BlockPayload confirms the result.
PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::ReferenceOfPayload(const void* payload,
                                              uint32_t type_id) const {
  const char* address = static_cast<const char*>(payload);
  if (address < mem_base_ + kBlockHeaderSize ||
      address >= mem_base_ + mem_size_) {
    return kReferenceNull;
  }
  const Reference ref =
      static_cast<Reference>(address - mem_base_ - kBlockHeaderSize);
  return BlockPayload(ref, type_id, 1) ? ref : kReferenceNull;
}

// Keeps two marks: corrupt_ for this object, which works even on read-only memory, and the stored
// flag, which tells other users of the segment. It is const because lookups find damage too.
void PersistentMemoryAllocator::MarkCorrupt(bool allow_write) const {
  SharedMetadata* meta = shared_meta();
  if (!corrupt_.load(std::memory_order_relaxed) &&
      !(meta->flags.load(std::memory_order_relaxed) & kFlagCorrupt)) {
    LOG_TEXT(ERROR, "Corruption detected in shared-memory segment.");
  }
  corrupt_.store(true, std::memory_order_relaxed);
  if (allow_write && access_mode_ != kReadOnly)
    meta->flags.fetch_or(kFlagCorrupt, std::memory_order_relaxed);
}

bool PersistentMemoryAllocator::IsCorrupt() const {
  if (corrupt_.load(std::memory_order_relaxed))
    return true;
  if (shared_meta()->flags.load(std::memory_order_relaxed) & kFlagCorrupt) {
    // Copies the stored mark into this object, so the answer stays true even if the flag is later
    // overwritten.
    MarkCorrupt(false);
    return true;
  }
  return false;
}

bool PersistentMemoryAllocator::IsFull() const {
  // Set once a request did not fit; some space may still be left.
  return shared_meta()->flags.load(std::memory_order_relaxed) & kFlagFull;
}

void PersistentMemoryAllocator::CreateUsageHistogram(std::string_view name) {
  if (name.empty() || access_mode_ == kReadOnly)
    return;
  // Percentages end at 100, so a maximum of 101 keeps them out of the overflow bucket.
  used_histogram_ = GetLinearHistogram(
      "UMA.PersistentAllocator." + std::string(name) + ".UsedPct", 1, 101, 21,
      HistogramBase::kUmaTargetedHistogramFlag);
}

void PersistentMemoryAllocator::FlushPartial(size_t length, bool sync) {}

// Adds the name of the global allocator's file, whichever segment the request came from. The
// scoped key must live until the dump is taken.
void PersistentMemoryAllocator::ReportPageCrossing(Reference freeptr,
                                                   uint32_t type_id,
                                                   size_t request) const {
  static debug::CrashKeyString* const file_key =
      debug::AllocateCrashKey("PMA-DBG-file_name", debug::Size256);
  std::string file_name = "N/A";
  if (GlobalHistogramAllocator* global = GlobalHistogramAllocator::Get()) {
    if (!global->GetPersistentLocation().empty())
      file_name = global->GetPersistentLocation().BaseName().ToUTF8();
  }
  debug::ScopedCrashKey file(file_key, file_name);
  DumpWithoutCrashing(freeptr, type_id, request, false);
}

// Reports the segment's state while the program goes on. The keys are static, so they are
// allocated once; the scoped values must stay set until the final call.
void PersistentMemoryAllocator::DumpWithoutCrashing(
    Reference ref,
    uint32_t expected_type,
    size_t expected_size,
    bool dump_block_header) const {
  using debug::AllocateCrashKey;
  using debug::CrashKeyString;
  using debug::Size32;
  static CrashKeyString* const name_key =
      AllocateCrashKey("PMA-DBG-name", Size32);
  static CrashKeyString* const size_key =
      AllocateCrashKey("PMA-DBG-memory_size", Size32);
  static CrashKeyString* const page_key =
      AllocateCrashKey("PMA-DBG-page_size", Size32);
  static CrashKeyString* const full_key =
      AllocateCrashKey("PMA-DBG-is_full", Size32);
  static CrashKeyString* const corrupt_key =
      AllocateCrashKey("PMA-DBG-is_corrupted", Size32);
  static CrashKeyString* const freeptr_key =
      AllocateCrashKey("PMA-DBG-freeptr", Size32);
  static CrashKeyString* const cookie_key =
      AllocateCrashKey("PMA-DBG-global_cookie", Size32);
  static CrashKeyString* const ref_key =
      AllocateCrashKey("PMA-DBG-ref", Size32);
  static CrashKeyString* const type_key =
      AllocateCrashKey("PMA-DBG-expected_type", Size32);
  static CrashKeyString* const expected_size_key =
      AllocateCrashKey("PMA-DBG-expected_size", Size32);
  static CrashKeyString* const block_size_key =
      AllocateCrashKey("PMA-DBG-block_size", Size32);
  static CrashKeyString* const block_cookie_key =
      AllocateCrashKey("PMA-DBG-block_cookie", Size32);
  static CrashKeyString* const block_type_key =
      AllocateCrashKey("PMA-DBG-block_type_id", Size32);
  static CrashKeyString* const block_next_key =
      AllocateCrashKey("PMA-DBG-block_next", Size32);

  const SharedMetadata* meta = shared_meta();
  std::string block_size = "N/A";
  std::string block_cookie = "N/A";
  std::string block_type = "N/A";
  std::string block_next = "N/A";
  // "N/A" says the header was not asked for, "unknown" that `ref` named no matching block.
  if (dump_block_header) {
    const BlockHeader* block =
        LocateBlock(ref, expected_type, expected_size, false, false);
    if (block) {
      block_size = NumberToString(block->size);
      block_cookie = NumberToString(block->cookie);
      block_type = NumberToString(block->type_id.load());
      block_next = NumberToString(block->next.load());
    } else {
      block_size = block_cookie = block_type = block_next = "unknown";
    }
  }
  debug::ScopedCrashKey name(name_key, Name());
  debug::ScopedCrashKey memory_size(size_key, NumberToString(mem_size_));
  debug::ScopedCrashKey page_size(page_key, NumberToString(mem_page_));
  debug::ScopedCrashKey full(full_key, TrueFalse(IsFull()));
  debug::ScopedCrashKey corrupted(corrupt_key, TrueFalse(IsCorrupt()));
  debug::ScopedCrashKey freeptr(
      freeptr_key,
      NumberToString(meta->freeptr.load(std::memory_order_relaxed)));
  debug::ScopedCrashKey cookie(cookie_key, NumberToString(meta->cookie));
  debug::ScopedCrashKey reference(ref_key, NumberToString(ref));
  debug::ScopedCrashKey type(type_key, NumberToString(expected_type));
  debug::ScopedCrashKey expected(expected_size_key,
                                 NumberToString(expected_size));
  debug::ScopedCrashKey header_size(block_size_key, block_size);
  debug::ScopedCrashKey header_cookie(block_cookie_key, block_cookie);
  debug::ScopedCrashKey header_type(block_type_key, block_type);
  debug::ScopedCrashKey header_next(block_next_key, block_next);
  // FROM_HERE names this line for each kind of failure, so reports are told apart by their keys.
  debug::DumpWithoutCrashing(FROM_HERE, Days(1));
}

}  // namespace base
