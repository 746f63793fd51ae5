/*
 * Exercises the block allocator pool alone and then the buffer pool on top of it, using zeroed
 * heap memory for the shared buffers. The first block of each region is never handed out, so a
 * region of n blocks yields n - 1, and the expected offsets and capacities follow from that. The
 * fixture lays out regions back to back in one buffer and registers them in a single call.
 */
#include "ipc_core/buffer_pool.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/block_allocator_pool.h"

namespace ipcz {
namespace {

// Heap memory standing in for a mapped buffer; the mapping has no driver,
// so destroying it closes nothing.
class Buffers {
 public:
  DriverMapping Make(size_t size) {
    // Rounded up to whole 64-bit words, which keeps the memory aligned for 8-byte access. Growing
    // the vector moves the pointers, not the arrays, so earlier mappings stay good.
    auto& words = memory_.emplace_back(
        std::make_unique<uint64_t[]>((size + 7) / 8));
    return DriverMapping(nullptr, 0, words.get(), size);
  }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> memory_;
};

BlockAllocator InitializedAllocator(std::span<uint8_t> region,
                                    uint32_t block_size) {
  BlockAllocator allocator(region, block_size);
  allocator.InitializeRegion();
  return allocator;
}

// Each buffer holds three blocks of 64 bytes, two of them usable, so the first two allocations
// empty the first buffer and the third has to come from the second.
TEST(BlockAllocatorPoolTest, MovesOnToTheNextRegionAndStaysThere) {
  Buffers buffers;
  DriverMapping first = buffers.Make(3 * 64);
  DriverMapping second = buffers.Make(3 * 64);
  BlockAllocatorPool pool;
  ASSERT_TRUE(pool.Add(1, first.span(), InitializedAllocator(first.span(), 64)));
  ASSERT_TRUE(pool.Add(2, second.span(),
                       InitializedAllocator(second.span(), 64)));
  EXPECT_FALSE(pool.Add(2, second.span(), BlockAllocator(second.span(), 64)));
  EXPECT_EQ(pool.GetCapacity(), 4u * 64);  // the refused id added nothing

  Fragment a = pool.Allocate();
  Fragment b = pool.Allocate();
  EXPECT_EQ(a.buffer_id(), 1u);
  EXPECT_EQ(a.offset(), 64u);
  EXPECT_EQ(b.offset(), 128u);
  Fragment c = pool.Allocate();
  EXPECT_EQ(c.buffer_id(), 2u);
  EXPECT_EQ(c.offset(), 64u);
  EXPECT_EQ(c.size(), 64u);
  EXPECT_EQ(c.address(), second.bytes() + 64);

  // Freed into the first region, but the search now starts at the second.
  EXPECT_TRUE(pool.Free(a));
  Fragment d = pool.Allocate();
  EXPECT_EQ(d.buffer_id(), 2u);
  // The second buffer's blocks at 64 and 128 are both out now, and the search does not go back to
  // the first buffer, where the block of `a` is free.
  EXPECT_TRUE(pool.Allocate().is_null());

  // The address lies inside the first buffer, but no buffer 9 was added: the id decides where a
  // block is returned.
  Fragment unknown = Fragment::Addressable({9, 64, 64}, first.bytes() + 64);
  EXPECT_FALSE(pool.Free(unknown));
}

TEST(BlockAllocatorPoolTest, EmptyPoolAllocatesNothing) {
  BlockAllocatorPool pool;
  EXPECT_TRUE(pool.Allocate().is_null());
  EXPECT_EQ(pool.GetCapacity(), 0u);
}

class BufferPoolTest : public testing::Test {
 protected:
  // One buffer holding regions of the given block sizes, 4 blocks each.
  bool AddBuffer(BufferId id, std::vector<uint32_t> block_sizes) {
    size_t size = 0;
    for (uint32_t block_size : block_sizes)
      size += 4 * block_size;
    DriverMapping mapping = buffers_.Make(size);
    std::vector<BlockAllocator> allocators;
    size_t offset = 0;
    for (uint32_t block_size : block_sizes) {
      // For sizes 64 and 256 the regions start at 0 and 256 in a buffer of 1280 bytes.
      allocators.push_back(InitializedAllocator(
          mapping.span().subspan(offset, 4 * block_size), block_size));
      offset += 4 * block_size;
    }
    // Moving the mapping does not move its bytes, so the allocators built on them still point into
    // the buffer.
    return pool_.AddBlockBuffer(id, std::move(mapping), allocators);
  }

