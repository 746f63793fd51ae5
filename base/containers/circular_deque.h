// A ring-buffer deque. The buffer has one slot more than the capacity, so
// begin equals end only when the deque is empty. Indexed access and
// iterators are checked: leaving the live range crashes.
#ifndef BASE_CONTAINERS_CIRCULAR_DEQUE_H_
#define BASE_CONTAINERS_CIRCULAR_DEQUE_H_

#include <stddef.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "base/check.h"

namespace base {

// Keeps its elements in one heap array used as a ring: begin_ is the slot of the first element,
// end_ the slot after the last, and both wrap to 0 at slot_count_. emplace_back constructs at end_
// and pop_back destroys just before it, and either may call Reallocate, which moves the elements
// to the start of a new array. An iterator stores its deque and a slot index and looks the buffer
// up at each use, so it holds no pointer into an array that Reallocate frees. Slots outside the
// live range are raw memory without a constructed T.
template <typename T>
class CircularDeque;

template <typename T>
class CircularDequeIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = T;
  using difference_type = ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  CircularDequeIterator() = default;
  // Crashes when `index` lies outside the range from begin to end.
  CircularDequeIterator(const CircularDeque<T>* parent, size_t index)
      : parent_(parent), index_(index) {
    // The end index passes as well, so end() can be built even on an empty deque.
    CHECK(parent_->IsValidIteratorIndex(index_));
  }

  T& operator*() const {
    // A default-built iterator has no parent and stops here, as does one standing at the end.
    CHECK(parent_ && index_ != parent_->end_);
    return parent_->buffer_[index_];
  }
  T* operator->() const { return &**this; }

  CircularDequeIterator& operator++() {
    CHECK(parent_ && index_ != parent_->end_);
    // In a buffer of 4 slots, index 3 is followed by 0.
    index_ = index_ + 1 == parent_->slot_count_ ? 0 : index_ + 1;
    return *this;
  }
  CircularDequeIterator operator++(int) {
    CircularDequeIterator old = *this;
    ++*this;
    return old;
  }
  CircularDequeIterator& operator--() {
    CHECK(parent_ && index_ != parent_->begin_);
    index_ = index_ == 0 ? parent_->slot_count_ - 1 : index_ - 1;
    return *this;
  }
  CircularDequeIterator operator--(int) {
    CircularDequeIterator old = *this;
    --*this;
    return old;
  }

  bool operator==(const CircularDequeIterator& other) const {
    return parent_ == other.parent_ && index_ == other.index_;
  }

 private:
  const CircularDeque<T>* parent_ = nullptr;
  size_t index_ = 0;
};

template <typename T>
class CircularDeque {
 public:
  using value_type = T;
  using iterator = CircularDequeIterator<T>;

  CircularDeque() = default;
  CircularDeque(const CircularDeque&) = delete;
  CircularDeque& operator=(const CircularDeque&) = delete;
  // The field initializers make this deque empty first, so the swap leaves `other` empty and
  // without a buffer.
  CircularDeque(CircularDeque&& other) noexcept { swap(other); }
  CircularDeque& operator=(CircularDeque&& other) noexcept {
    // The temporary takes over `other`, then receives this deque's old elements and destroys them.
    // Moving a deque onto itself keeps its contents.
    CircularDeque(std::move(other)).swap(*this);
    return *this;
  }
  ~CircularDeque() {
    DestroyAll();
    Deallocate(buffer_, slot_count_);
  }

  size_t size() const {
    // When wrapped, the two stretches are added: 4 slots, begin_ 3 and end_ 1 give 4 - 3 + 1 = 2.
    return end_ >= begin_ ? end_ - begin_ : slot_count_ - begin_ + end_;
  }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return slot_count_ == 0 ? 0 : slot_count_ - 1; }

  T& operator[](size_t i) {
    // Without a buffer the size is 0, so this also keeps the modulo below from dividing by zero.
    CHECK(i < size());
    return buffer_[(begin_ + i) % slot_count_];
  }
  const T& operator[](size_t i) const {
    CHECK(i < size());
    return buffer_[(begin_ + i) % slot_count_];
  }

  T& front() {
    CHECK(!empty());
    return buffer_[begin_];
  }
  T& back() {
    CHECK(!empty());
    return buffer_[end_ == 0 ? slot_count_ - 1 : end_ - 1];
  }

  iterator begin() const { return iterator(this, begin_); }
  iterator end() const { return iterator(this, end_); }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    const size_t old_size = size();
    // A full deque of 20 grows to max(21, 25, 3) = 25.
    if (capacity() < old_size + 1) {
      const size_t old_capacity = capacity();
      Reallocate(std::max<size_t>(
          {old_size + 1, old_capacity + old_capacity / 4, size_t{3}}));
    }
    T* slot = &buffer_[end_];
    new (slot) T(std::forward<Args>(args)...);
    // end_ moves only after the constructor has returned; if it throws, the size is unchanged.
    end_ = end_ + 1 == slot_count_ ? 0 : end_ + 1;
    return *slot;
  }

  void pop_back() {
    CHECK(!empty());
    end_ = end_ == 0 ? slot_count_ - 1 : end_ - 1;
    buffer_[end_].~T();
    const size_t new_size = size();
    // At capacity 20 and size 10, half is free and the capacity drops to 12. Buffers under five
    // slots are left alone, so 3 is the smallest capacity reached by shrinking.
    if (slot_count_ >= 5 && capacity() - new_size >= new_size) {
      const size_t new_capacity = std::max<size_t>(3, new_size + new_size / 4);
      if (new_capacity < capacity()) {
        Reallocate(new_capacity);
      }
    }
  }

  void clear() {
    DestroyAll();
    // The buffer stays, so the capacity is kept for later pushes.
    begin_ = 0;
    end_ = 0;
  }

  void swap(CircularDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(slot_count_, other.slot_count_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  friend class CircularDequeIterator<T>;

  static T* Allocate(size_t slots) {
    return slots ? std::allocator<T>().allocate(slots) : nullptr;
  }
  static void Deallocate(T* buffer, size_t slots) {
    if (buffer) {
      std::allocator<T>().deallocate(buffer, slots);
    }
  }

  bool IsValidIteratorIndex(size_t index) const {
    if (begin_ <= end_) {
      return index >= begin_ && index <= end_;
    }
    // With 4 slots, begin_ 3 and end_ 1, the valid indexes are 3, 0 and 1.
    return index < slot_count_ && (index >= begin_ || index <= end_);
  }

  // Leaves begin_ and end_ as they are; a caller that goes on using the deque must reset them.
  void DestroyAll() {
    for (size_t i = begin_; i != end_; i = i + 1 == slot_count_ ? 0 : i + 1) {
      buffer_[i].~T();
    }
  }

  // Moves the elements, in order, to the start of a new buffer.
  void Reallocate(size_t new_capacity) {
    // `new_capacity` must be at least this count, or the loop would write past the new buffer.
    const size_t count = size();
    T* new_buffer = Allocate(new_capacity + 1);
    size_t out = 0;
    for (size_t i = begin_; i != end_; i = i + 1 == slot_count_ ? 0 : i + 1) {
      new (&new_buffer[out++]) T(std::move(buffer_[i]));
      buffer_[i].~T();
    }
    // Needs the old slot count, so the fields are replaced only afterwards.
    Deallocate(buffer_, slot_count_);
    buffer_ = new_buffer;
    slot_count_ = new_capacity + 1;
    begin_ = 0;
    end_ = count;
  }

  T* buffer_ = nullptr;
  size_t slot_count_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_CIRCULAR_DEQUE_H_
