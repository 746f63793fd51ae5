// A double-ended queue that stores its elements in blocks of a fixed number
// of records and keeps up to `kMaxSpareBlocks` emptied blocks for reuse, so
// that a queue which is filled and drained in turn stops allocating once it
// has its blocks (the allocator would otherwise decommit and recommit their
// pages on every round). `ReleaseSpareBlocks` gives them back. Only the ends
// change: push and pop at the front, push at the back.
#ifndef BASE_CONTAINERS_BLOCK_DEQUE_H_
#define BASE_CONTAINERS_BLOCK_DEQUE_H_

#include <stddef.h>

#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "base/check.h"

namespace base {

template <typename T, size_t kBlockSize, size_t kMaxSpareBlocks = 64>
class BlockDeque {
  static_assert(kBlockSize > 0);

  struct Block {
    T* slot(size_t i) {
      return std::launder(reinterpret_cast<T*>(storage) + i);
    }

    alignas(T) unsigned char storage[sizeof(T) * kBlockSize];
    Block* next = nullptr;
  };

 public:
  // The bytes one block takes from the allocator.
  static constexpr size_t kBlockBytes = sizeof(Block);

  template <typename Element>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = ptrdiff_t;
    using pointer = Element*;
    using reference = Element&;

    Iterator() = default;
    Iterator(Block* block, size_t index) : block_(block), index_(index) {}

    Element& operator*() const { return *block_->slot(index_); }
    Element* operator->() const { return block_->slot(index_); }
    Iterator& operator++() {
      ++index_;
      if (index_ == kBlockSize && block_->next) {
        block_ = block_->next;
        index_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const {
      return block_ == other.block_ && index_ == other.index_;
    }

   private:
    Block* block_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<T>;
  using const_iterator = Iterator<const T>;

  BlockDeque() = default;
  BlockDeque(const BlockDeque&) = delete;
  BlockDeque& operator=(const BlockDeque&) = delete;
  BlockDeque(BlockDeque&& other) noexcept { swap(other); }
  BlockDeque& operator=(BlockDeque&& other) noexcept {
    BlockDeque moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~BlockDeque() {
    clear();
    ReleaseSpareBlocks();
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  T& front() {
    CHECK(!empty());
    return *head_->slot(head_index_);
  }
  const T& front() const {
    CHECK(!empty());
    return *head_->slot(head_index_);
  }
  T& back() {
    CHECK(!empty());
    return *tail_->slot(tail_index_ - 1);
  }
  const T& back() const {
    CHECK(!empty());
    return *tail_->slot(tail_index_ - 1);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (!tail_) {
      head_ = tail_ = TakeBlock();
      head_index_ = tail_index_ = 0;
    } else if (tail_index_ == kBlockSize) {
      tail_->next = TakeBlock();
      tail_ = tail_->next;
      tail_index_ = 0;
    }
    T* element = new (tail_->slot(tail_index_)) T(std::forward<Args>(args)...);
    ++tail_index_;
    ++size_;
    return *element;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  void push_front(T&& value) {
    if (!head_) {
      head_ = tail_ = TakeBlock();
      head_index_ = tail_index_ = kBlockSize;
    } else if (head_index_ == 0) {
      Block* block = TakeBlock();
      block->next = head_;
      head_ = block;
      head_index_ = kBlockSize;
    }
    --head_index_;
    new (head_->slot(head_index_)) T(std::move(value));
    ++size_;
  }

  void pop_front() {
    CHECK(!empty());
    head_->slot(head_index_)->~T();
    ++head_index_;
    --size_;
    if (size_ == 0) {
      // An empty deque holds no block but its spares.
      ReturnBlock(head_);
      head_ = tail_ = nullptr;
      head_index_ = tail_index_ = 0;
    } else if (head_index_ == kBlockSize) {
      Block* emptied = head_;
      head_ = head_->next;
      head_index_ = 0;
      ReturnBlock(emptied);
    }
  }

  void clear() {
    while (!empty()) {
      pop_front();
    }
  }

  void swap(BlockDeque& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(head_index_, other.head_index_);
    std::swap(tail_index_, other.tail_index_);
    std::swap(size_, other.size_);
    std::swap(spares_, other.spares_);
    std::swap(spare_count_, other.spare_count_);
  }

  // Frees the emptied blocks kept for reuse.
  void ReleaseSpareBlocks() {
    while (spares_) {
      delete std::exchange(spares_, spares_->next);
    }
    spare_count_ = 0;
  }
  size_t spare_block_count() const { return spare_count_; }

  iterator begin() { return empty() ? end() : iterator(head_, head_index_); }
  iterator end() { return iterator(tail_, tail_index_); }
  const_iterator begin() const {
    return empty() ? end() : const_iterator(head_, head_index_);
  }
  const_iterator end() const { return const_iterator(tail_, tail_index_); }

 private:
  Block* TakeBlock() {
    if (!spares_) {
      // Not value-initialised: the slots need no zeroing.
      return new Block;
    }
    Block* block = std::exchange(spares_, spares_->next);
    --spare_count_;
    block->next = nullptr;
    return block;
  }
  void ReturnBlock(Block* block) {
    if (spare_count_ == kMaxSpareBlocks) {
      delete block;
      return;
    }
    block->next = spares_;
    spares_ = block;
    ++spare_count_;
  }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  // The live slots: from `head_index_` in the head block to one before
  // `tail_index_` in the tail block, every slot of the blocks between.
  size_t head_index_ = 0;
  size_t tail_index_ = 0;
  size_t size_ = 0;
  // Emptied blocks, linked through `next`, the last returned first.
  Block* spares_ = nullptr;
  size_t spare_count_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_BLOCK_DEQUE_H_
