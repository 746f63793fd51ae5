// Turns URL text into canonical text and a component record, and says whether
// the URL is valid. Every component is written even after an earlier one
// failed, so an invalid URL still has complete, readable text.
#ifndef URL_URL_NORMALIZATION_H_
#define URL_URL_NORMALIZATION_H_

#include <stdint.h>

#include <array>
#include <optional>
#include <string_view>

#include "url/canonical_output.h"
#include "url/url_parts.h"
#include "url/url_scheme_registry.h"

namespace url {

// The text each component is read from; the component's positions index it.
struct UrlSources {
  // Every component from one text.
  static UrlSources FromText(std::string_view text);

  std::string_view& Get(UrlPart part) { return texts[static_cast<int>(part)]; }
  std::string_view Get(UrlPart part) const {
    return texts[static_cast<int>(part)];
  }

  std::array<std::string_view, kUrlPartCount> texts;
};

// New text for some components of an existing URL. A component without a
// replacement is kept; a cleared one is removed.
class UrlReplacements {
 public:
  struct Replacement {
    // Absent: keep the existing component.
    std::optional<std::string_view> source;
    UrlComponent component;
  };

  // The component becomes `text` (possibly empty but present).
  void Set(UrlPart part, std::string_view text);
  // The component is removed.
  void Clear(UrlPart part);
  // The existing component is kept (undoes Set and Clear).
  void Keep(UrlPart part);

  const Replacement& Get(UrlPart part) const {
    return replacements_[static_cast<int>(part)];
  }
  bool IsReplaced(UrlPart part) const { return Get(part).source.has_value(); }

 private:
  std::array<Replacement, kUrlPartCount> replacements_;
};

bool NormalizeUrl(std::string_view text,
                  bool trim_end,
                  CanonicalOutput<char>* output,
                  UrlParts* out_parts);
// `url_text` and `parts` are an existing canonical URL.
bool NormalizeUrlWithReplacements(std::string_view url_text,
                                  const UrlParts& parts,
                                  const UrlReplacements& replacements,
                                  CanonicalOutput<char>* output,
                                  UrlParts* out_parts);

bool NormalizeScheme(std::string_view text,
                     UrlComponent scheme,
                     CanonicalOutput<char>* output,
                     UrlComponent* out_scheme);
bool NormalizeUserInfo(std::string_view username_text,
                       UrlComponent username,
                       std::string_view password_text,
                       UrlComponent password,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_username,
                       UrlComponent* out_password);
// An explicit port equal to `default_port` is dropped.
bool NormalizePort(std::string_view text,
                   UrlComponent port,
                   int32_t default_port,
                   CanonicalOutput<char>* output,
                   UrlComponent* out_port);

bool NormalizeStandardUrl(const UrlSources& sources,
                          const UrlParts& parts,
                          SchemeKind scheme_kind,
                          CanonicalOutput<char>* output,
                          UrlParts* out_parts);
bool NormalizeNonSpecialUrl(const UrlSources& sources,
                            const UrlParts& parts,
                            CanonicalOutput<char>* output,
                            UrlParts* out_parts);
bool NormalizeOpaqueUrl(const UrlSources& sources,
                        const UrlParts& parts,
                        CanonicalOutput<char>* output,
                        UrlParts* out_parts);
// The inner components come from `parts.inner`, in the text of the scheme
// (a "filesystem" scheme is never a replacement here).
bool NormalizeFileSystemUrl(const UrlSources& sources,
                            const UrlParts& parts,
                            CanonicalOutput<char>* output,
                            UrlParts* out_parts);
bool NormalizeFileUrl(const UrlSources& sources,
                      const UrlParts& parts,
                      CanonicalOutput<char>* output,
                      UrlParts* out_parts);

}  // namespace url

#endif  // URL_URL_NORMALIZATION_H_
