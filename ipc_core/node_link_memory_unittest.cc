/*
 * Exercises NodeLinkMemory from both ends of one link inside a single process. A fake driver keeps
 * shared memory on the heap and maps a region to its own address, so what one side writes the
 * other sees. The fixture builds both sides over one primary buffer. A fake link, once attached to
 * a side, records the block buffers that side announces and can hand them straight to the other.
 * Until a link is attached, capacity requests stay queued, and several tests compare the state
 * before and after that moment.
 */
#include "ipc_core/node_link_memory.h"

#include <string.h>

#include <map>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/test/test_driver.h"

namespace ipcz {
namespace {

// Shared memory on the heap: regions are shared by their duplicates and
// mappings, and every mapping of one region sees the same bytes, as two
// processes' views of one section would.
class SharedMemoryDriver : public test::TestDriver {
 public:
  // `size` keeps the byte count asked for while the storage is rounded up to whole words: a
  // 131071-byte region reports 131071 but is backed by 131072 bytes.
  struct Region {
    std::shared_ptr<uint64_t[]> words;
    uint64_t size;
  };
  struct Handle {
    bool is_mapping;
    Region region;
  };

  bool fail_maps = false;
  bool fail_allocations = false;
  std::vector<uint64_t> allocation_sizes;
  // Counts memory handles and mapping handles alike, so a region that is both open and mapped adds
  // two.
  int live_handles = 0;

  IpczResult Close(IpczDriverHandle handle, uint32_t flags,
                   const void* options) override {
    auto it = handles_.find(handle);
    if (it == handles_.end())
      return TestDriver::Close(handle, flags, options);
    handles_.erase(it);
    --live_handles;
    return IPCZ_RESULT_OK;
  }
  IpczResult AllocateSharedMemory(size_t num_bytes, uint32_t, const void*,
                                  IpczDriverHandle* handle) override {
    allocation_sizes.push_back(num_bytes);
    if (fail_allocations)
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    Region region{std::shared_ptr<uint64_t[]>(
                      new uint64_t[(num_bytes + 7) / 8]()),
                  num_bytes};
    *handle = NewHandle(false, region);
    return IPCZ_RESULT_OK;
  }
  IpczResult GetSharedMemoryInfo(IpczDriverHandle handle, uint32_t,
                                 const void*, void* info) override {
    uint64_t record[2];
    memcpy(record, info, sizeof(record));
    record[1] = handles_.at(handle).region.size;
    memcpy(info, record, sizeof(record));
    return IPCZ_RESULT_OK;
  }
  IpczResult DuplicateSharedMemory(IpczDriverHandle handle, uint32_t,
                                   const void*,
                                   IpczDriverHandle* new_handle) override {
    *new_handle = NewHandle(false, handles_.at(handle).region);
    return IPCZ_RESULT_OK;
  }
  IpczResult MapSharedMemory(IpczDriverHandle handle, uint32_t, const void*,
                             volatile void** address,
                             IpczDriverHandle* mapping) override {
    if (fail_maps)
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    const Region& region = handles_.at(handle).region;
    *address = region.words.get();
    *mapping = NewHandle(true, region);
    return IPCZ_RESULT_OK;
  }

  // A region of `size` bytes as if a peer had sent it.
  DriverMapping MapNew(uint64_t size) {
    IpczDriverHandle memory = IPCZ_INVALID_DRIVER_HANDLE;
    AllocateSharedMemory(size, 0, nullptr, &memory);
    // The temporary memory object closes its handle at the end of this statement. The caller is
    // left with just the mapping, which keeps the bytes alive through the region's shared pointer.
    return DriverSharedMemory(OwnedDriverHandle(this, memory)).Map();
  }

 private:
  IpczDriverHandle NewHandle(bool is_mapping, const Region& region) {
    ++live_handles;
    handles_[++next_handle_] = Handle{is_mapping, region};
    return next_handle_;
  }

  std::map<IpczDriverHandle, Handle> handles_;
  // Far above the heap addresses the base driver's objects use.
  IpczDriverHandle next_handle_ = 0x10000;
};

// The node link's announcement, delivered to the peer's memory at once.
class FakeLink : public BlockBufferSharer {
 public:
  struct Share {
    BufferId id;
    uint32_t block_size;
    uint64_t memory_size;
  };
  std::vector<Share> shares;
  Ref<NodeLinkMemory> peer;

