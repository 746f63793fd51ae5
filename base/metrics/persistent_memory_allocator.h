// Typed blocks in one contiguous memory segment whose every internal link is
// a 32-bit offset from the segment's start, so that several processes, or a
// later run, can map the same bytes and read them. Nothing is ever freed:
// space comes from one free pointer that only grows. Published blocks form a
// lock-free, append-only queue that any number of readers walk at once.
// Every access validates the block it touches; an inconsistency marks the
// segment corrupt instead of crashing. The layout is a stored format (the
// ".pma" histogram files).
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

namespace base {

class HistogramBase;

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  enum AccessMode {
    kReadOnly = 0,
    kReadWrite = 1,
  };

  static constexpr Reference kReferenceNull = 0;
  // The queue head embedded in the segment header.
  static constexpr Reference kReferenceQueue = 48;
  static constexpr uint32_t kTypeIdAny = 0;

  static constexpr size_t kSegmentMinSize = 64;
  static constexpr size_t kSegmentMaxSize = 0x40000000;
  static constexpr size_t kAllocAlignment = 8;
  static constexpr size_t kBlockHeaderSize = 16;
  static constexpr size_t kMaxRequest = 0x3FFFFFF0;

  static constexpr uint32_t kGlobalCookie = 0x408305DC;
  static constexpr uint32_t kGlobalVersion = 3;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieQueue = 1;
  static constexpr uint32_t kBlockCookieWasted = 0x4B594F52;

  // Walks the published blocks. Several threads may share one iterator;
  // each block then goes to one of them.
  class Iterator {
   public:
    explicit Iterator(const PersistentMemoryAllocator* allocator);
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next published block of `type_id`, or 0 at the end of the queue
    // for now (blocks published later come on later calls).
    Reference NextOfType(uint32_t type_id, size_t* usable_size = nullptr);

   private:
    const PersistentMemoryAllocator* const allocator_;
    std::atomic<Reference> last_record_;
    std::atomic<uint32_t> record_count_{0};
  };

  // Attaches to, or initialises, the segment at `base`. Unacceptable memory
  // (see AcceptsMemory) ends the process. A `page_size` of 0 makes the
  // whole segment one page.
  PersistentMemoryAllocator(void* base,
                            size_t size,
                            size_t page_size,
                            uint64_t id,
                            std::string_view name,
                            AccessMode access_mode);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) =
      delete;
  virtual ~PersistentMemoryAllocator();

  // Base non-null and 8-aligned, 64 <= size <= 1 GiB, and (unless read-only)
  // size a multiple of 8 and of a non-zero page size.
  static bool AcceptsMemory(const void* base,
                            size_t size,
                            size_t page_size,
                            bool read_only);

  // A zeroed block with at least `size` usable bytes, or 0.
  Reference Allocate(size_t size,
                     uint32_t type_id,
                     size_t* usable_size = nullptr);
  // Appends the block to the iteration queue; a second call does nothing.
  void PublishBlock(Reference ref);
  // True when the type was `from_type_id` and is now `to_type_id`.
  bool ChangeBlockType(Reference ref,
                       uint32_t to_type_id,
                       uint32_t from_type_id);

  // The payload of a block of `type_id` (any type for 0) with at least
  // `size` usable bytes, or null.
  void* BlockPayload(Reference ref,
                     uint32_t type_id,
                     size_t size,
                     size_t* usable_size = nullptr) const;
  // The reference of a payload address, or 0.
  Reference ReferenceOfPayload(const void* payload, uint32_t type_id) const;

  bool IsCorrupt() const;
  bool IsFull() const;
  // Empty when unnamed or unreadable.
  std::string Name() const;
  uint64_t Id() const;
  size_t size() const { return mem_size_; }
  // The free pointer: the bytes in use.
  size_t used() const;
  AccessMode access_mode() const { return access_mode_; }
  const void* data() const { return mem_base_; }

  // "UMA.PersistentAllocator." + name + ".UsedPct", when writable.
  void CreateUsageHistogram(std::string_view name);

  // Flushes the first `length` bytes to their backing store, if any.
  virtual void FlushPartial(size_t length, bool sync);

  // A dump (at most one a day) with the segment's figures, and the block's
  // when asked, in crash keys.
  void DumpWithoutCrashing(Reference ref,
                           uint32_t expected_type,
                           size_t expected_size,
                           bool dump_block_header) const;

 protected:
  void MarkCorrupt(bool allow_write) const;

 private:
  struct BlockHeader;
  struct SharedMetadata;

  SharedMetadata* shared_meta() const;
  const BlockHeader* LocateBlock(Reference ref,
                                 uint32_t type_id,
                                 size_t size,
                                 bool queue_ok,
                                 bool free_ok,
                                 size_t* usable_size = nullptr) const;
  BlockHeader* LocateMutableBlock(Reference ref,
                                  uint32_t type_id,
                                  size_t size,
                                  bool queue_ok,
                                  bool free_ok) const;
  void ReportPageCrossing(Reference freeptr,
                          uint32_t type_id,
                          size_t request) const;

  char* const mem_base_;
  uint32_t mem_size_;
  uint32_t mem_page_;
  const size_t allocation_granularity_;
  const AccessMode access_mode_;
  mutable std::atomic<bool> corrupt_{false};
  HistogramBase* used_histogram_ = nullptr;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
