// The append-only buffer every URL normaliser writes its canonical text
// through, the character classes that drive escaping, percent-escaping of
// bytes, code points and text, the UTF-8 to UTF-16 conversion of host names,
// and the removal of tabs and newlines that precedes parsing.
#ifndef URL_CANONICAL_OUTPUT_H_
#define URL_CANONICAL_OUTPUT_H_

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace url {

// An append-only sequence of code units. Appends that would need more than
// 2^30 - 1 units are dropped silently; the normaliser then merely writes an
// incomplete text.
template <typename T>
class CanonicalOutput {
 public:
  CanonicalOutput(const CanonicalOutput&) = delete;
  CanonicalOutput& operator=(const CanonicalOutput&) = delete;
  virtual ~CanonicalOutput() = default;

  // Makes the storage hold exactly `new_capacity` units, keeping the first
  // min(length, new_capacity).
  virtual void Resize(int32_t new_capacity) = 0;

  void Append(T unit) {
    if (length_ >= capacity_ && !Grow(1))
      return;
    buffer_[length_++] = unit;
  }
  void Append(const T* units, int32_t count) {
    if (count <= 0)
      return;
    if (capacity_ - length_ < count && !Grow(count))
      return;
    memcpy(buffer_ + length_, units, sizeof(T) * count);
    length_ += count;
  }
  void Append(std::basic_string_view<T> units) {
    Append(units.data(), static_cast<int32_t>(units.size()));
  }
  // ASCII text into either width.
  void AppendAscii(std::string_view text) {
    for (char c : text)
      Append(static_cast<T>(c));
  }

  // Takes back what was written after the first `length` units. A length up
  // to the capacity is also accepted after units were written straight into
  // data().
  void SetLength(int32_t length) {
    if (length >= 0 && length <= capacity_)
      length_ = length;
  }

  // Inserts 8-bit text before `position`.
  void Insert(int32_t position, std::string_view text) {
    std::basic_string<T> tail(buffer_ + position, buffer_ + length_);
    length_ = position;
    AppendAscii(text);
    Append(tail);
  }

  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }
  T* data() { return buffer_; }
  const T* data() const { return buffer_; }
  T at(int32_t i) const { return buffer_[i]; }
  std::basic_string_view<T> view() const {
    return std::basic_string_view<T>(buffer_, length_);
  }

 protected:
  CanonicalOutput() = default;

  T* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;

 private:
  // Doubles the capacity (from 16 when it is 0) until `count` more units fit.
  bool Grow(int32_t count) {
    const int64_t needed = static_cast<int64_t>(length_) + count;
    int32_t value = capacity_ == 0 ? 16 : capacity_;
    do {
      if (value > (1 << 30) - 1)
        return false;
      value *= 2;
    } while (value < needed);
    Resize(value);
    return true;
  }
};

// Writes into a caller's string, starting with the string's current size as
// its capacity. Complete() cuts the string to what was written.
class StringCanonicalOutput : public CanonicalOutput<char> {
 public:
  explicit StringCanonicalOutput(std::string* str);
  ~StringCanonicalOutput() override;

  void Resize(int32_t new_capacity) override;
  void Complete();

 private:
  std::string* const str_;
};

// Keeps its first N units inline, so common texts allocate nothing.
template <typename T, int32_t N>
class InlineCanonicalOutput : public CanonicalOutput<T> {
 public:
  InlineCanonicalOutput() {
    this->buffer_ = inline_.data();
    this->capacity_ = N;
  }
  ~InlineCanonicalOutput() override = default;

  void Resize(int32_t new_capacity) override {
    auto heap = std::make_unique<T[]>(new_capacity);
    const int32_t kept = std::min(this->length_, new_capacity);
    memcpy(heap.get(), this->buffer_, sizeof(T) * kept);
    heap_ = std::move(heap);
    this->buffer_ = heap_.get();
    this->capacity_ = new_capacity;
    this->length_ = kept;
  }

 private:
  std::array<T, N> inline_;
  std::unique_ptr<T[]> heap_;
};

// Character classes of the 128 ASCII bytes; bytes 0x80..0xFF have none.
enum CharClass : uint8_t {
  kCharQuery = 1,
  kCharUserInfo = 2,
  kCharIPv4 = 4,
  kCharHex = 8,
  kCharDec = 16,
  kCharOct = 32,
};

extern const std::array<uint8_t, 256> kCharClass;

inline bool IsCharOfClass(uint32_t unit, uint8_t flag) {
  return unit < 0x80 && (kCharClass[unit] & flag) != 0;
}

// The value of a hex digit ("0"-"9", "A"-"F", "a"-"f").
inline int HexDigitValue(uint32_t c) {
  static constexpr uint32_t kOffsets[] = {0, 0x30, 0x37, 0x57};
  return static_cast<int>(c - kOffsets[c / 32]);
}

// "%" and the two upper-case hex digits of `byte`.
template <typename T>
void AppendEscapedByte(uint8_t byte, CanonicalOutput<T>* output) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  output->Append(static_cast<T>('%'));
  output->Append(static_cast<T>(kHex[byte >> 4]));
  output->Append(static_cast<T>(kHex[byte & 0xF]));
}

inline constexpr int32_t kReplacementCodePoint = 0xFFFD;

// Escapes a code point as its UTF-8 bytes ("é" becomes "%C3%A9").
void AppendEscapedCodePoint(int32_t code_point, CanonicalOutput<char>* output);

// Reads the code point at `*position` (U+FFFD when malformed), escapes it
// as UTF-8 and leaves `*position` on its last unit.
template <typename Char>
void AppendEscapedCodePointAt(std::basic_string_view<Char> text,
                              int32_t* position,
                              CanonicalOutput<char>* output);

// Decodes one code point at `*position` and leaves `*position` on the last
// unit it consumed. False for a malformed sequence or an unpaired surrogate;
// callers write U+FFFD then.
bool ReadCodePoint(std::string_view text,
                   int32_t* position,
                   int32_t* code_point);
bool ReadCodePoint(std::u16string_view text,
                   int32_t* position,
                   int32_t* code_point);

// Appends `text`, escaping what the class `flag` does not allow; non-ASCII
// text is escaped as UTF-8, malformed sequences as U+FFFD.
void AppendEscapedText(std::string_view text,
                       uint8_t flag,
                       CanonicalOutput<char>* output);

// Copies printable ASCII and escapes everything else (controls, space, DEL,
// every non-ASCII code point as UTF-8). Invalid hosts and ports are written
// this way so the invalid URL stays readable.
void AppendEscapedNonPrintable(std::string_view text,
                               CanonicalOutput<char>* output);
void AppendEscapedNonPrintable(std::u16string_view text,
                               CanonicalOutput<char>* output);

// Appends the UTF-16 form of `text`; every malformed sequence becomes U+FFFD
// and makes the result false.
bool ConvertUtf8ToUtf16(std::string_view text,
                        CanonicalOutput<char16_t>* output);

// The text without tabs, line feeds and carriage returns: `text` itself when
// it has none, else a copy in `scratch`. Texts that start with "data:" after
// a leading run of them keep their inner ones. When `dangling_markup` is
// given, it is set when a copy was made of a text containing '<'.
std::string_view RemoveTabsAndNewlines(std::string_view text,
                                       CanonicalOutput<char>* scratch,
                                       bool* dangling_markup);

}  // namespace url

#endif  // URL_CANONICAL_OUTPUT_H_
