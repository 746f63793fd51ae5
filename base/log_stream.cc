/*
 * Appends values to one string, text_, formatting them without a std::ostream. Integers and
 * pointers meet in WriteUnsigned, which applies base, letter case and prefix; signed decimals go
 * through WriteSigned instead. Manipulators add no text but set fields that later values read, so
 * the order of operands in a statement matters.
 */
#include "base/log_stream.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <utility>

#include "base/check.h"
#include "base/strings/utf_string_conversions.h"

namespace logging {

// The exchange leaves text_ surely empty, which a plain move would not promise. The formatting
// fields stay, so a stream set to hex goes on in hex.
std::string LogStream::TakeText() {
  return std::exchange(text_, std::string());
}

void LogStream::Write(std::string_view text) {
  text_.append(text);
}

LogStream& LogStream::operator<<(std::string_view text) {
  text_.append(text);
  return *this;
}

LogStream& LogStream::operator<<(char c) {
  text_.push_back(c);
  return *this;
}

LogStream& LogStream::operator<<(const char* text) {
  if (text)
    text_.append(text);
  return *this;
}

LogStream& LogStream::operator<<(std::wstring_view text) {
  text_.append(base::ConvertWideToUTF8(text));
  return *this;
}

LogStream& LogStream::operator<<(const wchar_t* text) {
  if (text)
    *this << std::wstring_view(text);
  return *this;
}

LogStream& LogStream::operator<<(bool value) {
  if (boolalpha_)
    text_.append(value ? "true" : "false");
  else
    text_.push_back(value ? '1' : '0');
  return *this;
}

// In hexadecimal and octal a negative value is written as the unsigned value
// of its own width, as the stream writes it.
LogStream& LogStream::operator<<(short value) {
  // The cast to unsigned short keeps the value at its own width: -1 in hex is ffff, where widening
  // it directly would give sixteen f's.
  WriteSigned(value, static_cast<unsigned short>(value));
  return *this;
}

LogStream& LogStream::operator<<(unsigned short value) {
  WriteUnsigned(value);
  return *this;
}

LogStream& LogStream::operator<<(int value) {
  WriteSigned(value, static_cast<unsigned int>(value));
  return *this;
}

LogStream& LogStream::operator<<(unsigned int value) {
  WriteUnsigned(value);
  return *this;
}

LogStream& LogStream::operator<<(long value) {
  WriteSigned(value, static_cast<unsigned long>(value));
  return *this;
}

LogStream& LogStream::operator<<(unsigned long value) {
  WriteUnsigned(value);
  return *this;
}

LogStream& LogStream::operator<<(long long value) {
  WriteSigned(value, static_cast<unsigned long long>(value));
  return *this;
}

LogStream& LogStream::operator<<(unsigned long long value) {
  WriteUnsigned(value);
  return *this;
}

LogStream& LogStream::operator<<(double value) {
  // Six significant digits, the stream's default precision.
  char digits[64];
  // snprintf returns the length it wanted, not what it stored, and a negative number on error. So
  // an error appends nothing, and a longer result is cut to the 63 characters before the
  // terminating zero.
  const int length =
      snprintf(digits, sizeof(digits), uppercase_ ? "%.*G" : "%.*g", 6, value);
  if (length > 0)
    text_.append(digits, static_cast<size_t>(length) < sizeof(digits)
                             ? static_cast<size_t>(length)
                             : sizeof(digits) - 1);
  return *this;
}

LogStream& LogStream::operator<<(const void* pointer) {
  // Always lowercase hexadecimal with "0x", whatever the state; a null
  // pointer is "0".
  const Base base = std::exchange(base_, Base::kHex);
  const bool uppercase = std::exchange(uppercase_, false);
  const bool showbase = std::exchange(showbase_, true);
  // WriteUnsigned reads its format from the members, hence the swap around this call; without the
  // restore, later integers in the statement would come out as hex with a prefix.
  WriteUnsigned(reinterpret_cast<uintptr_t>(pointer));
  base_ = base;
  uppercase_ = uppercase;
  showbase_ = showbase;
  return *this;
}

LogStream& LogStream::operator<<(Manipulator manipulator) {
  // Manipulators are recognised by address and not called, since there is no std::ios_base to pass
  // them.
  if (manipulator == &std::hex) {
    base_ = Base::kHex;
  } else if (manipulator == &std::dec) {
    base_ = Base::kDecimal;
  } else if (manipulator == &std::oct) {
    base_ = Base::kOctal;
  } else if (manipulator == &std::uppercase) {
    uppercase_ = true;
  } else if (manipulator == &std::nouppercase) {
    uppercase_ = false;
  } else if (manipulator == &std::showbase) {
    showbase_ = true;
  } else if (manipulator == &std::noshowbase) {
    showbase_ = false;
  } else if (manipulator == &std::boolalpha) {
    boolalpha_ = true;
  } else if (manipulator == &std::noboolalpha) {
    boolalpha_ = false;
  } else {
    // Checks catch (in tests) a manipulator this stream does not follow; a
    // shipped line goes on in the format it had.
    DCHECK(false) << "A manipulator this log stream does not follow";
  }
  return *this;
}

void LogStream::WriteUnsigned(unsigned long long value) {
  // The longest result, 2^64-1 in octal, has 22 digits, so to_chars can't run out of room. It
  // writes no terminating zero; end marks the length.
  char digits[24];
  const int base = base_ == Base::kHex ? 16 : base_ == Base::kOctal ? 8 : 10;
  char* const end =
      std::to_chars(digits, digits + sizeof(digits), value, base).ptr;
  if (base == 16 && uppercase_) {
    for (char* c = digits; c != end; ++c) {
      if (*c >= 'a' && *c <= 'f')
        *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  // The base's prefix is not written for zero.
  if (showbase_ && value != 0) {
    // Decimal gets no prefix even with showbase_ set. 31 in hex gives 0x1f, and 8 in octal gives
    // 010.
    if (base == 16)
      text_.append(uppercase_ ? "0X" : "0x");
    else if (base == 8)
      text_.push_back('0');
  }
  text_.append(digits, end);
}

void LogStream::WriteSigned(long long value, unsigned long long as_unsigned) {
  // Only decimal shows a minus sign; the other bases take the caller's unsigned copy.
  if (base_ != Base::kDecimal) {
    WriteUnsigned(as_unsigned);
    return;
  }
  char digits[24];
  char* const end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  text_.append(digits, end);
}

}  // namespace logging
