#include "url/url.h"

#include <utility>

#include "base/check.h"
#include "base/notreached.h"
#include "base/strings/string_util.h"
#include "url/canonical_output.h"
#include "url/url_scheme_registry.h"
#include "url/url_split.h"

namespace url {

Url::Url() = default;

Url::Url(std::string_view text) {
  StringCanonicalOutput output(&spec_);
  is_valid_ = NormalizeUrl(text, /*trim_end=*/true, &output, &parts_);
  output.Complete();
  InitInnerUrl();
}

Url::Url(CanonicalTag,
         std::string_view canonical,
         const UrlParts& parts,
         bool is_valid)
    : spec_(canonical), is_valid_(is_valid), parts_(parts) {
  InitInnerUrl();
}

Url::Url(const Url& other)
    : spec_(other.spec_),
      is_valid_(other.is_valid_),
      parts_(other.parts_),
      inner_url_(other.inner_url_ ? std::make_unique<Url>(*other.inner_url_)
                                  : nullptr) {}

Url::Url(Url&& other) noexcept
    : spec_(std::move(other.spec_)),
      is_valid_(std::exchange(other.is_valid_, false)),
      parts_(std::exchange(other.parts_, UrlParts())),
      inner_url_(std::move(other.inner_url_)) {
  other.spec_.clear();
}

Url& Url::operator=(const Url& other) {
  if (this == &other)
    return *this;
  spec_ = other.spec_;
  is_valid_ = other.is_valid_;
  parts_ = other.parts_;
  if (!other.inner_url_)
    inner_url_.reset();
  else if (inner_url_)
    *inner_url_ = *other.inner_url_;
  else
    inner_url_ = std::make_unique<Url>(*other.inner_url_);
  return *this;
}

Url& Url::operator=(Url&& other) noexcept {
  if (this == &other)
    return *this;
  spec_ = std::move(other.spec_);
  other.spec_.clear();
  is_valid_ = std::exchange(other.is_valid_, false);
  parts_ = std::exchange(other.parts_, UrlParts());
  inner_url_ = std::move(other.inner_url_);
  return *this;
}

Url::~Url() = default;

void Url::InitInnerUrl() {
  if (!is_valid_ || !parts_.inner || !SchemeIs("filesystem"))
    return;
  const int32_t length = parts_.Length();
  inner_url_ = std::make_unique<Url>(
      CanonicalTag(), std::string_view(spec_).substr(0, length), *parts_.inner,
      /*is_valid=*/true);
}

const std::string& Url::UrlSpec() const {
  if (is_valid_ || spec_.empty())
    return spec_;
  DUMP_WILL_BE_NOTREACHED() << "Trying to get the spec of an invalid URL!";
  return base::EmptyString();
}

std::string Url::ComponentText(UrlPart part) const {
  const UrlComponent& component = parts_.Get(part);
  if (component.len <= 0)
    return std::string();
  return spec_.substr(component.begin, component.len);
}

bool Url::SchemeIs(std::string_view name) const {
  if (parts_.scheme.len <= 0)
    return name.empty();
  return std::string_view(spec_).substr(parts_.scheme.begin,
                                        parts_.scheme.len) == name;
}

bool Url::SchemeIsHttpOrHttps() const {
  return SchemeIs("http") || SchemeIs("https");
}

bool Url::SchemeIsCryptographic() const {
  return SchemeIs("https") || SchemeIs("wss");
}

int32_t Url::EffectivePort() const {
  if (parts_.port.len > 0) {
    const int32_t port = ReadPort(spec_, parts_.port);
    if (port != kPortUnspecified)
      return port;
  }
  if (parts_.scheme.is_present()) {
    const std::string_view scheme =
        std::string_view(spec_).substr(parts_.scheme.begin, parts_.scheme.len);
    if (LookupUrlSchemeRegistry(scheme))
      return DefaultPortForScheme(scheme);
  }
  return kPortUnspecified;
}

std::string Url::RequestPath() const {
  CHECK(parts_.path.is_present());
  int32_t end = parts_.path.end();
  if (parts_.fragment.is_present())
    end = parts_.fragment.begin - 1;
  else if (parts_.query.is_present())
    end = parts_.query.end();
  return spec_.substr(parts_.path.begin, end - parts_.path.begin);
}

std::string Url::ExtractFileName() const {
  if (parts_.path.len <= 0)
    return std::string();
  const int32_t begin = parts_.path.begin;
  int32_t end = parts_.path.end();
  for (int32_t i = end - 1; i >= begin; --i) {
    const char c = spec_[i];
    if (c == ';') {
      end = i;
    } else if (IsUrlSlash(c)) {
      return spec_.substr(i + 1, end - i - 1);
    }
  }
  return spec_.substr(begin, end - begin);
}

Url Url::ReplaceComponents(const UrlReplacements& replacements) const {
  if (!is_valid_)
    return Url();
  Url result;
  StringCanonicalOutput output(&result.spec_);
  result.is_valid_ = NormalizeUrlWithReplacements(spec_, parts_, replacements,
                                                  &output, &result.parts_);
  output.Complete();
  result.InitInnerUrl();
  return result;
}

}  // namespace url
