/*
 * Runs the allocator on segments held in ordinary process memory. The tests build a Memory, put
 * one or more allocators over it with Make, and check what the methods return as well as the raw
 * 32-bit words they leave at fixed offsets, because the layout is a stored format. Damage is made
 * by writing words or bytes behind the allocator's back, and copying the bytes plays the part of a
 * later process attaching. An allocator works directly on the Memory's bytes, so the Memory is
 * declared first and destroyed last.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/rand_util.h"
#include "base/test/scoped_dump_capture.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Zeroed, 8-aligned memory for a segment.
class Memory {
 public:
  // Whole 64-bit words give the alignment the allocator demands of its base. The storage is
  // rounded up, so 1020 bytes would take 128 words, while size() still reports 1020.
  explicit Memory(size_t size) : words_((size + 7) / 8, 0), size_(size) {}
  void* data() { return words_.data(); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t size() const { return size_; }
  // memcpy reads at any offset without alignment or aliasing trouble. The offset is not checked:
  // offset + 4 must stay within the storage.
  uint32_t Word(size_t offset) {
    uint32_t value = 0;
    memcpy(&value, bytes() + offset, 4);
    return value;
  }
  void SetWord(size_t offset, uint32_t value) {
    memcpy(bytes() + offset, &value, 4);
  }

 private:
  std::vector<uint64_t> words_;
  const size_t size_;
};

// In read-write mode zeroed bytes become a new segment, while bytes that already hold one are
// attached to. Calling this on a copied Memory is how the tests reopen a segment.
std::unique_ptr<PersistentMemoryAllocator> Make(
    Memory& memory,
    size_t page_size,
    std::string_view name = "",
    PersistentMemoryAllocator::AccessMode mode =
        PersistentMemoryAllocator::kReadWrite) {
  return std::make_unique<PersistentMemoryAllocator>(
      memory.data(), memory.size(), page_size, 99, name, mode);
}

TEST(PersistentMemoryAllocatorTest, ANewSegmentHasItsHeader) {
  Memory memory(4096);
  auto allocator = Make(memory, 0, "Seg");
  EXPECT_EQ(memory.Word(0), PersistentMemoryAllocator::kGlobalCookie);
  EXPECT_EQ(memory.Word(4), 4096u);
  EXPECT_EQ(memory.Word(8), 4096u);  // no page size: the whole segment
  EXPECT_EQ(memory.Word(12), 3u);
  EXPECT_EQ(memory.bytes()[32], 1);  // initialised
  EXPECT_EQ(memory.Word(44), 48u);   // an empty queue
  EXPECT_EQ(memory.Word(52), PersistentMemoryAllocator::kBlockCookieQueue);
  // The queue head sits at 48 and its next link 12 bytes into it; in an empty queue the head names
  // itself.
  EXPECT_EQ(memory.Word(60), 48u);
  EXPECT_EQ(allocator->Name(), "Seg");
  EXPECT_EQ(allocator->Id(), 99u);
  EXPECT_FALSE(allocator->IsCorrupt());

  Memory unnamed(4096);
  auto plain = Make(unnamed, 0);
  EXPECT_EQ(plain->Name(), "");
  EXPECT_EQ(unnamed.Word(24), 0u);
  // Without a name no block is allocated, so the free pointer stays at 64, right behind the
  // segment header.
  EXPECT_EQ(plain->used(), 64u);
}

TEST(PersistentMemoryAllocatorTest, BlocksTakeSmallPageTails) {
  Memory memory(4096);
  auto allocator = Make(memory, 4096);
  size_t usable = 0;
  // 1 byte plus the 16-byte block header is 17, rounded up to 24. That leaves 24 - 16 = 8 usable
  // bytes and puts the next block at 64 + 24 = 88.
  const Reference first = allocator->Allocate(1, 7, &usable);
  EXPECT_EQ(first, 64u);
  EXPECT_EQ(usable, 8u);
  // 3980 + 16 = 3996, aligned 4000, would leave 8 bytes: the block takes
  // them.
  const Reference second = allocator->Allocate(3980, 7, &usable);
  EXPECT_EQ(second, 88u);
  EXPECT_EQ(usable, 3992u);
  EXPECT_EQ(allocator->used(), 4096u);
  // The payload is zero and typed.
  const auto* payload =
      static_cast<const uint8_t*>(allocator->BlockPayload(second, 7, 3992));
  ASSERT_NE(payload, nullptr);
  for (size_t i = 0; i < 3992; ++i)
    ASSERT_EQ(payload[i], 0) << i;
  EXPECT_EQ(allocator->BlockPayload(second, 8, 1), nullptr);
  EXPECT_EQ(allocator->BlockPayload(second, 7, 3993), nullptr);
  EXPECT_EQ(allocator->ReferenceOfPayload(payload, 7), second);
  EXPECT_EQ(allocator->ReferenceOfPayload(payload + 1, 7), 0u);
}

TEST(PersistentMemoryAllocatorTest,
     ARequestThatDoesNotFitThePageWastesItsTail) {
  Memory memory(8192);
  auto allocator = Make(memory, 4096);
  ASSERT_EQ(allocator->Allocate(3000, 1), 64u);
  // 64 + 3016 = 3080; 1016 bytes are left in the page, too few for 2000.
  const Reference next = allocator->Allocate(2000, 1);
  EXPECT_EQ(next, 4096u);
  // The skipped tail becomes a block of its own, with its size, 4096 - 3080 = 1016, in the first
  // word and the wasted cookie in the second.
  EXPECT_EQ(memory.Word(3080), 1016u);
  EXPECT_EQ(memory.Word(3084), PersistentMemoryAllocator::kBlockCookieWasted);
  EXPECT_FALSE(allocator->IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, InvalidRequestsFailWithOneDumpADay) {
  Memory memory(4096);
  auto allocator = Make(memory, 1024);
  test::ScopedDumpCapture dumps;
  EXPECT_EQ(allocator->Allocate(0, 1), 0u);
  EXPECT_EQ(dumps.dump_count(), 1);
  EXPECT_EQ(allocator->Allocate(0, 1), 0u);
  EXPECT_EQ(allocator->Allocate(PersistentMemoryAllocator::kMaxRequest + 1, 1),
            0u);
  EXPECT_EQ(allocator->Allocate(1024, 1), 0u);  // larger than a page
  EXPECT_EQ(dumps.dump_count(), 1);
  // Of the four bad requests the first dumps and the other three are held back, whichever rule
  // they broke: the different causes share one daily limit.
  EXPECT_EQ(dumps.throttled_count(), 3);
  // A refused request says nothing about the space left, so it must not set the full flag.
  EXPECT_FALSE(allocator->IsFull());
}

TEST(PersistentMemoryAllocatorTest, AFullSegmentSaysSo) {
  Memory memory(1024);
  auto allocator = Make(memory, 0);
  // Exactly the rest of the segment.
  EXPECT_NE(allocator->Allocate(1024 - 64 - 16, 1), 0u);
  // 944 + 16 = 960 bytes take the free pointer from 64 to exactly 1024. Reaching the end does not
  // make the segment full; the next request that finds no room does.
  EXPECT_FALSE(allocator->IsFull());
  EXPECT_EQ(allocator->Allocate(1, 1), 0u);
  EXPECT_TRUE(allocator->IsFull());
  EXPECT_FALSE(allocator->IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, AttachingChecksTheStoredHeader) {
  Memory memory(4096);
  // The allocator is a temporary that dies with this statement. The segment lives on in `memory`,
  // ready to be copied.
  Make(memory, 0, "Seg")->Allocate(100, 5);
  struct Case {
    uint32_t version;
    bool corrupt;
  } cases[] = {{3, false}, {2, false}, {1, true}, {4, true}};
  for (const Case& c : cases) {
    Memory copy(4096);
    memcpy(copy.bytes(), memory.bytes(), 4096);
    copy.SetWord(12, c.version);
    test::ScopedLogCapture log;
    auto attached = Make(copy, 0);
    EXPECT_EQ(attached->IsCorrupt(), c.corrupt) << c.version;
    EXPECT_EQ(log.Contains("Corruption detected in shared-memory segment."),
              c.corrupt);
    // The name stays readable even where the version was refused and the segment is marked
    // corrupt.
    EXPECT_EQ(attached->Name(), "Seg");
  }
  // A larger mapping of a smaller stored segment shrinks to it.
  Memory larger(8192);
  memcpy(larger.bytes(), memory.bytes(), 4096);
  auto attached = Make(larger, 0);
  EXPECT_EQ(attached->size(), 4096u);
  EXPECT_FALSE(attached->IsCorrupt());
  // Read-only memory that holds no segment is corrupt and stays unwritten.
  Memory empty(4096);
  auto read_only = Make(empty, 0, "", PersistentMemoryAllocator::kReadOnly);
  EXPECT_TRUE(read_only->IsCorrupt());
  EXPECT_EQ(empty.Word(0), 0u);
}

TEST(PersistentMemoryAllocatorTest, PublishedBlocksAreIteratedOnceEach) {
  Memory memory(8192);
  auto allocator = Make(memory, 0);
  const Reference a = allocator->Allocate(8, 1);
  const Reference b = allocator->Allocate(8, 2);
  const Reference c = allocator->Allocate(8, 1);
  allocator->PublishBlock(a);
  allocator->PublishBlock(b);
  // Linking a block that is already in the queue would make the iterator meet it twice, so this
  // call must change nothing.
  allocator->PublishBlock(a);
  // c stays unpublished.
  PersistentMemoryAllocator::Iterator all(allocator.get());
  EXPECT_EQ(all.NextOfType(0), a);
  EXPECT_EQ(all.NextOfType(0), b);
  EXPECT_EQ(all.NextOfType(0), 0u);
  allocator->PublishBlock(c);
  // An iterator that has reached the end keeps its place, so it returns c alone instead of
  // starting over.
  EXPECT_EQ(all.NextOfType(0), c);
  PersistentMemoryAllocator::Iterator ones(allocator.get());
  EXPECT_EQ(ones.NextOfType(1), a);
  EXPECT_EQ(ones.NextOfType(1), c);
  EXPECT_EQ(ones.NextOfType(1), 0u);
  // Type changes only from the expected type.
  EXPECT_FALSE(allocator->ChangeBlockType(b, 9, 1));
  EXPECT_TRUE(allocator->ChangeBlockType(b, 9, 2));
  EXPECT_NE(allocator->BlockPayload(b, 9, 8), nullptr);
}

TEST(PersistentMemoryAllocatorTest, ThreadsShareOneIteratorWithoutRepeats) {
  // 2000 blocks of 24 bytes need 48,000 bytes, far below 1 MiB, so space cannot run out during the
  // test.
  Memory memory(1 << 20);
  auto allocator = Make(memory, 0);
  constexpr int kBlocks = 2000;
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int i = 0; i < kBlocks; ++i)
      allocator->PublishBlock(allocator->Allocate(8, 3));
    publishing = false;
  });
  PersistentMemoryAllocator::Iterator shared(allocator.get());
  std::vector<Reference> seen[2];
  auto reader = [&](std::vector<Reference>* out) {
    while (true) {
      // The flag must be read before the queue. If it were read after an empty result, the
      // publisher could have added its last blocks and cleared the flag in between, and the reader
      // would leave with those blocks unseen.
      const bool more = publishing.load();
      const Reference ref = shared.NextOfType(3);
      if (ref)
        out->push_back(ref);
      else if (!more)
        return;
    }
  };
  std::thread first(reader, &seen[0]);
  std::thread second(reader, &seen[1]);
  publisher.join();
  first.join();
  second.join();
  std::set<Reference> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  // 2000 distinct references show that no block was lost; lengths that also add up to 2000 show
  // that none was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(seen[0].size() + seen[1].size(), static_cast<size_t>(kBlocks));
}

TEST(PersistentMemoryAllocatorTest, ALoopInTheQueueMarksTheSegmentCorrupt) {
  Memory memory(4096);
  auto allocator = Make(memory, 0);
  const Reference a = allocator->Allocate(8, 1);
  const Reference b = allocator->Allocate(8, 1);
  allocator->PublishBlock(a);
  allocator->PublishBlock(b);
  // b's next link back to a.
  memory.SetWord(b + 12, a);
  PersistentMemoryAllocator::Iterator iter(allocator.get());
  int visits = 0;
  while (iter.NextOfType(0) && visits < 10000)
    ++visits;
  // The smallest block takes 24 bytes, so 4096 bytes hold at most 170 of them and the loop has to
  // be noticed within 171 visits. The limit of 10000 only ends the test if it is not.
  EXPECT_LE(visits, 4096 / 24 + 1);
  EXPECT_TRUE(allocator->IsCorrupt());
  EXPECT_EQ(allocator->Allocate(8, 1), 0u);
}

// Damage that the walk from the tail pointer to the queue's end, made by
// each publication, would go round for good: the publication stops, marks
// the segment corrupt and links nothing into the loop.
TEST(PersistentMemoryAllocatorTest, PublishingIntoALoopMarksTheSegmentCorrupt) {
  enum Damage {
    kLastLinksBack,    // the last block's next link names the first block
    kLastLinksToSelf,  // ... names the last block itself
    kTailIsNextBlock,  // the tail pointer names the next block to be made
  };
  struct Case {
    const char* name;
    Damage damage;
  } cases[] = {{"a link back", kLastLinksBack},
               {"a link to itself", kLastLinksToSelf},
               {"a tail pointer ahead of the queue", kTailIsNextBlock}};
  for (const Case& c : cases) {
    Memory memory(4096);
    auto allocator = Make(memory, 0);
    Reference blocks[3];
    for (Reference& ref : blocks) {
      ref = allocator->Allocate(8, 1);
      allocator->PublishBlock(ref);
    }
    // The three blocks sit at 64, 88 and 112, so this is 136. The next small block will be made
    // there, which lets the tail pointer name a block before it exists.
    const uint32_t next_block = memory.Word(40);  // the free pointer
    switch (c.damage) {
      case kLastLinksBack:
        // From 112 the walk would go to 64, 88, 112 and round again without meeting an end.
        memory.SetWord(blocks[2] + 12, blocks[0]);
        break;
      case kLastLinksToSelf:
        memory.SetWord(blocks[2] + 12, blocks[2]);
        break;
      case kTailIsNextBlock:
        // Once the new block is made at 136, the tail names the very block being published, and
        // appending it behind the tail would link it to itself.
        memory.SetWord(44, next_block);
        break;
    }
    test::ScopedLogCapture log;
    // Two publications: the first may be the one that meets the damage.
    const Reference first = allocator->Allocate(8, 1);
    ASSERT_EQ(first, next_block) << c.name;
    allocator->PublishBlock(first);
    allocator->PublishBlock(allocator->Allocate(8, 1));
    EXPECT_TRUE(allocator->IsCorrupt()) << c.name;
    EXPECT_TRUE(log.Contains("Corruption detected in shared-memory segment."))
        << c.name;
    EXPECT_NE(memory.Word(first + 12), first) << c.name << ": linked to itself";
  }
}

// Damaged segments: each attaches, and is then readable or marked
// corrupt; none crashes or hangs.
TEST(PersistentMemoryAllocatorTest, DamagedSegmentsNeverCrash) {
  Memory original(4096);
  {
    auto allocator = Make(original, 1024, "Damaged");
    for (int i = 0; i < 20; ++i) {
      // Payloads grow from 8 to 179 bytes, types run through 1 to 3, and every fourth block stays
      // unpublished, so damage can hit blocks inside and outside the queue.
      const Reference ref = allocator->Allocate(8 + i * 9, 1 + i % 3);
      if (i % 4 != 3)
        allocator->PublishBlock(ref);
    }
  }
  int corrupt = 0;
  int readable = 0;
  test::ScopedLogCapture quiet;
  for (int round = 0; round < 3000; ++round) {
    Memory copy(4096);
    memcpy(copy.bytes(), original.bytes(), 4096);
    const int changes = 1 + RandomInt(0, 3);
    for (int i = 0; i < changes; ++i) {
      // Mostly the header and the first blocks, where the links are.
      const size_t offset = RandomInt(0, round % 2 ? 4095 : 511);
      copy.bytes()[offset] = static_cast<uint8_t>(RandomInt(0, 255));
    }
    auto allocator = Make(copy, 1024);
    // Publishing first walks whatever the damage left of the queue.
    if (round % 3 == 0)
      allocator->PublishBlock(allocator->Allocate(8, 2));
    PersistentMemoryAllocator::Iterator iter(allocator.get());
    int blocks = 0;
    while (Reference ref = iter.NextOfType(0)) {
      size_t usable = 0;
      const void* payload = allocator->BlockPayload(ref, 0, 1, &usable);
      if (payload && usable > 4096)
        ADD_FAILURE() << "a block larger than the segment";
      // At most 171 blocks pass, one more than could fit, so an endless walk becomes a failure
      // instead of a hang.
      ASSERT_LT(++blocks, 4096 / 24 + 2) << round;
    }
    // The results of these two calls do not matter, only that they return on damaged bytes.
    allocator->Allocate(16, 4);
    allocator->Name();
    if (allocator->IsCorrupt())
      ++corrupt;
    else
      ++readable;
  }
  // Both outcomes must occur. Otherwise the damage was never noticed or always fatal, and the
  // rounds would have covered only one of the two paths.
  EXPECT_GT(corrupt, 0);
  EXPECT_GT(readable, 0);
}

}  // namespace
}  // namespace base
