/*
 * Writes escaped, converted or filtered URL text into a CanonicalOutput. The text functions walk
 * their input by index: ASCII is judged unit by unit, while anything from 0x80 up goes to
 * ReadCodePoint, which leaves the index on the last unit it consumed so that the loop's own ++i
 * reaches the next character. Malformed input does not stop the writing but becomes U+FFFD. When
 * the target is a StringCanonicalOutput, Complete() must follow the last append, because until
 * then the string's size is its capacity.
 */
#include "url/canonical_output.h"

#include "base/strings/utf_string_conversions.h"

namespace url {

namespace {

// Flags are ORed together, so a byte can belong to several classes: '7' gets all six (63), '8' all
// but kCharOct (31). Entries from 0x80 up stay 0.
constexpr std::array<uint8_t, 256> BuildCharClass() {
  std::array<uint8_t, 256> table{};
  auto add = [&table](int first, int last, uint8_t flag) {
    for (int c = first; c <= last; ++c)
      table[c] |= flag;
  };
  // The gaps between these ranges leave out space, '"', '#', ''', '<' and '>', which are therefore
  // escaped in a query.
  add('!', '!', kCharQuery);
  add('$', '&', kCharQuery);
  add('(', ';', kCharQuery);
  add('=', '=', kCharQuery);
  add('?', '~', kCharQuery);

  // ':', '/' and '@' are left out, so they cannot be mistaken for the delimiters around the user
  // info.
  add('!', '!', kCharUserInfo);
  add('$', '&', kCharUserInfo);
  add('(', '.', kCharUserInfo);
  add('0', '9', kCharUserInfo);
  add('A', 'Z', kCharUserInfo);
  add('_', '_', kCharUserInfo);
  add('a', 'z', kCharUserInfo);
  add('~', '~', kCharUserInfo);

  add('.', '.', kCharIPv4);
  add('0', '9', kCharIPv4);
  add('A', 'F', kCharIPv4);
  add('X', 'X', kCharIPv4);
  add('a', 'f', kCharIPv4);
  add('x', 'x', kCharIPv4);

  add('0', '9', kCharHex);
  add('A', 'F', kCharHex);
  add('a', 'f', kCharHex);

  add('0', '9', kCharDec);
  add('0', '7', kCharOct);
  return table;
}

// Whether the query fast path may copy `c` unchanged: a subset of the query
// class, so copying never changes the result.
bool IsPlainQueryByte(unsigned char c) {
  // '!' is in the query class but below 0x24; refusing it here only sends its block down the
  // bytewise path.
  return c >= 0x24 && c <= 0x7E && c != '\'' && c != '<' && c != '>';
}

template <typename Char>
void AppendEscapedNonPrintableImpl(std::basic_string_view<Char> text,
                                   CanonicalOutput<char>* output) {
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length; ++i) {
    const uint32_t unit = static_cast<std::make_unsigned_t<Char>>(text[i]);
    if (unit >= 0x80) {
      AppendEscapedCodePointAt(text, &i, output);
    } else if (unit <= 0x20 || unit == 0x7F) {
      AppendEscapedByte(static_cast<uint8_t>(unit), output);
    } else {
      output->Append(static_cast<char>(unit));
    }
  }
}

}  // namespace

const std::array<uint8_t, 256> kCharClass = BuildCharClass();

StringCanonicalOutput::StringCanonicalOutput(std::string* str) : str_(str) {
  buffer_ = str_->data();
  capacity_ = static_cast<int32_t>(str_->size());
}

StringCanonicalOutput::~StringCanonicalOutput() = default;

void StringCanonicalOutput::Resize(int32_t new_capacity) {
  str_->resize(new_capacity);
  // Resizing may move the string's storage, so the old pointer must not be used again.
  buffer_ = str_->data();
  capacity_ = new_capacity;
  length_ = std::min(length_, new_capacity);
}

void StringCanonicalOutput::Complete() {
  // Drops the unwritten rest of the capacity, 31 characters after a single append to an empty
  // string. A later append has to grow the string again.
  str_->resize(length_);
  buffer_ = str_->data();
  capacity_ = length_;
}

void AppendEscapedCodePoint(int32_t code_point, CanonicalOutput<char>* output) {
  if (code_point < 0x80) {
    AppendEscapedByte(static_cast<uint8_t>(code_point), output);
    return;
  }
  // Encoded on the stack: escaping must not allocate.
  uint8_t bytes[4];
  int count;
  const uint32_t cp = static_cast<uint32_t>(code_point);
  if (cp < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    count = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    count = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    count = 4;
  }
  // Each following byte takes six bits, highest first. For 0x20AC the lead is 0xE0 | 2 = E2, then
  // shifts of 6 and 0 give 82 and AC.
  for (int i = 1; i < count; ++i)
    bytes[i] =
        static_cast<uint8_t>(0x80 | ((cp >> (6 * (count - 1 - i))) & 0x3F));
  for (int i = 0; i < count; ++i)
    AppendEscapedByte(bytes[i], output);
}

