// The text of a log line or a failed check as a statement streams it: a
// string that values are appended to, written as the standard narrow stream
// writes them (integers in decimal or, after std::hex, in hexadecimal; bools
// as 1 and 0; floating values with six significant digits; pointers in
// hexadecimal). It is no std::ostream, so a program that logs links none of
// the standard streams and locales; a type streamed into it needs an
// operator<< for LogStream, or the statement does not compile.
#ifndef BASE_LOG_STREAM_H_
#define BASE_LOG_STREAM_H_

#include <stddef.h>
#include <stdint.h>

#include <ios>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

class LogStream {
 public:
  // std::hex, std::dec, std::oct, std::uppercase, std::nouppercase,
  // std::showbase, std::noshowbase, std::boolalpha and std::noboolalpha;
  // another fails a DCHECK.
  using Manipulator = std::ios_base& (*)(std::ios_base&);

  LogStream() = default;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Everything written so far.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  // Gives the text away and leaves the stream empty.
  std::string TakeText();

  // Appends text as it is, whatever the formatting state.
  void Write(std::string_view text);

  // Out of line, like the rest: a statement is a row of calls, not of
  // inlined appends.
  LogStream& operator<<(std::string_view text);
  LogStream& operator<<(const std::string& text) {
    return *this << std::string_view(text);
  }
  // A null text writes nothing.
  LogStream& operator<<(const char* text);
  LogStream& operator<<(char c);
  LogStream& operator<<(signed char c) { return *this << static_cast<char>(c); }
  LogStream& operator<<(unsigned char c) {
    return *this << static_cast<char>(c);
  }

  // Wide text as UTF-8; a null text writes nothing.
  LogStream& operator<<(std::wstring_view text);
  LogStream& operator<<(const std::wstring& text) {
    return *this << std::wstring_view(text);
  }
  LogStream& operator<<(const wchar_t* text);

  LogStream& operator<<(bool value);
  LogStream& operator<<(short value);
  LogStream& operator<<(unsigned short value);
  LogStream& operator<<(int value);
  LogStream& operator<<(unsigned int value);
  LogStream& operator<<(long value);
  LogStream& operator<<(unsigned long value);
  LogStream& operator<<(long long value);
  LogStream& operator<<(unsigned long long value);
  LogStream& operator<<(float value) {
    return *this << static_cast<double>(value);
  }
  LogStream& operator<<(double value);
  LogStream& operator<<(const void* pointer);
  LogStream& operator<<(std::nullptr_t) { return *this << "nullptr"; }
  LogStream& operator<<(Manipulator manipulator);

  // Enumerations without an operator of their own, scoped ones too: their
  // number, as an integer of the enumeration's underlying type.
  template <typename T>
  requires std::is_enum_v<T> LogStream& operator<<(T value) {
    // The unary plus writes a character-sized underlying type as a number.
    return *this << +static_cast<std::underlying_type_t<T>>(value);
  }

  // Smart pointers as the pointer they hold.
  template <typename T, typename Deleter>
  LogStream& operator<<(const std::unique_ptr<T, Deleter>& pointer) {
    return *this << pointer.get();
  }
  template <typename T>
  LogStream& operator<<(const std::shared_ptr<T>& pointer) {
    return *this << pointer.get();
  }

  // The narrow stream has no text form for these either.
  LogStream& operator<<(wchar_t) = delete;
  LogStream& operator<<(char8_t) = delete;
  LogStream& operator<<(char16_t) = delete;
  LogStream& operator<<(char32_t) = delete;
  LogStream& operator<<(const char8_t*) = delete;
  LogStream& operator<<(const char16_t*) = delete;
  LogStream& operator<<(const char32_t*) = delete;

 private:
  enum class Base : uint8_t { kDecimal, kHex, kOctal };

  void WriteUnsigned(unsigned long long value);
  void WriteSigned(long long value, unsigned long long as_unsigned);

  std::string text_;
  Base base_ = Base::kDecimal;
  bool uppercase_ = false;
  bool showbase_ = false;
  bool boolalpha_ = false;
};

// The text that values (and manipulators) stream as, one after the other.
template <typename... Values>
std::string ToLogText(const Values&... values) {
  LogStream stream;
  (stream << ... << values);
  return stream.TakeText();
}

}  // namespace logging

#endif  // BASE_LOG_STREAM_H_