  void ShareBlockBuffer(BufferId id, uint32_t block_size,
                        DriverSharedMemory memory) override {
    shares.push_back({id, block_size, memory.size()});
    // By the time this call returns, the peer can already resolve the new buffer. Without a peer
    // just the record remains.
    if (peer) {
      EXPECT_TRUE(peer->AddBlockBuffer(id, block_size, memory.Map()));
    }
  }
};

class NodeLinkMemoryTest : public testing::Test {
 protected:
  void SetUp() override { Connect(/*independent_ids=*/false, 0); }

  // Replaces both sides with a fresh pair, so a test can call it again to switch options. The
  // sides share one node and feature set and differ in their LinkSide.
  void Connect(bool independent_ids, uint32_t memory_flags) {
    a_ = b_ = nullptr;
    const uint32_t feature = Node::kIndependentIdAllocationFeatureId;
    CreateNodeOptions options{};
    options.size = sizeof(options);
    options.memory_flags = memory_flags;
    options.enabled_features = independent_ids ? &feature : nullptr;
    options.num_enabled_features = independent_ids ? 1 : 0;
    node_ = MakeRef<Node>(NodeType::kBroker, &driver_, &options);
    NodeLinkMemory::PrimaryBuffer primary =
        NodeLinkMemory::AllocateMemory(&driver_);
    ASSERT_TRUE(primary.mapping.is_valid());
    a_ = NodeLinkMemory::Create(node_, LinkSide::kA, node_->features(),
                                std::move(primary.mapping));
    b_ = NodeLinkMemory::Create(node_, LinkSide::kB, node_->features(),
                                primary.memory.Map());
    ASSERT_TRUE(a_ && b_);
  }

  void TearDown() override {
    for (const Ref<NodeLinkMemory>& memory : {a_, b_}) {
      if (memory)
        memory->SetNodeLink(nullptr);
    }
  }

