// The process-wide table that decides how a URL's scheme is treated: which
// schemes are standard (hierarchical, with the authority parts their kind
// allows) and which non-special schemes keep their remainder as an opaque path.
#ifndef URL_URL_SCHEME_REGISTRY_H_
#define URL_URL_SCHEME_REGISTRY_H_

#include <stdint.h>

#include <array>
#include <optional>
#include <string_view>

namespace url {

// Which authority parts a standard scheme has.
enum class SchemeKind : int32_t {
  kHostPortUserInfo = 0,
  kHostPort = 1,
  kHostOnly = 2,
  kNoAuthority = 3,
};

struct StandardScheme {
  std::string_view name;
  SchemeKind kind;
};

// Immutable once built, so lookups from any thread take no lock.
struct UrlSchemeRegistry {
  std::array<StandardScheme, 7> standard_schemes;
  std::array<std::string_view, 5> opaque_non_special_schemes;
};

const UrlSchemeRegistry& GetUrlSchemeRegistry();

// True when `scheme` is present, not empty and a standard scheme, ignoring
// ASCII case; the second form also gives the scheme's kind.
bool LookupUrlSchemeRegistry(std::optional<std::string_view> scheme);
bool LookupUrlSchemeRegistry(std::optional<std::string_view> scheme,
                             SchemeKind* out_kind);

// The same comparison against the opaque non-special schemes.
bool IsOpaqueNonSpecialScheme(std::optional<std::string_view> scheme);

// The default port of a canonical (lower-case) scheme, -1 when it has none.
int32_t DefaultPortForScheme(std::string_view scheme);

// Byte-wise equality after folding only 'A'..'Z' to lower case on both sides.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace url

#endif  // URL_URL_SCHEME_REGISTRY_H_
