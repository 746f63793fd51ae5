// ByteSource: a little-endian read cursor over a ByteView. Every read
// consumes what it reads; a failed read consumes nothing.
#ifndef COMPONENTS_ZUCCHINI_BYTE_SOURCE_H_
#define COMPONENTS_ZUCCHINI_BYTE_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>
#include <type_traits>

#include "components/zucchini/buffer_view.h"

namespace zucchini {

class ByteSource {
 public:
  ByteSource() = default;
  explicit ByteSource(ByteView view) : remaining_(view) {}
  // The bytes of `view` from `offset` on; an offset past the end gives an
  // empty source.
  ByteSource(ByteView view, size_t offset);

  ByteView remaining() const { return remaining_; }
  size_t size() const { return remaining_.size(); }
  bool empty() const { return remaining_.empty(); }
  const uint8_t* begin() const { return remaining_.begin(); }
  const uint8_t* end() const { return remaining_.end(); }

  template <class T>
  std::optional<T> GetValue() {
    static_assert(std::is_integral_v<T>);
    if (!remaining_.can_access<T>(0))
      return std::nullopt;
    T value = remaining_.read<T>(0);
    remaining_.remove_prefix(sizeof(T));
    return value;
  }

  std::optional<ByteView> GetRegion(size_t n);

  // Skipping past the end is a programming error.
  void Skip(size_t n);
  // Consumes min(n, size()); true when all `n` bytes were there.
  bool SkipUpTo(size_t n);

  bool CheckNextBytes(std::string_view bytes) const;
  bool ConsumeBytes(std::string_view bytes);

  // Makes `position`, a pointer inside the remaining data or its end, the
  // new start.
  void MoveTo(const uint8_t* position);

  // Variable-length integers: 1 to 5 bytes of 7 payload bits, least
  // significant group first; VarInt is the zigzag form of a VarUInt.
  std::optional<uint32_t> GetVarUInt();
  std::optional<int32_t> GetVarInt();

 private:
  ByteView remaining_;
};

// Decodes a VarUInt at the start of `bytes`; the count of bytes used, or 0
// when `bytes` ends before the value does or the fifth byte continues.
size_t DecodeVarUInt(const uint8_t* first,
                     const uint8_t* last,
                     uint32_t* value);

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_BYTE_SOURCE_H_