  // Declared first so that it is destroyed last: the memories' mappings are closed through it.
  SharedMemoryDriver driver_;
  Ref<Node> node_;
  Ref<NodeLinkMemory> a_;
  Ref<NodeLinkMemory> b_;
};

TEST_F(NodeLinkMemoryTest, PrimaryBufferLayout) {
  EXPECT_EQ(a_->GetSharedRandomBytes()[0], b_->GetSharedRandomBytes()[0]);
  EXPECT_EQ(a_->GetSharedRandomBytes().data(),
            b_->GetSharedRandomBytes().data());
  FragmentRef<RouterLinkState> state = a_->GetInitialRouterLinkState(11);
  EXPECT_EQ(state.fragment().buffer_id(), 0u);
  // Index 11 is the last of 12 states of 64 bytes: 256 + 11 * 64 = 960. They end at 1024, where
  // the 64-byte block region starts.
  EXPECT_EQ(state.fragment().offset(), 960u);
  EXPECT_EQ(state.fragment().size(), 64u);
  EXPECT_FALSE(state.is_managed());

  // Blocks each region serves.
  struct Case {
    uint32_t size;
    int count;
  } cases[] = {{64, 1483}, {256, 8}, {512, 7}, {1024, 3}, {2048, 3},
               {4096, 3}};
  // Each region takes up one block more than it serves, and together they reach the buffer's end:
  // 1024 + 1484 * 64 = 96000, then 9 * 256, 8 * 512, 4 * 1024, 4 * 2048 and 4 * 4096 bytes lead to
  // 131072. The fragments are dropped without FreeFragment, so their blocks stay taken and the
  // loop drains the region. A drained size must not borrow from the next one, or its count would
  // come out too high.
  for (const Case& c : cases) {
    int count = 0;
    while (!a_->AllocateFragment(c.size).is_null())
      ++count;
    EXPECT_EQ(count, c.count) << c.size;
  }
}

TEST_F(NodeLinkMemoryTest, RefusesAPrimaryBufferSmallerThanItsLayout) {
  EXPECT_FALSE(NodeLinkMemory::Create(node_, LinkSide::kB, 0,
                                      driver_.MapNew(131071)));
  EXPECT_FALSE(NodeLinkMemory::Create(node_, LinkSide::kB, 0,
                                      DriverMapping()));
  EXPECT_TRUE(NodeLinkMemory::Create(node_, LinkSide::kB, 0,
                                     driver_.MapNew(131072)));
}

TEST_F(NodeLinkMemoryTest, FragmentSizes) {
  EXPECT_TRUE(a_->AllocateFragment(0).is_null());
  EXPECT_TRUE(a_->AllocateFragment(1048577).is_null());
  EXPECT_EQ(a_->AllocateFragment(1).size(), 64u);
  EXPECT_EQ(a_->AllocateFragment(64).size(), 64u);
  EXPECT_TRUE(driver_.allocation_sizes.size() == 1);  // the primary buffer

  // 128-byte blocks are asked for; the 256-byte region serves them.
  Fragment wide = a_->AllocateFragment(65);
  EXPECT_EQ(wide.size(), 256u);
  // The region begins at 96000 and its first block is not handed out.
  EXPECT_EQ(wide.offset(), 96000u + 256);

  // A request made without a link waits for one; then it is made and the
  // peer learns of the buffer.
  bool added = false;
  a_->RequestBlockCapacity(128, [&](bool ok) { added = ok; });
  auto link = MakeRef<FakeLink>();
  link->peer = b_;
  a_->SetNodeLink(Ref<BlockBufferSharer>::Share(link.get()));
  EXPECT_TRUE(added);
  // The 65-byte allocation and the explicit request both ask for 128-byte blocks, yet just one
  // buffer results.
  ASSERT_EQ(link->shares.size(), 1u);
  EXPECT_EQ(link->shares[0].block_size, 128u);
  EXPECT_EQ(link->shares[0].memory_size, 65536u);
  EXPECT_EQ(link->shares[0].id, 1u);
  Fragment narrow = a_->AllocateFragment(65);
  EXPECT_EQ(narrow.size(), 128u);
  EXPECT_EQ(narrow.buffer_id(), 1u);
  // The peer resolves it to the same bytes.
  Fragment seen = b_->GetFragment(narrow.descriptor());
  ASSERT_TRUE(seen.is_addressable());
  memset(narrow.address(), 0x5a, 128);
  EXPECT_EQ(seen.bytes()[127], 0x5a);
  EXPECT_TRUE(b_->FreeFragment(seen));
  // 100 bytes also need a 128-byte block, and the one side B just freed comes back first: either
  // side can free what the other allocated.
  EXPECT_EQ(a_->AllocateFragment(100).descriptor().offset,
            narrow.descriptor().offset);
}

TEST_F(NodeLinkMemoryTest, BestEffortHalvesDownTo4096) {
  // Null even though the primary buffer has free 2048-byte blocks, because best effort does not go
  // below 4096.
  EXPECT_TRUE(a_->AllocateFragmentBestEffort(2048).is_null());
  // The size is capped at 1048576 and halved until a block is found, here in the primary buffer's
  // 4096-byte region. Each size passed over on the way leaves a capacity request queued for the
  // link.
  Fragment fragment = a_->AllocateFragmentBestEffort(3000000);
  EXPECT_EQ(fragment.size(), 4096u);
  auto link = MakeRef<FakeLink>();
  a_->SetNodeLink(Ref<BlockBufferSharer>::Share(link.get()));
  std::vector<uint32_t> sizes;
  for (const auto& share : link->shares)
    sizes.push_back(share.block_size);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{8192, 16384, 32768, 65536, 131072,
                                          262144, 524288, 1048576}));
}

TEST_F(NodeLinkMemoryTest, ExhaustionStartsOneRequest) {
  for (int i = 0; i < 1483; ++i)
    ASSERT_FALSE(a_->AllocateFragment(64).is_null()) << i;
  std::vector<bool> results;
  // Each round adds a failed allocation and an explicit request for the same size. They share one
  // pending request, so a single 65536-byte buffer later answers the three callers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(a_->AllocateFragment(64).is_null());
    a_->RequestBlockCapacity(64, [&](bool ok) { results.push_back(ok); });
  }
  EXPECT_TRUE(results.empty());
  const size_t before = driver_.allocation_sizes.size();
  auto link = MakeRef<FakeLink>();
  a_->SetNodeLink(Ref<BlockBufferSharer>::Share(link.get()));
  ASSERT_EQ(driver_.allocation_sizes.size(), before + 1);
  EXPECT_EQ(driver_.allocation_sizes.back(), 65536u);
  EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(a_->AllocateFragment(64).buffer_id(), 1u);
}

