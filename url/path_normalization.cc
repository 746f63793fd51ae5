/*
 * Appends canonical paths, queries and fragments to a shared output and reports each one as a
 * range of that output. Hierarchical paths go through DoNormalizePath, which writes the first "/",
 * and WritePathBytes, which resolves dot segments by shortening what it has already written. File
 * paths first ask FindDriveLetter for a drive; when there is one, just the text after it goes to
 * NormalizePath, so ".." cannot remove the drive. Opaque paths, queries and fragments have no
 * segments and are escaped in a single pass.
 */
#include "url/path_normalization.h"

#include "base/feature_list.h"
#include "base/features.h"
#include "url/url_split.h"

namespace url {

namespace {

enum PathCharKind : uint8_t { kPass, kEscape, kDot };

constexpr std::array<uint8_t, 256> BuildPathCharTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 0x80 up are included, so non-ASCII path text is escaped byte by byte without
    // being checked as UTF-8.
    if (c <= 0x20 || c >= 0x7F)
      table[c] = kEscape;
  }
  // The backslash and "%" are listed to keep them off the plain copy branch; WritePathBytes then
  // treats each in a branch of its own.
  for (char c : std::string_view("\"#%<>?\\^`{|}"))
    table[static_cast<unsigned char>(c)] = kEscape;
  table['.'] = kDot;
  return table;
}

constexpr std::array<uint8_t, 256> kPathCharTable = BuildPathCharTable();

// Expects c below 0x80, as NormalizeFragment handles higher bytes first. "{", "}", "#" and "%" are
// not in the set and stay as they are.
bool IsInFragmentEscapeSet(unsigned char c) {
  return c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == 0x7F;
}

// The length of a dot at `i` ("." or "%2e" in either case), 0 when there is
// none.
int32_t DotLength(const char* p, int32_t i, int32_t end) {
  if (i >= end)
    return 0;
  if (p[i] == '.')
    return 1;
  // The length check keeps the two look-ahead reads inside the path and makes a cut-off "%2"
  // ordinary text.
  if (p[i] == '%' && end - i >= 3 && p[i + 1] == '2' &&
      (p[i + 2] == 'e' || p[i + 2] == 'E')) {
    return 3;
  }
  return 0;
}

// Writes the path's bytes after its leading "/" has been handled. The output
// already holds at least the path's first "/" at `path_begin`.
void WritePathBytes(const char* p,
                    int32_t end,
                    bool special,
                    int32_t path_begin,
                    CanonicalOutput<char>* output) {
  for (int32_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const int32_t dot = DotLength(p, i, end);
    if (dot > 0) {
      // Looks at the output, not the input, so a backslash that was written as "/" also starts a
      // segment. The length test stops the look back from reaching text that precedes the path.
      const bool after_slash = output->length() > path_begin &&
                               output->at(output->length() - 1) == '/';
      if (after_slash) {
        const int32_t next = i + dot;
        if (next == end) {
          // A final "." leaves the path ending in "/".
          break;
        }
        // For "./" nothing is written, since the output already ends in "/". The loop's ++i then
        // steps over the slash at `next`.
        if (IsUrlSlash(p[next])) {
          i = next;
          continue;
        }
        const int32_t second = DotLength(p, next, end);
        if (second > 0) {
          const int32_t after = next + second;
          if (after == end || IsUrlSlash(p[after])) {
            // "..": back to just after the slash before the final one, never
            // before the path's first "/".
            int32_t cut = output->length() - 2;
            while (cut > path_begin && output->at(cut) != '/')
              --cut;
            // With "/a/b/" written from position 0, `cut` starts at 3, stops at the slash at 2,
            // and the length becomes 3, leaving "/a/". With just "/" written, `cut` starts before
            // the path, and the max brings it back so that the first slash survives.
            output->SetLength(std::max(cut, path_begin) + 1);
            i = after;
            continue;
          }
        }
      }
      // A dot written as text keeps its escaped form, unless escaped dots
      // are to be written plainly.
      if (dot == 3 && !base::FeatureList::IsEnabled(
                          base::features::kPreservePercentEncodedDotInPath)) {
        output->Append('.');
      } else {
        output->Append(p + i, dot);
      }
      // The loop's ++i adds the last step, so a three-byte "%2e" moves on by three in total.
      i += dot - 1;
      continue;
    }
    if (kPathCharTable[c] == kPass) {
      output->Append(static_cast<char>(c));
    } else if (c == '\\') {
      output->Append(special ? '/' : '\\');
    } else if (c == '%') {
      // A "%" without two hex digits after it is written alone, and the following characters take
      // their normal course, so "/%zz" stays unchanged.
      if (end - i >= 3 &&
          IsCharOfClass(static_cast<unsigned char>(p[i + 1]), kCharHex) &&
          IsCharOfClass(static_cast<unsigned char>(p[i + 2]), kCharHex)) {
        // Escapes are never decoded in paths.
        output->Append(p + i, 3);
        i += 2;
      } else {
        output->Append('%');
      }
    } else {
      AppendEscapedByte(c, output);
    }
  }
}

