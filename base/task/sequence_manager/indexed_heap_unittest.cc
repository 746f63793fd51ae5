/*
 * Exercises an intrusive binary heap whose elements report their position to a `Slot` held outside
 * the heap. The heap stores a position through `SetHeapIndex` and withdraws it through
 * `ClearHeapIndex`, so a test can hand a slot's index back to `erase` or `Replace`.
 * `ExpectConsistent` checks both sides of that bargain, slot against position and parent against
 * child, after changes that move elements. The slots belong to the tests and have to outlive the
 * heap.
 */
#include "base/task/sequence_manager/indexed_heap.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/rand_util.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

// An element whose slot is kept in a record outside the heap, as the
// scheduler's heaps keep it in the queue or task they refer to.
struct Slot {
  // An invalid index means the element is not in a heap; the random test relies on a new slot
  // starting that way.
  HeapIndex index;
};

struct Element {
  int key = 0;
  Slot* slot = nullptr;

  void SetHeapIndex(HeapIndex i) { slot->index = i; }
  void ClearHeapIndex() { slot->index = HeapIndex::Invalid(); }
};

// The comparison is reversed, as for a max-heap comparator, so the smallest key ends up on top.
struct SortsAfter {
  bool operator()(const Element& a, const Element& b) const {
    return a.key > b.key;
  }
};

using Heap = IndexedHeap<Element, SortsAfter>;

void ExpectConsistent(const Heap& heap) {
  const std::vector<Element>& elements = heap.elements();
  for (size_t i = 0; i < elements.size(); ++i) {
    ASSERT_TRUE(elements[i].slot->index.IsValid());
    EXPECT_EQ(elements[i].slot->index.index(), i);
    if (i > 0) {
      // Elements 3 and 4 both have parent 1, for example. Equal keys are allowed between parent
      // and child.
      EXPECT_LE(elements[(i - 1) / 2].key, elements[i].key);
    }
  }
}

TEST(IndexedHeapTest, KeepsOrderAndSlotsThroughRandomChanges) {
  constexpr int kSlots = 200;
  std::vector<Slot> slots(kSlots);
  std::vector<int> keys(kSlots, -1);
  Heap heap;
  for (int round = 0; round < 3000; ++round) {
    const int s = RandomInt(0, kSlots - 1);
    // Far fewer distinct keys than slots, so equal keys are common.
    const int key = RandomInt(0, 50);
    if (!slots[s].index.IsValid()) {
      heap.insert(Element{key, &slots[s]});
      keys[s] = key;
    } else if (RandomInt(0, 1) == 0) {
      heap.erase(slots[s].index);
      EXPECT_FALSE(slots[s].index.IsValid());
    } else {
      heap.Replace(slots[s].index, Element{key, &slots[s]});
      keys[s] = key;
    }
    ExpectConsistent(heap);
  }
  // Popping yields ascending keys.
  int previous = -1;
  while (!heap.empty()) {
    EXPECT_GE(heap.top().key, previous);
    previous = heap.top().key;
    // Saved before the pop, because `top()` no longer shows this element afterwards.
    Slot* slot = heap.top().slot;
    heap.pop();
    EXPECT_FALSE(slot->index.IsValid());
    ExpectConsistent(heap);
  }
}

TEST(IndexedHeapTest, ErasingTheLastSlotMovesNothing) {
  std::vector<Slot> slots(4);
  Heap heap;
  for (int i = 0; i < 4; ++i) {
    heap.insert(Element{i, &slots[i]});
  }
  // Keys inserted in ascending order never rise, so element i sits at position i and slot 3 is the
  // tail.
  heap.erase(slots[3].index);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slots[i].index.index(), static_cast<size_t>(i));
  }
  EXPECT_FALSE(slots[3].index.IsValid());
}

TEST(IndexedHeapTest, ErasingInsideRefillsFromTheLastElement) {
  std::vector<Slot> slots(7);
  Heap heap;
  for (int i = 0; i < 7; ++i) {
    heap.insert(Element{i * 10, &slots[i]});
  }
  // Position 1 holds key 10 above 30 and 40. The tail key 60 put there is larger than both and has
  // to sink.
  heap.erase(slots[1].index);
  EXPECT_EQ(heap.size(), 6u);
  ExpectConsistent(heap);
  EXPECT_EQ(heap.top().key, 0);
}

TEST(IndexedHeapTest, ReplaceTopSinksALargerKey) {
  std::vector<Slot> slots(3);
  Heap heap;
  for (int i = 0; i < 3; ++i) {
    heap.insert(Element{i, &slots[i]});
  }
  heap.ReplaceTop(Element{5, &slots[0]});
  ExpectConsistent(heap);
  EXPECT_EQ(heap.top().key, 1);
}

TEST(IndexedHeapTest, ClearingInvalidatesEverySlot) {
  // Declared outside the inner scope because the heap's destruction still writes to the slots.
  std::vector<Slot> slots(5);
  {
    Heap heap;
    for (int i = 0; i < 5; ++i) {
      heap.insert(Element{i, &slots[i]});
    }
  }
  for (const Slot& slot : slots) {
    EXPECT_FALSE(slot.index.IsValid());
  }
}

TEST(IndexedHeapTest, TakeIfKeepsTheRestAHeap) {
  std::vector<Slot> slots(20);
  Heap heap;
  for (int i = 0; i < 20; ++i) {
    // 7 and 20 share no factor, so the keys are 0 to 19, each once, in scrambled order.
    heap.insert(Element{(i * 7) % 20, &slots[i]});
  }
  std::vector<Element> removed =
      heap.TakeIf([](const Element& e) { return e.key % 3 == 0; });
  // The multiples of three below 20: 0, 3, 6, 9, 12, 15 and 18.
  EXPECT_EQ(removed.size(), 7u);
  for (const Element& e : removed) {
    EXPECT_FALSE(e.slot->index.IsValid());
  }
  ExpectConsistent(heap);
}

}  // namespace
}  // namespace base::sequence_manager