TEST_F(NodeLinkMemoryTest, FailedCapacityRequestReportsFalse) {
  auto link = MakeRef<FakeLink>();
  a_->SetNodeLink(Ref<BlockBufferSharer>::Share(link.get()));
  // Link states come from 64-byte blocks too, so using these up makes the next state depend on a
  // new buffer.
  for (int i = 0; i < 1483; ++i)
    ASSERT_FALSE(a_->AllocateFragment(64).is_null());
  driver_.fail_maps = true;
  int nulls = 0;
  a_->AllocateRouterLinkState([&](FragmentRef<RouterLinkState> state) {
    nulls += state.is_null();
  });
  EXPECT_EQ(nulls, 1);
  EXPECT_TRUE(link->shares.empty());
  driver_.fail_maps = false;
  FragmentRef<RouterLinkState> state;
  // The failure is not remembered, and the same size can be asked for again. The new buffer has id
  // 1, so the failed attempt used up no id.
  a_->AllocateRouterLinkState(
      [&](FragmentRef<RouterLinkState> s) { state = std::move(s); });
  ASSERT_TRUE(state.is_addressable());
  EXPECT_EQ(state->ref_count.load(), 1u);
  EXPECT_EQ(state.fragment().buffer_id(), 1u);
}

TEST_F(NodeLinkMemoryTest, FixedCapacityStopsParcelDataGrowthOnly) {
  Connect(false, /*memory_flags=*/1);
  auto link = MakeRef<FakeLink>();
  a_->SetNodeLink(Ref<BlockBufferSharer>::Share(link.get()));
  // With this flag, parcel data that runs out of blocks does not ask for more, while link states
  // still do.
  while (!a_->AllocateFragment(512).is_null()) {
  }
  EXPECT_TRUE(link->shares.empty());
  std::vector<FragmentRef<RouterLinkState>> states;
  for (int i = 0; i < 1483; ++i) {
    states.push_back(a_->TryAllocateRouterLinkState());
    ASSERT_TRUE(states.back().is_addressable());
  }
  // The 1484th state finds no block. The call returns null, but the buffer it caused has already
  // been announced.
  EXPECT_TRUE(a_->TryAllocateRouterLinkState().is_null());
  ASSERT_EQ(link->shares.size(), 1u);
  EXPECT_EQ(link->shares[0].block_size, 64u);
}

TEST_F(NodeLinkMemoryTest, IdAllocation) {
  // Both sides draw from the same counters, so their ids interleave: B's three sublinks take 12,
  // 13 and 14, and A continues at 15. Sublinks start at 12, past the initial link states' indexes
  // 0 to 11.
  EXPECT_EQ(a_->AllocateNewBufferId(), 1u);
  EXPECT_EQ(b_->AllocateNewBufferId(), 2u);
  EXPECT_EQ(b_->AllocateSublinkIds(3), 12u);
  EXPECT_EQ(a_->AllocateSublinkIds(1), 15u);

  // Now each side counts on its own, and side B sets bit 63 in its ids, so the two first buffers,
  // both number 1, cannot collide.
  Connect(/*independent_ids=*/true, 0);
  constexpr uint64_t kBit63 = uint64_t{1} << 63;
  EXPECT_EQ(a_->AllocateNewBufferId(), 1u);
  EXPECT_EQ(b_->AllocateNewBufferId(), 1u | kBit63);
  EXPECT_EQ(a_->AllocateNewBufferId(), 2u);
  EXPECT_EQ(a_->AllocateSublinkIds(2), 12u);
  EXPECT_EQ(b_->AllocateSublinkIds(2), 12u | kBit63);
  EXPECT_EQ(a_->AllocateSublinkIds(1), 14u);
}

TEST_F(NodeLinkMemoryTest, DescriptorsAndWaiters) {
  // 131040 + 64 runs 32 bytes past the end of the buffer, while 131008 + 64 ends exactly at
  // 131072. An unknown buffer id is pending, not null, because its announcement may still come.
  EXPECT_TRUE(b_->GetFragment({0, 131040, 64}).is_null());
  EXPECT_TRUE(b_->GetFragment({0, 131008, 64}).is_addressable());
  EXPECT_TRUE(b_->GetFragment({7, 0, 64}).is_pending());
  int ran = 0;
  b_->WaitForBufferAsync(7, [&] { ++ran; });
  b_->WaitForBufferAsync(8, [&] { ++ran; });
  ASSERT_TRUE(b_->AddBlockBuffer(7, 64, driver_.MapNew(65536)));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(b_->GetFragment({7, 0, 64}).is_addressable());
  // The waiter for buffer 8 is discarded here, so that buffer's later arrival runs nothing.
  b_->DropPendingWaits();
  ASSERT_TRUE(b_->AddBlockBuffer(8, 64, driver_.MapNew(65536)));
  EXPECT_EQ(ran, 1);
}

