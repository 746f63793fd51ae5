#include "url/host_normalization.h"

#include <type_traits>

#include "base/feature_list.h"
#include "base/features.h"

namespace url {

namespace {

enum HostCharKind : uint8_t {
  kHostInvalid,
  kHostEscape,
  kHostLower,
  kHostCopy
};

constexpr std::array<uint8_t, 128> BuildHostCharMap() {
  std::array<uint8_t, 128> map{};
  for (int c = 0; c < 128; ++c)
    map[c] = kHostCopy;
  for (int c = 0; c < 0x20; ++c)
    map[c] = kHostInvalid;
  for (char c : std::string_view("#%/<>?@\\^|"))
    map[static_cast<unsigned char>(c)] = kHostInvalid;
  map[0x7F] = kHostInvalid;
  map[' '] = kHostEscape;
  map['*'] = kHostEscape;
  for (int c = 'A'; c <= 'Z'; ++c)
    map[c] = kHostLower;
  return map;
}

constexpr std::array<uint8_t, 128> kHostCharMap = BuildHostCharMap();

bool IsForbiddenOpaqueHostByte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case '<':
    case '>':
    case '?':
    case '@':
    case '\\':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Writes one ASCII unit through the host map; false when it is invalid.
template <typename Out>
bool AppendHostAscii(uint32_t c, CanonicalOutput<Out>* output) {
  switch (kHostCharMap[c]) {
    case kHostInvalid:
      AppendEscapedByte(static_cast<uint8_t>(c), output);
      return false;
    case kHostEscape:
      AppendEscapedByte(static_cast<uint8_t>(c), output);
      return c != ' ' ||
             !base::FeatureList::IsEnabled(
                 base::features::kDisallowSpaceCharacterInURLHostParsing);
    case kHostLower:
      output->Append(static_cast<Out>(c - 'A' + 'a'));
      return true;
    default:
      output->Append(static_cast<Out>(c));
      return true;
  }
}

// One unescaping pass: "%" and two hex digits are decoded, any other "%"
// becomes "%25", ASCII goes through the host map and units of 0x80 or more
// are kept when the output is wide enough (else only noted). Returns whether
// no invalid unit was met; `non_ascii` tells whether a unit of 0x80 or more
// was met.
template <typename In, typename Out>
bool UnescapeHostPass(std::basic_string_view<In> input,
                      CanonicalOutput<Out>* output,
                      bool* non_ascii) {
  bool valid = true;
  *non_ascii = false;
  const size_t length = input.size();
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = static_cast<std::make_unsigned_t<In>>(input[i]);
    if (unit == '%') {
      if (length - i >= 3 && IsCharOfClass(input[i + 1], kCharHex) &&
          IsCharOfClass(input[i + 2], kCharHex)) {
        unit = HexDigitValue(input[i + 1]) * 16 + HexDigitValue(input[i + 2]);
        i += 2;
      } else {
        AppendEscapedByte('%', output);
        valid = false;
        continue;
      }
    }
    if (unit >= 0x80) {
      *non_ascii = true;
      if constexpr (sizeof(Out) >= sizeof(In))
        output->Append(static_cast<Out>(unit));
      continue;
    }
    valid &= AppendHostAscii(unit, output);
  }
  return valid;
}

// Steps for a host with escapes or non-ASCII bytes; writes at the output's
// current position and returns whether the host is valid.
bool NormalizeComplexHost(std::string_view host,
                          bool has_escapes,
                          CanonicalOutput<char>* output) {
  const int32_t host_begin = output->length();
  InlineCanonicalOutput<char, 1024> unescaped;
  std::string_view bytes = host;
  if (has_escapes) {
    bool non_ascii = false;
    const bool valid = UnescapeHostPass(host, output, &non_ascii);
    if (!non_ascii)
      return valid;
    unescaped.Append(output->data() + host_begin,
                     output->length() - host_begin);
    output->SetLength(host_begin);
    bytes = unescaped.view();
  }

  InlineCanonicalOutput<char16_t, 1024> utf16;
  if (!ConvertUtf8ToUtf16(bytes, &utf16)) {
    AppendEscapedNonPrintable(bytes, output);
    return false;
  }

  InlineCanonicalOutput<char16_t, 1024> decoded;
  bool ignored;
  UnescapeHostPass(utf16.view(), &decoded, &ignored);
  if (decoded.length() > kMaxUnescapedHostUnits) {
    AppendEscapedNonPrintable(utf16.view(), output);
    return false;
  }

  InlineCanonicalOutput<char16_t, 1024> ascii;
  if (!HostToAscii(decoded.view(), &ascii)) {
    AppendEscapedNonPrintable(utf16.view(), output);
    return false;
  }

  bool non_ascii = false;
  const bool valid = UnescapeHostPass(ascii.view(), output, &non_ascii);
  if (non_ascii) {
    output->SetLength(host_begin);
    AppendEscapedNonPrintable(ascii.view(), output);
    return false;
  }
  return valid;
}

// "[", the canonical IPv6 text and "]".
void WriteIpv6Literal(const uint8_t address[16],
                      CanonicalOutput<char>* output,
                      HostInfo* info) {
  info->family = HostFamily::kIPv6;
  std::copy(address, address + 16, info->address.begin());
  output->Append('[');
  AppendIpv6Text(address, output);
  output->Append(']');
}

void SetEmptyHost(UrlComponent host,
                  CanonicalOutput<char>* output,
                  HostInfo* info) {
  info->family = HostFamily::kNeutral;
  if (host.len == 0 && host.begin != 0)
    info->out_host = UrlComponent(output->length(), 0);
  else
    info->out_host.reset();
}

}  // namespace

