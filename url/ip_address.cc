#include "url/ip_address.h"

#include <algorithm>

namespace url {

namespace {

enum class ComponentResult { kNumber, kNotNumber, kBroken };

// One dotted part of an IPv4 host. The radix comes from its prefix ("0x" hex,
// a leading "0" octal); leading zeros after the prefix are skipped.
ComponentResult ParseIpv4Component(std::string_view part, uint64_t* value) {
  int radix = 10;
  size_t i = 0;
  if (part.size() >= 2 && part[0] == '0' &&
      (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    i = 2;
  } else if (part.size() > 1 && part[0] == '0') {
    radix = 8;
    i = 1;
  }
  while (i < part.size() && part[i] == '0')
    ++i;
  const std::string_view digits = part.substr(i);

  const uint8_t digit_class =
      radix == 16 ? kCharHex : (radix == 10 ? kCharDec : kCharOct);
  bool decimal_digit_outside_radix = false;
  for (char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (IsCharOfClass(u, digit_class))
      continue;
    if (IsCharOfClass(u, kCharDec)) {
      decimal_digit_outside_radix = true;
      continue;
    }
    return ComponentResult::kNotNumber;
  }
  if (decimal_digit_outside_radix)
    return ComponentResult::kBroken;

  // Leading zeros are gone, so 16 digits already exceed 32 bits; later
  // digits cannot bring the value back into range.
  uint64_t result = 0;
  for (size_t k = 0; k < digits.size() && k < 16; ++k)
    result =
        result * radix + HexDigitValue(static_cast<unsigned char>(digits[k]));
  if (digits.size() > 16 || result > 0xFFFFFFFFu)
    return ComponentResult::kBroken;
  *value = result;
  return ComponentResult::kNumber;
}

}  // namespace

HostFamily ParseIpv4(std::string_view text,
                     uint8_t address[4],
                     int* component_count) {
  size_t end = text.size();
  if (end == 0)
    return HostFamily::kNeutral;
  if (text[end - 1] == '.') {
    --end;
    if (end == 0)
      return HostFamily::kNeutral;
  }

  // Parts are read from the last to the first.
  uint64_t values[4];
  int count = 0;
  size_t part_end = end;
  while (true) {
    size_t part_begin = part_end;
    while (part_begin > 0 && text[part_begin - 1] != '.')
      --part_begin;
    const bool first_read = count == 0;
    if (part_begin == part_end)
      return first_read ? HostFamily::kNeutral : HostFamily::kBroken;
    uint64_t value = 0;
    switch (ParseIpv4Component(text.substr(part_begin, part_end - part_begin),
                               &value)) {
      case ComponentResult::kNotNumber:
        // A name whose last part is a number is broken.
        return first_read ? HostFamily::kNeutral : HostFamily::kBroken;
      case ComponentResult::kBroken:
        return HostFamily::kBroken;
      case ComponentResult::kNumber:
        break;
    }
    values[count++] = value;
    if (part_begin == 0)
      break;
    if (count == 4)
      return HostFamily::kBroken;
    part_end = part_begin - 1;
  }

  uint8_t bytes[4] = {};
  for (int k = 0; k < count - 1; ++k) {
    const uint64_t part = values[count - 1 - k];
    if (part > 255)
      return HostFamily::kBroken;
    bytes[k] = static_cast<uint8_t>(part);
  }
  // The last part fills the remaining bytes, big-endian.
  const int remaining = 5 - count;
  uint64_t last = values[0];
  if (last >> (8 * remaining))
    return HostFamily::kBroken;
  for (int k = 3; k >= count - 1; --k) {
    bytes[k] = static_cast<uint8_t>(last & 0xFF);
    last >>= 8;
  }
  std::copy(bytes, bytes + 4, address);
  *component_count = count;
  return HostFamily::kIPv4;
}

bool SplitIpv6(std::string_view text, Ipv6Pieces* pieces) {
  *pieces = Ipv6Pieces();
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    pieces->contraction_index = 0;
    i = 2;
    if (i == length)
      return true;
  } else if (length >= 1 && text[0] == ':') {
    return false;
  }
  int32_t component_begin = i;
  for (;; ++i) {
    if (i == length || text[i] == ':') {
      const int32_t component_length = i - component_begin;
      if (component_length == 0 || component_length > 4)
        return false;
      if (pieces->hex_component_count == 8)
        return false;
      pieces->hex_components[pieces->hex_component_count++] =
          UrlComponent(component_begin, component_length);
      if (i == length)
        return true;
      if (i + 1 < length && text[i + 1] == ':') {
        if (pieces->contraction_index >= 0)
          return false;
        pieces->contraction_index = pieces->hex_component_count;
        ++i;
        // An empty last component is allowed right after "::".
        if (i + 1 == length)
          return true;
      } else if (i + 1 == length) {
        return false;
      }
      component_begin = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsCharOfClass(c, kCharHex))
      continue;
    if (IsCharOfClass(c, kCharIPv4)) {
      pieces->ipv4_component = UrlComponent::FromRange(component_begin, length);
      return true;
    }
    return false;
  }
}

bool ParseIpv6(std::string_view text, uint8_t address[16]) {
  Ipv6Pieces pieces;
  if (!SplitIpv6(text, &pieces))
    return false;
  const bool has_ipv4 = pieces.ipv4_component.is_present();
  const int written = 2 * pieces.hex_component_count + (has_ipv4 ? 4 : 0);
  int contraction_bytes = 0;
  if (pieces.contraction_index >= 0)
    contraction_bytes = std::max(16 - written, 2);
  if (written + contraction_bytes != 16)
    return false;

  uint8_t bytes[16] = {};
  int pos = 0;
  for (int k = 0; k <= pieces.hex_component_count; ++k) {
    if (k == pieces.contraction_index)
      pos += contraction_bytes;
    if (k == pieces.hex_component_count)
      break;
    const UrlComponent& hex = pieces.hex_components[k];
    uint32_t value = 0;
    for (int32_t j = hex.begin; j < hex.end(); ++j)
      value = value * 16 + HexDigitValue(static_cast<unsigned char>(text[j]));
    bytes[pos++] = static_cast<uint8_t>(value >> 8);
    bytes[pos++] = static_cast<uint8_t>(value & 0xFF);
  }
  if (has_ipv4) {
    const std::string_view tail =
        text.substr(pieces.ipv4_component.begin, pieces.ipv4_component.len);
    int parts = 0;
    if (tail.empty() || tail.back() == '.' ||
        ParseIpv4(tail, bytes + 12, &parts) != HostFamily::kIPv4 ||
        parts != 4) {
      return false;
    }
  }
  std::copy(bytes, bytes + 16, address);
  return true;
}

void AppendIpv4Text(const uint8_t address[4], CanonicalOutput<char>* output) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0)
      output->Append('.');
    output->AppendAscii(std::to_string(address[k]));
  }
}

void AppendIpv6Text(const uint8_t address[16], CanonicalOutput<char>* output) {
  uint16_t groups[8];
  for (int k = 0; k < 8; ++k)
    groups[k] =
        static_cast<uint16_t>((address[2 * k] << 8) | address[2 * k + 1]);

  int run_begin = -1;
  int run_length = 0;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && groups[end] == 0)
      ++end;
    if (end - k >= 2 && end - k > run_length) {
      run_begin = k;
      run_length = end - k;
    }
    k = end;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  bool separator = false;
  for (int k = 0; k < 8; ++k) {
    if (k == run_begin) {
      output->AppendAscii("::");
      k += run_length - 1;
      separator = false;
      continue;
    }
    if (separator)
      output->Append(':');
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[k] >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0)
        continue;
      leading = false;
      output->Append(kHex[digit]);
    }
    separator = true;
  }
}

bool IsLoopbackAddress(const IpAddress& address) {
  if (address.size == 4)
    return address.bytes[0] == 127;
  if (address.size == 16) {
    return std::all_of(address.bytes.begin(), address.bytes.begin() + 15,
                       [](uint8_t b) { return b == 0; }) &&
           address.bytes[15] == 1;
  }
  return false;
}

}  // namespace url