  // Declared before the pool, so the memory is freed only after the pool and its mappings are
  // gone.
  Buffers buffers_;
  BufferPool pool_;
};

TEST_F(BufferPoolTest, AllocatesFromTheSmallestPoolThatFits) {
  ASSERT_TRUE(AddBuffer(0, {64, 256}));
  Fragment fragment = pool_.AllocateBlock(128);
  ASSERT_TRUE(fragment.is_addressable());
  EXPECT_EQ(fragment.size(), 256u);
  // The 64-byte blocks take the first 256 bytes, and the first 256-byte block is skipped, which
  // gives 512.
  EXPECT_EQ(fragment.offset(), 4u * 64 + 256);
  EXPECT_EQ(pool_.GetTotalBlockCapacity(256), 3u * 256);
  EXPECT_EQ(pool_.GetTotalBlockCapacity(128), 0u);
  EXPECT_TRUE(pool_.FreeBlock(fragment));
  EXPECT_TRUE(pool_.AllocateBlock(257).is_null());

  // An exhausted pool is not followed by a larger one.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pool_.AllocateBlock(64).size(), 64u);
  EXPECT_TRUE(pool_.AllocateBlock(64).is_null());
  // A null fragment has size 0, and no pool matches that exactly.
  EXPECT_FALSE(pool_.FreeBlock(Fragment()));
}

TEST_F(BufferPoolTest, RefusesBadBuffers) {
  ASSERT_TRUE(AddBuffer(3, {64}));
  EXPECT_FALSE(AddBuffer(3, {128}));  // known id; the first stays
  // A descriptor may end exactly at the buffer's size, 256 here; one byte more makes it null.
  EXPECT_TRUE(pool_.GetFragment({3, 0, 256}).is_addressable());
  EXPECT_TRUE(pool_.GetFragment({3, 0, 257}).is_null());
  EXPECT_EQ(pool_.GetTotalBlockCapacity(128), 0u);

  EXPECT_FALSE(AddBuffer(4, {64, 64}));
  EXPECT_FALSE(AddBuffer(5, {96}));
  // Pending rather than null shows that the refused buffer left no mapping behind.
  EXPECT_TRUE(pool_.GetFragment({4, 0, 1}).is_pending());

  // A region outside the mapping.
  DriverMapping small = buffers_.Make(256);
  DriverMapping other = buffers_.Make(256);
  // Built over a different mapping from the one passed in, so its base or its extent fails the
  // bounds check.
  BlockAllocator outside(other.span(), 64);
  EXPECT_FALSE(pool_.AddBlockBuffer(6, std::move(small), {&outside, 1}));

  // More blocks than the 16-bit links can name.
  DriverMapping huge = buffers_.Make(32768 * 8);
  // The region fits and 8 is a power of two, so the refusal has to come from the allocator's own
  // validity test.
  BlockAllocator too_many(huge.span(), 8);
  EXPECT_FALSE(pool_.AddBlockBuffer(7, std::move(huge), {&too_many, 1}));
  EXPECT_TRUE(pool_.GetFragment({7, 0, 8}).is_pending());
}

TEST_F(BufferPoolTest, ResolvesDescriptors) {
  ASSERT_TRUE(AddBuffer(0, {64}));
  // The buffer is 256 bytes long: 192 + 64 ends exactly there, 193 + 64 passes it by one, and an
  // empty range at 256 is still addressable.
  struct Case {
    FragmentDescriptor descriptor;
    const char* state;
  } cases[] = {
      {{kInvalidBufferId, 0, 64}, "null"},
      {{0, 0, 256}, "addressable"},
      {{0, 192, 64}, "addressable"},
      {{0, 193, 64}, "null"},
      {{0, 0xffffffffu, 2}, "null"},  // the sum overflows
      {{0, 256, 0}, "addressable"},
      {{1, 0, 64}, "pending"},
  };
  for (const Case& c : cases) {
    Fragment fragment = pool_.GetFragment(c.descriptor);
    const char* state = fragment.is_null()      ? "null"
                        : fragment.is_pending() ? "pending"
                                                : "addressable";
    EXPECT_STREQ(state, c.state)
        << c.descriptor.buffer_id << "/" << c.descriptor.offset << "/"
        << c.descriptor.size;
  }
}

TEST_F(BufferPoolTest, WaitersRunOnceWhenTheirBufferArrives) {
  int ran = 0;
  int dropped = 0;
  pool_.WaitForBufferAsync(3, [&] { ++ran; });
  pool_.WaitForBufferAsync(4, [&] { ++dropped; });
  // Adding buffer 2 must not wake the waiter for buffer 3.
  ASSERT_TRUE(AddBuffer(2, {64}));
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(AddBuffer(3, {64}));
  EXPECT_EQ(ran, 1);
  // A waiter for a known buffer runs at once, and may call back in.
  pool_.WaitForBufferAsync(3, [&] {
    ++ran;
    EXPECT_TRUE(pool_.GetFragment({3, 0, 64}).is_addressable());
  });
  EXPECT_EQ(ran, 2);
  pool_.DropPendingWaits();
  // Buffer 4 arrives after its waiter was dropped, so neither count changes.
  ASSERT_TRUE(AddBuffer(4, {64}));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ipcz