void NormalizeIpAddress(std::string_view host_text,
                        CanonicalOutput<char>* output,
                        HostInfo* info) {
  uint8_t ipv4[4];
  int count = 0;
  const HostFamily ipv4_family = ParseIpv4(host_text, ipv4, &count);
  if (ipv4_family == HostFamily::kBroken) {
    info->family = HostFamily::kBroken;
    return;
  }
  if (ipv4_family == HostFamily::kIPv4) {
    info->family = HostFamily::kIPv4;
    info->ipv4_component_count = count;
    std::copy(ipv4, ipv4 + 4, info->address.begin());
    AppendIpv4Text(ipv4, output);
    return;
  }
  if (host_text.size() >= 2 && host_text.front() == '[' &&
      host_text.back() == ']') {
    uint8_t ipv6[16];
    if (ParseIpv6(host_text.substr(1, host_text.size() - 2), ipv6)) {
      WriteIpv6Literal(ipv6, output, info);
      return;
    }
  }
  info->family = host_text.find_first_of(":[]") != std::string_view::npos
                     ? HostFamily::kBroken
                     : HostFamily::kNeutral;
}

bool NormalizeHost(std::string_view text,
                   UrlComponent host,
                   CanonicalOutput<char>* output,
                   HostInfo* info) {
  *info = HostInfo();
  if (host.len <= 0) {
    SetEmptyHost(host, output, info);
    return true;
  }
  const std::string_view host_text = text.substr(host.begin, host.len);
  bool has_non_ascii = false;
  bool has_escapes = false;
  for (char c : host_text) {
    has_non_ascii |= static_cast<unsigned char>(c) >= 0x80;
    has_escapes |= c == '%';
  }

  const int32_t host_begin = output->length();
  bool valid = true;
  if (!has_non_ascii && !has_escapes) {
    for (char c : host_text)
      valid &= AppendHostAscii(static_cast<unsigned char>(c), output);
  } else {
    valid = NormalizeComplexHost(host_text, has_escapes, output);
  }

  if (!valid) {
    info->family = HostFamily::kBroken;
  } else {
    InlineCanonicalOutput<char, 64> address;
    NormalizeIpAddress(std::string_view(output->data() + host_begin,
                                        output->length() - host_begin),
                       &address, info);
    if (info->family == HostFamily::kIPv4 ||
        info->family == HostFamily::kIPv6) {
      output->SetLength(host_begin);
      output->Append(address.view());
    }
  }
  info->out_host = UrlComponent::FromRange(host_begin, output->length());
  return info->family != HostFamily::kBroken;
}

bool NormalizeOpaqueHost(std::string_view text,
                         UrlComponent host,
                         CanonicalOutput<char>* output,
                         HostInfo* info) {
  *info = HostInfo();
  if (host.len <= 0) {
    SetEmptyHost(host, output, info);
    return true;
  }
  const int32_t host_begin = output->length();
  const std::string_view bounded = text.substr(0, host.end());
  for (int32_t i = host.begin; i < host.end(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':' || c == '[' || c == ']') {
      output->Append(static_cast<char>(c));
    } else if (IsForbiddenOpaqueHostByte(c)) {
      info->family = HostFamily::kBroken;
      info->out_host = UrlComponent::FromRange(host_begin, output->length());
      return false;
    } else if (c >= 0x20 && c <= 0x7E) {
      output->Append(static_cast<char>(c));
    } else {
      AppendEscapedCodePointAt(bounded, &i, output);
    }
  }

  const std::string_view written(output->data() + host_begin,
                                 output->length() - host_begin);
  uint8_t ipv6[16];
  if (written.size() >= 2 && written.front() == '[' && written.back() == ']' &&
      ParseIpv6(written.substr(1, written.size() - 2), ipv6)) {
    output->SetLength(host_begin);
    WriteIpv6Literal(ipv6, output, info);
  } else if (written.find_first_of(":[]") != std::string_view::npos) {
    info->family = HostFamily::kBroken;
  }
  info->out_host = UrlComponent::FromRange(host_begin, output->length());
  return info->family != HostFamily::kBroken;
}

}  // namespace url