// Block buffers a peer announces; each refused one leaves nothing behind.
TEST_F(NodeLinkMemoryTest, RefusesBadBlockBuffers) {
  ASSERT_TRUE(b_->AddBlockBuffer(5, 64, driver_.MapNew(65536)));
  struct Case {
    const char* name;
    BufferId id;
    uint32_t block_size;
    uint64_t size;
    bool accepted;
  } cases[] = {
      {"block size not a power of two", 6, 96, 65536, false},
      {"fewer than 8 blocks", 6, 64, 256, false},
      {"8 blocks", 6, 64, 512, true},
      {"block size below 64", 7, 32, 65536, false},
      {"block size not a multiple of 8", 7, 68, 65536, false},
      {"invalid id", kInvalidBufferId, 64, 65536, false},
      {"known id", 5, 128, 65536, false},
      {"primary id", 0, 128, 65536, false},
      {"32767 blocks", 8, 64, 32767 * 64, true},
      {"32768 blocks", 9, 64, 32768 * 64, false},
      {"65536 blocks", 9, 64, 65536 * 64, false},
  };
  // The cases run in order on one memory, and a refused id stays free: id 6 is turned down with
  // 96-byte blocks and with 256 / 64 = 4 blocks, then accepted with 512 / 64 = 8.
  for (const Case& c : cases) {
    EXPECT_EQ(b_->AddBlockBuffer(c.id, c.block_size, driver_.MapNew(c.size)),
              c.accepted)
        << c.name;
  }
  EXPECT_FALSE(b_->AddBlockBuffer(10, 64, DriverMapping()));
  EXPECT_TRUE(b_->GetFragment({9, 0, 64}).is_pending());
  // Only the accepted buffers' mappings stay open: the primary buffer's two
  // views and buffers 5, 6 and 8.
  EXPECT_EQ(driver_.live_handles, 2 + 3);
}

TEST_F(NodeLinkMemoryTest, LastReleaseOnEitherSideFreesALinkState) {
  for (bool a_releases_last : {false, true}) {
    FragmentRef<RouterLinkState> mine = a_->TryAllocateRouterLinkState();
    ASSERT_TRUE(mine.is_addressable());
    const FragmentDescriptor descriptor = mine.fragment().descriptor();
    // The sender adds the count the receiver takes over.
    FragmentRef<RouterLinkState> for_peer = mine;
    EXPECT_EQ(mine->ref_count.load(), 2u);
    // release() lets go without lowering the count, and adopting takes that count over without
    // raising it, so it stays at 2 across the hand-over.
    for_peer.release();
    FragmentRef<RouterLinkState> theirs = b_->AdoptRouterLinkState(descriptor);
    ASSERT_TRUE(theirs.is_addressable());
    EXPECT_EQ(theirs.get(), mine.get());
    EXPECT_EQ(theirs->ref_count.load(), 2u);
    if (a_releases_last) {
      theirs.reset();
      mine.reset();
    } else {
      mine.reset();
      theirs.reset();
    }
    EXPECT_EQ(a_->TryAllocateRouterLinkState().fragment().offset(),
              descriptor.offset)
        << "the block was not freed";
  }
}

TEST_F(NodeLinkMemoryTest, LinkStateDescriptorsFromThePeer) {
  struct Case {
    FragmentDescriptor descriptor;
    const char* state;
  } cases[] = {
      {{kInvalidBufferId, 0, 64}, "null"},
      {{0, 1024 + 64, 63}, "null"},
      {{0, 1024 + 60, 64}, "null"},
      {{0, 131040, 64}, "null"},
      {{3, 0, 64}, "pending"},
      {{0, 1024 + 64, 64}, "addressable"},
  };
  // Offset 1024 + 64 is the first usable block of the 64-byte region. A fragment of 63 bytes is
  // too small for a state and 1024 + 60 is misaligned, so neither can name one.
  for (const Case& c : cases) {
    FragmentRef<RouterLinkState> ref = b_->AdoptRouterLinkState(c.descriptor);
    const char* state = ref.is_null()      ? "null"
                        : ref.is_pending() ? "pending"
                                           : "addressable";
    EXPECT_STREQ(state, c.state) << c.descriptor.offset;
    ref.release();  // leave the shared count alone
  }
}

}  // namespace
}  // namespace ipcz