bool ReadCodePoint(std::string_view text,
                   int32_t* position,
                   int32_t* code_point) {
  // The index is written back on failure too, so callers step past a malformed sequence instead of
  // reading it again.
  size_t index = static_cast<size_t>(*position);
  const bool valid = base::ReadUtf8CodePoint(text, &index, code_point);
  *position = static_cast<int32_t>(index);
  return valid;
}

bool ReadCodePoint(std::u16string_view text,
                   int32_t* position,
                   int32_t* code_point) {
  size_t index = static_cast<size_t>(*position);
  const bool valid = base::ReadUtf16CodePoint(text, &index, code_point);
  *position = static_cast<int32_t>(index);
  return valid;
}

template <typename Char>
void AppendEscapedCodePointAt(std::basic_string_view<Char> text,
                              int32_t* position,
                              CanonicalOutput<char>* output) {
  int32_t code_point;
  if (!ReadCodePoint(text, position, &code_point))
    code_point = kReplacementCodePoint;
  AppendEscapedCodePoint(code_point, output);
}

// The template's body is visible only here, so each character type used elsewhere needs an
// instantiation or it will not link.
template void AppendEscapedCodePointAt(std::string_view,
                                       int32_t*,
                                       CanonicalOutput<char>*);
template void AppendEscapedCodePointAt(std::u16string_view,
                                       int32_t*,
                                       CanonicalOutput<char>*);

void AppendEscapedText(std::string_view text,
                       uint8_t flag,
                       CanonicalOutput<char>* output) {
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  // Long queries are first measured in blocks of 16, then the plain stretch is copied with one
  // append. With 64 'a's followed by ten other bytes, i stops at 64 and the loop below handles the
  // ten. A block holding one doubtful byte is left to that loop as a whole.
  if (flag == kCharQuery && length >= 50) {
    while (length - i >= 16) {
      bool plain = true;
      for (int32_t j = i; j < i + 16; ++j)
        plain &= IsPlainQueryByte(static_cast<unsigned char>(text[j]));
      if (!plain)
        break;
      i += 16;
    }
    output->Append(text.data(), i);
  }
  for (; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      AppendEscapedCodePointAt(text, &i, output);
    } else if (kCharClass[c] & flag) {
      output->Append(static_cast<char>(c));
    } else {
      AppendEscapedByte(c, output);
    }
  }
}

void AppendEscapedNonPrintable(std::string_view text,
                               CanonicalOutput<char>* output) {
  AppendEscapedNonPrintableImpl(text, output);
}

void AppendEscapedNonPrintable(std::u16string_view text,
                               CanonicalOutput<char>* output) {
  AppendEscapedNonPrintableImpl(text, output);
}

bool ConvertUtf8ToUtf16(std::string_view text,
                        CanonicalOutput<char16_t>* output) {
  bool valid = true;
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      output->Append(static_cast<char16_t>(c));
      continue;
    }
    int32_t code_point;
    if (!ReadCodePoint(text, &i, &code_point)) {
      valid = false;
      code_point = kReplacementCodePoint;
    }
    if (code_point >= 0x10000) {
      // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first. U+1F600 gives
      // 0x7D + 0xD7C0 = 0xD83D, then 0x200 | 0xDC00 = 0xDE00.
      output->Append(static_cast<char16_t>((code_point >> 10) + 0xD7C0));
      output->Append(static_cast<char16_t>((code_point & 0x3FF) | 0xDC00));
    } else {
      output->Append(static_cast<char16_t>(code_point));
    }
  }
  return valid;
}

std::string_view RemoveTabsAndNewlines(std::string_view text,
                                       CanonicalOutput<char>* scratch,
                                       bool* dangling_markup) {
  auto is_removable = [](char c) {
    return c == '\t' || c == '\n' || c == '\r';
  };
  bool found;
  if (text.size() < 50) {
    found = std::any_of(text.begin(), text.end(), is_removable);
  } else {
    found = text.find('\t') != std::string_view::npos ||
            text.find('\n') != std::string_view::npos ||
            text.find('\r') != std::string_view::npos;
  }
  if (!found)
    return text;

  // The leading run is skipped without copying, so that a scheme behind it can still be
  // recognised.
  size_t begin = 0;
  while (begin < text.size() && is_removable(text[begin]))
    ++begin;
  const std::string_view rest = text.substr(begin);
  // Tabs and newlines inside "data:" URLs belong to their data.
  if (rest.size() > 5 && (rest[0] | 0x20) == 'd' && (rest[1] | 0x20) == 'a' &&
      (rest[2] | 0x20) == 't' && (rest[3] | 0x20) == 'a' && rest[4] == ':') {
    // Still a view into the caller's text; neither `scratch` nor the markup flag is touched.
    return rest;
  }
  for (char c : rest) {
    if (is_removable(c))
      continue;
    // The flag is only ever set, so the caller must start it at false.
    if (c == '<' && dangling_markup)
      *dangling_markup = true;
    scratch->Append(c);
  }
  // Covers all of `scratch`, which must therefore come in empty, and is valid only until `scratch`
  // is changed or destroyed.
  return scratch->view();
}

}  // namespace url
