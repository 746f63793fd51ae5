// A min-heap in an array whose elements know their own slot, so that an
// element can be re-keyed or removed in logarithmic time without a search.
// An element type provides SetHeapIndex(HeapIndex), ClearHeapIndex() and
// GetHeapIndex(); the comparator answers whether its first argument sorts
// after its second. Equal elements never pass each other.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INDEXED_HEAP_H_
#define BASE_TASK_SEQUENCE_MANAGER_INDEXED_HEAP_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "base/check.h"

namespace base::sequence_manager {

class HeapIndex {
 public:
  constexpr HeapIndex() = default;
  constexpr explicit HeapIndex(size_t index)
      : index_(static_cast<int64_t>(index)) {}

  static constexpr HeapIndex Invalid() { return HeapIndex(); }

  bool IsValid() const { return index_ >= 0; }
  size_t index() const {
    CHECK(IsValid());
    return static_cast<size_t>(index_);
  }
  bool operator==(const HeapIndex& other) const = default;

 private:
  int64_t index_ = -1;
};

template <typename T, typename SortsAfter>
class IndexedHeap {
 public:
  IndexedHeap() = default;
  explicit IndexedHeap(SortsAfter sorts_after)
      : sorts_after_(std::move(sorts_after)) {}
  IndexedHeap(const IndexedHeap&) = delete;
  IndexedHeap& operator=(const IndexedHeap&) = delete;
  IndexedHeap(IndexedHeap&& other) noexcept
      : elements_(std::move(other.elements_)),
        sorts_after_(std::move(other.sorts_after_)) {
    other.elements_.clear();
  }
  IndexedHeap& operator=(IndexedHeap&& other) noexcept {
    clear();
    elements_ = std::move(other.elements_);
    other.elements_.clear();
    return *this;
  }
  ~IndexedHeap() { clear(); }

  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }

  const T& top() const {
    CHECK(!elements_.empty());
    return elements_[0];
  }
  const T& at(HeapIndex index) const { return elements_[index.index()]; }
  // The elements in storage order.
  const std::vector<T>& elements() const { return elements_; }

  void insert(T element) {
    elements_.emplace_back();
    MoveHoleUpAndFill(elements_.size() - 1, std::move(element));
  }

  // Takes the element out of slot `index`; its heap index is cleared.
  T take(HeapIndex index) {
    const size_t h = index.index();
    CHECK(h < elements_.size());
    T taken = std::move(elements_[h]);
    taken.ClearHeapIndex();
    const size_t last = elements_.size() - 1;
    if (h != last) {
      T moved = std::move(elements_[last]);
      moved.ClearHeapIndex();
      elements_.pop_back();
      FillFromLeaf(h, std::move(moved));
    } else {
      elements_.pop_back();
    }
    return taken;
  }

  void erase(HeapIndex index) { take(index); }
  T take_top() { return take(HeapIndex(0)); }
  void pop() { take(HeapIndex(0)); }

  void ReplaceTop(T element) {
    CHECK(!elements_.empty());
    elements_[0].ClearHeapIndex();
    MoveHoleDownAndFill(0, std::move(element));
  }

  // Changes the key of the element in slot `index`.
  void Replace(HeapIndex index, T element) {
    const size_t h = index.index();
    CHECK(h < elements_.size());
    const bool later = sorts_after_(element, elements_[h]);
    elements_[h].ClearHeapIndex();
    if (later) {
      MoveHoleDownAndFill(h, std::move(element));
    } else {
      MoveHoleUpAndFill(h, std::move(element));
    }
  }

  void clear() {
    for (T& element : elements_) {
      element.ClearHeapIndex();
    }
    elements_.clear();
  }

  // Removes every element for which `predicate` holds, keeping the order of
  // the others, then restores the heap; the removed ones are returned so
  // that the caller destroys them once the heap is consistent again.
  template <typename Removed = std::vector<T>, typename Predicate>
  Removed TakeIf(Predicate predicate) {
    Removed removed;
    size_t kept = 0;
    for (size_t i = 0; i < elements_.size(); ++i) {
      if (predicate(elements_[i])) {
        elements_[i].ClearHeapIndex();
        removed.push_back(std::move(elements_[i]));
      } else if (kept != i) {
        elements_[kept++] = std::move(elements_[i]);
      } else {
        ++kept;
      }
    }
    elements_.resize(kept);
    Rebuild();
    return removed;
  }

 private:
  void Store(size_t h, T&& element) {
    elements_[h] = std::move(element);
    elements_[h].SetHeapIndex(HeapIndex(h));
  }

  void MoveHoleUpAndFill(size_t h, T element) {
    while (h > 0) {
      const size_t parent = (h - 1) / 2;
      if (!sorts_after_(elements_[parent], element)) {
        break;
      }
      Store(h, std::move(elements_[parent]));
      h = parent;
    }
    Store(h, std::move(element));
  }

  // The child of `h` that sorts first, or `size()` when `h` is a leaf.
  size_t FirstChild(size_t h) const {
    const size_t n = elements_.size();
    size_t child = 2 * h + 1;
    if (child >= n) {
      return n;
    }
    if (child + 1 < n && sorts_after_(elements_[child], elements_[child + 1])) {
      ++child;
    }
    return child;
  }

  void MoveHoleDownAndFill(size_t h, T element) {
    for (size_t child = FirstChild(h); child < elements_.size();
         child = FirstChild(h)) {
      if (!sorts_after_(element, elements_[child])) {
        break;
      }
      Store(h, std::move(elements_[child]));
      h = child;
    }
    Store(h, std::move(element));
  }

  // `element` was the last one: sink the hole to a leaf, then move up.
  void FillFromLeaf(size_t h, T element) {
    for (size_t child = FirstChild(h); child < elements_.size();
         child = FirstChild(h)) {
      Store(h, std::move(elements_[child]));
      h = child;
    }
    MoveHoleUpAndFill(h, std::move(element));
  }

  void Rebuild() {
    for (size_t i = 0; i < elements_.size(); ++i) {
      elements_[i].SetHeapIndex(HeapIndex(i));
    }
    if (elements_.size() < 2) {
      return;
    }
    for (size_t i = elements_.size() / 2; i-- > 0;) {
      T element = std::move(elements_[i]);
      MoveHoleDownAndFill(i, std::move(element));
    }
  }

  std::vector<T> elements_;
  SortsAfter sorts_after_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_INDEXED_HEAP_H_
