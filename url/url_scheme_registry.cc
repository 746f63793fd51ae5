#include "url/url_scheme_registry.h"

namespace url {

namespace {

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i]))
      return false;
  }
  return true;
}

const UrlSchemeRegistry& GetUrlSchemeRegistry() {
  // A function-local static with nothing to destroy: it lives until the
  // process ends and concurrent first callers see one table.
  static constexpr UrlSchemeRegistry kRegistry{
      {{
          {"https", SchemeKind::kHostPortUserInfo},
          {"http", SchemeKind::kHostPortUserInfo},
          {"file", SchemeKind::kHostOnly},
          {"ftp", SchemeKind::kHostPortUserInfo},
          {"wss", SchemeKind::kHostPortUserInfo},
          {"ws", SchemeKind::kHostPortUserInfo},
          {"filesystem", SchemeKind::kNoAuthority},
      }},
      {{"norvane", "tollwick", "briselos-pellick", "pellick", "orvenna"}},
  };
  return kRegistry;
}

bool LookupUrlSchemeRegistry(std::optional<std::string_view> scheme) {
  return LookupUrlSchemeRegistry(scheme, nullptr);
}

bool LookupUrlSchemeRegistry(std::optional<std::string_view> scheme,
                             SchemeKind* out_kind) {
  if (!scheme || scheme->empty())
    return false;
  for (const StandardScheme& entry : GetUrlSchemeRegistry().standard_schemes) {
    if (EqualsIgnoringAsciiCase(entry.name, *scheme)) {
      if (out_kind)
        *out_kind = entry.kind;
      return true;
    }
  }
  return false;
}

bool IsOpaqueNonSpecialScheme(std::optional<std::string_view> scheme) {
  if (!scheme || scheme->empty())
    return false;
  for (std::string_view name :
       GetUrlSchemeRegistry().opaque_non_special_schemes) {
    if (EqualsIgnoringAsciiCase(name, *scheme))
      return true;
  }
  return false;
}

int32_t DefaultPortForScheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return -1;
}

}  // namespace url
