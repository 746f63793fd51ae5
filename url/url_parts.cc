#include "url/url_parts.h"

#include <utility>

namespace url {

UrlComponent UrlComponent::FromRange(int32_t begin, int32_t end) {
  return UrlComponent(begin, end - begin);
}

UrlParts::UrlParts() = default;

UrlParts::UrlParts(const UrlParts& other) {
  *this = other;
}

UrlParts::UrlParts(UrlParts&& other) noexcept = default;

UrlParts& UrlParts::operator=(const UrlParts& other) {
  if (this == &other)
    return *this;
  scheme = other.scheme;
  username = other.username;
  password = other.password;
  host = other.host;
  port = other.port;
  path = other.path;
  query = other.query;
  fragment = other.fragment;
  may_have_dangling_markup = other.may_have_dangling_markup;
  opaque_path = other.opaque_path;
  if (other.inner) {
    if (inner)
      *inner = *other.inner;
    else
      inner = std::make_unique<UrlParts>(*other.inner);
  } else {
    inner.reset();
  }
  return *this;
}

UrlParts& UrlParts::operator=(UrlParts&& other) noexcept = default;

UrlParts::~UrlParts() = default;

UrlComponent& UrlParts::Get(UrlPart part) {
  return const_cast<UrlComponent&>(std::as_const(*this).Get(part));
}

const UrlComponent& UrlParts::Get(UrlPart part) const {
  switch (part) {
    case UrlPart::kScheme:
      return scheme;
    case UrlPart::kUsername:
      return username;
    case UrlPart::kPassword:
      return password;
    case UrlPart::kHost:
      return host;
    case UrlPart::kPort:
      return port;
    case UrlPart::kPath:
      return path;
    case UrlPart::kQuery:
      return query;
    case UrlPart::kFragment:
      break;
  }
  return fragment;
}

int32_t UrlParts::Length() const {
  if (fragment.is_present())
    return fragment.end();
  if (query.is_present())
    return query.end();
  if (path.is_present())
    return path.end();
  if (port.is_present())
    return port.end();
  if (host.is_present())
    return host.end();
  if (password.is_present())
    return password.end() + 1;
  if (username.is_present())
    return username.end() + 1;
  if (scheme.is_present())
    return scheme.end() + 1;
  return 0;
}

}  // namespace url
