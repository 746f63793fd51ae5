/*
 * Cuts URL text into components recorded as positions and lengths, with one splitter for each kind
 * of URL. A splitter trims the text, takes the scheme, works out whether an authority follows and
 * where it ends, and hands the remainder to SplitPathQueryFragment. Standard and non-special URLs
 * send the authority through SplitAuthority, which peels off the user information and leaves host
 * and port to SplitServerInfo. The filesystem splitter runs another splitter on a substring, so it
 * must shift those positions back before using them on the full text. No splitter calls ReadPort,
 * so a port component can hold text that is not a number.
 */
#include "url/url_split.h"

#include <utility>

#include "url/url_scheme_registry.h"

namespace url {

namespace {

bool IsControlOrSpace(char c) {
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
  // controls and UTF-8 text would be trimmed away.
  return static_cast<unsigned char>(c) <= 0x20;
}

bool IsLetterChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Positions are int32_t throughout, so a text must not be longer than INT32_MAX.
int32_t Size(std::string_view text) {
  return static_cast<int32_t>(text.size());
}

// Shrinks [*begin, *end) past leading controls and spaces and, when asked,
// trailing ones.
void Trim(std::string_view text, int32_t* begin, int32_t* end, bool trim_end) {
  while (*begin < *end && IsControlOrSpace(text[*begin]))
    ++*begin;
  if (trim_end) {
    while (*end > *begin && IsControlOrSpace(text[*end - 1]))
      --*end;
  }
}

// FindScheme within [begin, end).
std::optional<UrlComponent> FindSchemeIn(std::string_view text,
                                         int32_t begin,
                                         int32_t end) {
  // The splitters have trimmed already, but FindScheme passes raw text, and blanks may also stand
  // between "filesystem:" and the inner scheme.
  while (begin < end && IsControlOrSpace(text[begin]))
    ++begin;
  if (begin == end)
    return std::nullopt;
  // Any characters may precede the ':', so "a/b:c" yields "a/b"; a ':' in first place yields a
  // present but empty scheme.
  for (int32_t i = begin; i < end; ++i) {
    if (text[i] == ':')
      return UrlComponent::FromRange(begin, i);
  }
  return std::nullopt;
}

// Sets the scheme found in [begin, end) and returns where the text after its
// ':' starts (`begin` without a scheme).
int32_t SplitScheme(std::string_view text,
                    int32_t begin,
                    int32_t end,
                    UrlParts* parts) {
  std::optional<UrlComponent> scheme = FindSchemeIn(text, begin, end);
  if (!scheme)
    return begin;
  parts->scheme = *scheme;
  return scheme->end() + 1;
}

int32_t CountSlashes(std::string_view text, int32_t begin, int32_t end) {
  int32_t count = 0;
  while (begin + count < end && IsUrlSlash(text[begin + count]))
    ++count;
  return count;
}

void ShiftComponent(int32_t offset, UrlComponent* component) {
  if (component->is_present())
    component->begin += offset;
}

// Relies on the UrlPart values running from 0 to kUrlPartCount - 1. A nested `inner` record is not
// shifted; the splitters whose results come here never create one.
void ShiftParts(int32_t offset, UrlParts* parts) {
  for (int i = 0; i < kUrlPartCount; ++i)
    ShiftComponent(offset, &parts->Get(static_cast<UrlPart>(i)));
}

}  // namespace

bool IsDriveSpecAt(std::string_view text, int32_t pos, int32_t end) {
  // The length test comes first so that text[pos + 1] is never read at or past `end`. What follows
  // the pair is not looked at, so "h:8080" counts as a drive too.
  return end - pos >= 2 && IsLetterChar(text[pos]) &&
         (text[pos + 1] == ':' || text[pos + 1] == '|');
}

std::optional<UrlComponent> FindScheme(std::string_view text) {
  return FindSchemeIn(text, 0, Size(text));
}

void SplitPathQueryFragment(std::string_view text,
                            UrlComponent rest,
                            UrlComponent* path,
                            UrlComponent* query,
                            UrlComponent* fragment) {
  // An absent `rest` becomes an empty range, which resets all three outputs.
  int32_t begin = rest.is_present() ? rest.begin : 0;
  int32_t end = rest.is_present() ? rest.end() : 0;
  int32_t hash = -1;
  int32_t question = -1;
  for (int32_t i = begin; i < end; ++i) {
    // The first '#' ends the scan, so a later '?' belongs to the fragment, while further '?'
    // before it stay in the query: "/p?a?b#c?d" gives "/p", "a?b" and "c?d".
    if (text[i] == '#') {
      hash = i;
      break;
    }
    if (text[i] == '?' && question < 0)
      question = i;
  }
  int32_t path_end = end;
  // The fragment is cut off first, because the query then has to end at the '#' and not at the end
  // of the text.
  if (hash >= 0) {
    *fragment = UrlComponent::FromRange(hash + 1, end);
    path_end = hash;
  } else {
    fragment->reset();
  }
  if (question >= 0) {
    *query = UrlComponent::FromRange(question + 1, path_end);
    path_end = question;
  } else {
    query->reset();
  }
  // A '?' or '#' with nothing after it leaves a present, empty component, but an empty path is
  // reported as absent.
  if (path_end > begin)
    *path = UrlComponent::FromRange(begin, path_end);
  else
    path->reset();
}

void SplitServerInfo(std::string_view text,
                     UrlComponent server,
                     UrlComponent* host,
                     UrlComponent* port) {
  // Covers an absent server as well as an empty one, such as what remains of "u@" after the '@'.
  if (server.len <= 0) {
    host->reset();
    port->reset();
    return;
  }
  const int32_t begin = server.begin;
  const int32_t end = server.end();
  int32_t last_colon = -1;
  for (int32_t i = begin; i < end; ++i) {
    if (text[i] == ':')
      last_colon = i;
  }
  // In a bracketed literal only a ':' after the last ']' starts the port.
  int32_t bracket = -1;
  // Without a ']' the bracket stays at `end`, beyond any ':', so "[::1" is all host and has no
  // port.
  if (text[begin] == '[') {
    bracket = end;
    for (int32_t i = end - 1; i >= begin; --i) {
      if (text[i] == ']') {
        bracket = i;
        break;
      }
    }
  }
  // For "[::1]:80" the last ':' is at 5 and the ']' at 4, so "80" is the port; for "[::1]" the
  // last ':' is at 2 and there is none. Without a leading '[' this just asks whether a ':' was
  // found, as both values start at -1.
  if (last_colon > bracket) {
    // ":80" has a port but no host, and "h:" has a present, empty port.
    if (last_colon > begin)
      *host = UrlComponent::FromRange(begin, last_colon);
    else
      host->reset();
    *port = UrlComponent::FromRange(last_colon + 1, end);
  } else {
    *host = server;
    port->reset();
  }
}

void SplitAuthority(std::string_view text,
                    UrlComponent authority,
                    bool empty_host_allowed,
                    UrlComponent* username,
                    UrlComponent* password,
                    UrlComponent* host,
                    UrlComponent* port) {
  // Outputs are set on every path, so callers may pass components that already hold something.
  if (authority.len <= 0) {
    username->reset();
    password->reset();
    port->reset();
    if (empty_host_allowed)
      *host = UrlComponent(authority.begin, 0);
    else
      host->reset();
    return;
  }
  const int32_t begin = authority.begin;
  const int32_t end = authority.end();
  int32_t at = -1;
  // The user information runs to the last '@' but is divided at its first ':', so "us:er:pw@x@h"
  // gives "us", "er:pw@x" and the host "h".
  for (int32_t i = end - 1; i >= begin; --i) {
    if (text[i] == '@') {
      at = i;
      break;
    }
  }
  UrlComponent server = authority;
  if (at >= 0) {
    int32_t colon = -1;
    for (int32_t i = begin; i < at; ++i) {
      if (text[i] == ':') {
        colon = i;
        break;
      }
    }
    if (colon >= 0) {
      *username = UrlComponent::FromRange(begin, colon);
      *password = UrlComponent::FromRange(colon + 1, at);
    } else {
      *username = UrlComponent::FromRange(begin, at);
      password->reset();
    }
    // This may be empty, as in "u@"; the host is then absent whatever `empty_host_allowed` says.
    server = UrlComponent::FromRange(at + 1, end);
  } else {
    username->reset();
    password->reset();
  }
  SplitServerInfo(text, server, host, port);
}

UrlParts SplitStandardUrl(std::string_view text) {
  UrlParts parts;
  int32_t begin = 0;
  int32_t end = Size(text);
  Trim(text, &begin, &end, /*trim_end=*/true);

  const int32_t after_scheme = SplitScheme(text, begin, end, &parts);
  const int32_t authority_begin =
      after_scheme + CountSlashes(text, after_scheme, end);
  int32_t authority_end = authority_begin;
  while (authority_end < end) {
    const char c = text[authority_end];
    if (IsUrlSlash(c) || c == '?' || c == '#')
      break;
    ++authority_end;
  }
  // The authority is empty when the slashes run up to '?', '#' or the end; user information, host
  // and port then keep their absent defaults.
  if (authority_end > authority_begin) {
    SplitAuthority(text,
                   UrlComponent::FromRange(authority_begin, authority_end),
                   /*empty_host_allowed=*/false, &parts.username,
                   &parts.password, &parts.host, &parts.port);
    if (parts.host.len == 0)
      parts.host.reset();
  }
  SplitPathQueryFragment(text, UrlComponent::FromRange(authority_end, end),
                         &parts.path, &parts.query, &parts.fragment);
  return parts;
}

UrlParts SplitNonSpecialUrl(std::string_view text, bool trim_end) {
  UrlParts parts;
  int32_t begin = 0;
  int32_t end = Size(text);
  Trim(text, &begin, &end, trim_end);

  const int32_t after_scheme = SplitScheme(text, begin, end, &parts);
  int32_t slashes = 0;
  // Backslashes are deliberately not counted through IsUrlSlash: in "foo:\\h" they are ordinary
  // path characters.
  while (after_scheme + slashes < end && text[after_scheme + slashes] == '/')
    ++slashes;

  if (slashes >= 2) {
    const int32_t authority_begin = after_scheme + 2;
    int32_t authority_end = authority_begin;
    while (authority_end < end) {
      const char c = text[authority_end];
      if (c == '/' || c == '?' || c == '#')
        break;
      ++authority_end;
    }
    SplitAuthority(text,
                   UrlComponent::FromRange(authority_begin, authority_end),
                   /*empty_host_allowed=*/true, &parts.username,
                   &parts.password, &parts.host, &parts.port);
    SplitPathQueryFragment(text, UrlComponent::FromRange(authority_end, end),
                           &parts.path, &parts.query, &parts.fragment);
    return parts;
  }
  // With no slash the path is opaque, even when it is absent as in "foo:". A single slash stays
  // part of the path.
  parts.opaque_path = slashes == 0;
  SplitPathQueryFragment(text, UrlComponent::FromRange(after_scheme, end),
                         &parts.path, &parts.query, &parts.fragment);
  return parts;
}

UrlParts SplitOpaqueUrl(std::string_view text, bool trim_end) {
  UrlParts parts;
  int32_t begin = 0;
  int32_t end = Size(text);
  Trim(text, &begin, &end, trim_end);
  if (begin == end)
    return parts;
  const int32_t after_scheme = SplitScheme(text, begin, end, &parts);
  SplitPathQueryFragment(text, UrlComponent::FromRange(after_scheme, end),
                         &parts.path, &parts.query, &parts.fragment);
  return parts;
}

UrlParts SplitFileUrl(std::string_view text) {
  UrlParts parts;
  int32_t begin = 0;
  int32_t end = Size(text);
  Trim(text, &begin, &end, /*trim_end=*/true);

  const int32_t leading_slashes = CountSlashes(text, begin, end);
  int32_t remainder = begin;
  // The drive test has to precede the scheme search, or "C:\dir" would be read as the scheme "C".
  // Moving `remainder` past the slashes makes "/C:/x" give the path "C:/x".
  if (IsDriveSpecAt(text, begin + leading_slashes, end)) {
    remainder = begin + leading_slashes;
  } else if (leading_slashes == 0) {
    // Text that starts with slashes is never searched for a scheme, so a ':' later in
    // "//server/a:b" stays in the path.
    if (std::optional<UrlComponent> scheme = FindSchemeIn(text, begin, end)) {
      parts.scheme = *scheme;
      remainder = scheme->end() + 1;
    }
  }
  if (remainder == end)
    return parts;

  const int32_t slashes = CountSlashes(text, remainder, end);
  const int32_t after_slashes = remainder + slashes;
  int32_t path_begin;
  if (IsDriveSpecAt(text, after_slashes, end) || slashes == 3) {
    path_begin = slashes > 0 ? after_slashes - 1 : remainder;
  } else if (after_slashes == end) {
    return parts;
  } else {
    int32_t host_end = after_slashes;
    while (host_end < end && !IsUrlSlash(text[host_end]))
      ++host_end;
    parts.host = UrlComponent::FromRange(after_slashes, host_end);
    if (host_end == end)
      return parts;
    path_begin = host_end;
  }
  SplitPathQueryFragment(text, UrlComponent::FromRange(path_begin, end),
                         &parts.path, &parts.query, &parts.fragment);
  return parts;
}

UrlParts SplitFileSystemUrl(std::string_view text) {
  UrlParts parts;
  int32_t begin = 0;
  int32_t end = Size(text);
  Trim(text, &begin, &end, /*trim_end=*/true);
  if (begin == end)
    return parts;

  std::optional<UrlComponent> outer_scheme = FindSchemeIn(text, begin, end);
  // This and the returns below hand back the parts found so far; an absent `inner` tells the
  // caller that the split did not complete.
  if (!outer_scheme)
    return parts;
  parts.scheme = *outer_scheme;
  const int32_t inner_begin = outer_scheme->end() + 1;
  if (inner_begin == end)
    return parts;

  std::optional<UrlComponent> inner_scheme =
      FindSchemeIn(text, inner_begin, end);
  // The inner scheme needs at least one character after its ':'.
  if (!inner_scheme || inner_scheme->end() + 1 == end)
    return parts;

  const std::string_view inner_scheme_text =
      text.substr(inner_scheme->begin, inner_scheme->len);
  const std::string_view inner_text =
      text.substr(inner_begin, end - inner_begin);
  UrlParts inner;
  // "file" is tested before the registry lookup because it needs the drive and host rules of
  // SplitFileUrl.
  if (EqualsIgnoringAsciiCase(inner_scheme_text, "file")) {
    inner = SplitFileUrl(inner_text);
  } else if (EqualsIgnoringAsciiCase(inner_scheme_text, "filesystem")) {
    // Nested filesystem URLs are refused.
    return parts;
  } else if (LookupUrlSchemeRegistry(inner_scheme_text)) {
    inner = SplitStandardUrl(inner_text);
  } else {
    return parts;
  }
  ShiftParts(inner_begin, &inner);

  // Query and fragment belong to the outer URL; the exchange also leaves them absent in the inner
  // record.
  parts.query = std::exchange(inner.query, UrlComponent());
  parts.fragment = std::exchange(inner.fragment, UrlComponent());

  // The inner path keeps its first segment ("/temporary"); the rest is the
  // outer path.
  if (inner.scheme.is_present() && inner.path.is_nonempty() &&
      IsUrlSlash(text[inner.path.begin])) {
    const int32_t path_end = inner.path.end();
    // Starts behind the leading slash so that the search finds the second one: "/temporary/a/b"
    // divides into "/temporary" and "/a/b".
    int32_t segment_end = inner.path.begin + 1;
    while (segment_end < path_end && !IsUrlSlash(text[segment_end]))
      ++segment_end;
    // With a single segment the outer path stays absent; "/temporary/" gives the outer path "/".
    if (segment_end < path_end)
      parts.path = UrlComponent::FromRange(segment_end, path_end);
    inner.path = UrlComponent::FromRange(inner.path.begin, segment_end);
  }
  parts.inner = std::make_unique<UrlParts>(std::move(inner));
  return parts;
}

int32_t ReadPort(std::string_view text, UrlComponent port) {
  if (port.len <= 0)
    return kPortUnspecified;
  int32_t i = port.begin;
  const int32_t end = port.end();
  // Leading zeros are skipped before the length test, so "00000000000000080" is 80. Text of zeros
  // alone is port 0, not an unspecified port.
  while (i < end && text[i] == '0')
    ++i;
  if (i == end)
    return 0;
  // Five digits give at most 99999, so the sum below cannot overflow; values from 65536 up are
  // caught at the return.
  if (end - i > 5)
    return kPortInvalid;
  int32_t value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return kPortInvalid;
    value = value * 10 + (text[i] - '0');
  }
  return value > 65535 ? kPortInvalid : value;
}

}  // namespace url