// The path must not be empty, because its first byte is read at once; both callers deal with that
// case beforehand. A path without a leading separator gets one, so "a/b" becomes "/a/b". In a
// non-special URL a leading backslash is not a separator, and "\a" becomes "/\a".
void DoNormalizePath(std::string_view text,
                     UrlComponent path,
                     bool special,
                     CanonicalOutput<char>* output,
                     UrlComponent* out_path) {
  const int32_t begin = output->length();
  const char* p = text.data() + path.begin;
  const char first = p[0];
  if (first == '/' || (special && first == '\\')) {
    output->Append('/');
    WritePathBytes(p + 1, path.len - 1, special, begin, output);
  } else {
    output->Append('/');
    WritePathBytes(p, path.len, special, begin, output);
  }
  *out_path = UrlComponent::FromRange(begin, output->length());
}

}  // namespace

bool NormalizePath(std::string_view text,
                   UrlComponent path,
                   CanonicalOutput<char>* output,
                   UrlComponent* out_path) {
  // An empty or absent path of a special URL still becomes "/".
  if (path.len <= 0) {
    const int32_t begin = output->length();
    output->Append('/');
    *out_path = UrlComponent(begin, 1);
    return true;
  }
  DoNormalizePath(text, path, /*special=*/true, output, out_path);
  return true;
}

bool NormalizeNonSpecialPath(std::string_view text,
                             UrlComponent path,
                             CanonicalOutput<char>* output,
                             UrlComponent* out_path) {
  // Unlike the special case, nothing is written here; the result is an empty range at the current
  // end of the output.
  if (path.len <= 0) {
    *out_path = UrlComponent(output->length(), 0);
    return true;
  }
  DoNormalizePath(text, path, /*special=*/false, output, out_path);
  return true;
}

int32_t FindDriveLetter(std::string_view text, UrlComponent path) {
  if (path.len < 2)
    return -1;
  const int32_t end = path.end();
  for (int32_t i = path.begin; i + 1 < end; ++i) {
    if (!IsDriveSpecAt(text, i, end))
      continue;
    // With nothing before the letter, NormalizePath still writes "/", so "C:/x" qualifies. In
    // "/a/C:/x" the text before is "/a/", which gives -1 without trying later letters.
    InlineCanonicalOutput<char, 1024> before;
    UrlComponent ignored;
    NormalizePath(text, UrlComponent::FromRange(path.begin, i), &before,
                  &ignored);
    return before.view() == "/" ? i : -1;
  }
  return -1;
}

bool NormalizeFilePath(std::string_view text,
                       UrlComponent path,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_path) {
  if (path.len <= 0)
    return NormalizePath(text, path, output, out_path);
  const int32_t drive = FindDriveLetter(text, path);
  if (drive < 0)
    return NormalizePath(text, path, output, out_path);

  const int32_t begin = output->length();
  output->Append('/');
  char letter = text[drive];
  if (letter >= 'a' && letter <= 'z')
    letter = static_cast<char>(letter - 'a' + 'A');
  output->Append(letter);
  // A "|" after the letter is replaced too: "/c|/x" becomes "/C:/x".
  output->Append(':');
  bool result = true;
  // Without this test an empty rest would be written as "/", turning "/C:" into "/C:/". The rest
  // is normalised as a path of its own, which is why "/C:/../.." stops at "/C:/".
  if (drive + 2 < path.end()) {
    UrlComponent rest;
    result = NormalizePath(text, UrlComponent::FromRange(drive + 2, path.end()),
                           output, &rest);
  }
  *out_path = UrlComponent::FromRange(begin, output->length());
  return result;
}

// Dot segments, spaces and existing escapes are copied unchanged; control characters and non-ASCII
// text are escaped.
void NormalizeOpaquePath(std::string_view text,
                         UrlComponent path,
                         CanonicalOutput<char>* output,
                         UrlComponent* out_path) {
  if (!path.is_present()) {
    out_path->reset();
    return;
  }
  const int32_t begin = output->length();
  // A sequence never runs past the component.
  const std::string_view bounded = text.substr(0, path.end());
  for (int32_t i = path.begin; i < path.end(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) {
      // Moves `i` to the last byte of the sequence, so the loop goes on with the next character.
      AppendEscapedCodePointAt(bounded, &i, output);
    } else {
      output->Append(static_cast<char>(c));
    }
  }
  *out_path = UrlComponent::FromRange(begin, output->length());
}

void NormalizeQuery(std::string_view text,
                    UrlComponent query,
                    CanonicalOutput<char>* output,
                    UrlComponent* out_query) {
  if (!query.is_present()) {
    out_query->reset();
    return;
  }
  // The "?" is written even for a present but empty query, and stays outside the reported range
  // because `begin` is taken after it.
  output->Append('?');
  const int32_t begin = output->length();
  AppendEscapedText(text.substr(query.begin, query.len), kCharQuery, output);
  *out_query = UrlComponent::FromRange(begin, output->length());
}

void NormalizeFragment(std::string_view text,
                       UrlComponent fragment,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_fragment) {
  if (!fragment.is_present()) {
    out_fragment->reset();
    return;
  }
  output->Append('#');
  const int32_t begin = output->length();
  const std::string_view bounded = text.substr(0, fragment.end());
  for (int32_t i = fragment.begin; i < fragment.end(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      AppendEscapedCodePointAt(bounded, &i, output);
    } else if (IsInFragmentEscapeSet(c)) {
      AppendEscapedByte(c, output);
    } else {
      output->Append(static_cast<char>(c));
    }
  }
  *out_fragment = UrlComponent::FromRange(begin, output->length());
}

}  // namespace url
