// The value type in which the system holds a URL: the canonical text the
// normaliser wrote, whether it is valid, and where each component lies in
// that text. Consumers read components from those positions and never
// re-parse the text.
#ifndef URL_URL_H_
#define URL_URL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "url/url_normalization.h"
#include "url/url_parts.h"

namespace url {

class Url {
 public:
  // The empty URL: empty text, invalid, every component absent.
  Url();
  // Normalises `text`; never fails, the verdict is IsValid().
  explicit Url(std::string_view text);
  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  ~Url();

  bool IsValid() const { return is_valid_; }

  // The canonical text of a valid URL. For an invalid URL with stored text
  // this files a non-fatal report and returns an empty string.
  const std::string& UrlSpec() const;

  // One component's text without its delimiters; empty when absent.
  std::string ComponentText(UrlPart part) const;

  // `name` is lower case. With no (or an empty) scheme, true only for "".
  bool SchemeIs(std::string_view name) const;
  bool SchemeIsHttpOrHttps() const;
  bool SchemeIsCryptographic() const;

  // The explicit port, else the standard scheme's default, else -1.
  int32_t EffectivePort() const;
  // Path and query ("/b?x"), without the fragment. The URL must have a path.
  std::string RequestPath() const;
  // The last path segment up to its first ';'.
  std::string ExtractFileName() const;

  // A new URL with some components replaced; the empty URL when this one is
  // invalid.
  Url ReplaceComponents(const UrlReplacements& replacements) const;

  // Compares the stored texts only.
  bool UrlEquals(const Url& other) const { return spec_ == other.spec_; }

  const UrlParts& parts() const { return parts_; }
  // The inner URL of a valid "filesystem" URL, else null.
  const Url* inner_url() const { return inner_url_.get(); }

  // Only Url can name this, so the constructor below stays internal.
  class CanonicalTag {
    friend class Url;
    CanonicalTag() = default;
  };
  // Takes text that is already canonical.
  Url(CanonicalTag,
      std::string_view canonical,
      const UrlParts& parts,
      bool is_valid);

 private:
  // Builds the inner URL of a valid "filesystem" URL.
  void InitInnerUrl();

  std::string spec_;
  bool is_valid_ = false;
  UrlParts parts_;
  std::unique_ptr<Url> inner_url_;
};

}  // namespace url

#endif  // URL_URL_H_
