// ByteView and MutableByteView: a pointer and a length over bytes that
// someone else owns (usually a mapped file), with bounds-checked element
// access and little-endian fixed-width reads and writes.
#ifndef COMPONENTS_ZUCCHINI_BUFFER_VIEW_H_
#define COMPONENTS_ZUCCHINI_BUFFER_VIEW_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "base/check.h"
#include "base/check_op.h"

namespace zucchini {

template <class T>
class BufferViewBase {
 public:
  using value_type = T;
  using iterator = T*;

  static BufferViewBase FromRange(T* first, T* last) {
    CHECK_GE(reinterpret_cast<uintptr_t>(last),
             reinterpret_cast<uintptr_t>(first));
    return BufferViewBase(first, static_cast<size_t>(last - first));
  }

  BufferViewBase() = default;
  BufferViewBase(T* first, size_t size) : first_(first), size_(size) {
    CHECK(first_ || size_ == 0);
  }
  // A mutable view converts to a read-only one.
  template <class U,
            typename = std::enable_if_t<std::is_same_v<const U, T> &&
                                        !std::is_same_v<U, T>>>
  BufferViewBase(const BufferViewBase<U>& other)  // NOLINT: implicit
      : first_(other.begin()), size_(other.size()) {}

  T* begin() const { return first_; }
  T* end() const { return first_ + size_; }
  T* data() const { return first_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t pos) const {
    CHECK(pos < size_);
    return first_[pos];
  }

  // Whether `len` bytes starting at `pos` lie inside the view.
  bool covers(size_t pos, size_t len) const {
    return pos <= size_ && len <= size_ - pos;
  }

  template <class V>
  bool can_access(size_t pos) const {
    return covers(pos, sizeof(V));
  }

  // Little-endian fixed-width read; out of bounds is a programming error.
  template <class V>
  V read(size_t pos) const {
    static_assert(std::is_integral_v<V>);
    CHECK(can_access<V>(pos));
    V value;
    memcpy(&value, first_ + pos, sizeof(V));
    return value;
  }

  template <class V>
  void write(size_t pos, V value) const {
    static_assert(std::is_integral_v<V> && !std::is_const_v<T>);
    CHECK(can_access<V>(pos));
    memcpy(first_ + pos, &value, sizeof(V));
  }

  // The `len` bytes at `pos`; out of bounds is a programming error.
  BufferViewBase sub(size_t pos, size_t len) const {
    CHECK(covers(pos, len));
    return BufferViewBase(first_ + pos, len);
  }

  void shrink(size_t new_size) {
    CHECK(new_size <= size_);
    size_ = new_size;
  }

  void remove_prefix(size_t n) {
    CHECK(n <= size_);
    first_ += n;
    size_ -= n;
  }

 private:
  T* first_ = nullptr;
  size_t size_ = 0;
};

using ByteView = BufferViewBase<const uint8_t>;
using MutableByteView = BufferViewBase<uint8_t>;

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_BUFFER_VIEW_H_
