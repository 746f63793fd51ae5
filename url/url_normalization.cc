#include "url/url_normalization.h"

#include <limits>
#include <string>

#include "base/feature_list.h"
#include "base/features.h"
#include "url/host_normalization.h"
#include "url/path_normalization.h"
#include "url/url_split.h"

namespace url {

namespace {

bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

std::string_view Slice(std::string_view text, UrlComponent component) {
  if (component.len <= 0)
    return std::string_view();
  return text.substr(component.begin, component.len);
}

void ResetAuthority(UrlParts* parts) {
  parts->username.reset();
  parts->password.reset();
  parts->host.reset();
  parts->port.reset();
}

std::string_view WrittenText(const CanonicalOutput<char>& output,
                             UrlComponent component) {
  return Slice(std::string_view(output.data(), output.length()), component);
}

// The query and fragment, which every kind of URL writes the same way, and
// the input's dangling-markup hint.
void NormalizeQueryAndFragment(const UrlSources& sources,
                               const UrlParts& parts,
                               CanonicalOutput<char>* output,
                               UrlParts* out_parts) {
  NormalizeQuery(sources.Get(UrlPart::kQuery), parts.query, output,
                 &out_parts->query);
  NormalizeFragment(sources.Get(UrlPart::kFragment), parts.fragment, output,
                    &out_parts->fragment);
  out_parts->may_have_dangling_markup = parts.may_have_dangling_markup;
}

enum class UrlKind { kFile, kFileSystem, kStandard, kOpaque, kNonSpecial };

// The kind of URL a scheme names (letters compared without regard to case);
// for a standard scheme also its kind of authority.
UrlKind ClassifyScheme(std::string_view scheme, SchemeKind* scheme_kind) {
  if (EqualsIgnoringAsciiCase(scheme, "file"))
    return UrlKind::kFile;
  if (EqualsIgnoringAsciiCase(scheme, "filesystem"))
    return UrlKind::kFileSystem;
  if (LookupUrlSchemeRegistry(scheme, scheme_kind))
    return UrlKind::kStandard;
  if (IsOpaqueNonSpecialScheme(scheme))
    return UrlKind::kOpaque;
  return UrlKind::kNonSpecial;
}

}  // namespace

UrlSources UrlSources::FromText(std::string_view text) {
  UrlSources sources;
  sources.texts.fill(text);
  return sources;
}

void UrlReplacements::Set(UrlPart part, std::string_view text) {
  replacements_[static_cast<int>(part)] = {
      text, UrlComponent(0, static_cast<int32_t>(text.size()))};
}

void UrlReplacements::Clear(UrlPart part) {
  replacements_[static_cast<int>(part)] = {std::string_view(), UrlComponent()};
}

void UrlReplacements::Keep(UrlPart part) {
  replacements_[static_cast<int>(part)] = Replacement();
}

bool NormalizeScheme(std::string_view text,
                     UrlComponent scheme,
                     CanonicalOutput<char>* output,
                     UrlComponent* out_scheme) {
  if (scheme.len <= 0) {
    *out_scheme = UrlComponent(output->length(), 0);
    output->Append(':');
    return false;
  }
  const int32_t begin = output->length();
  const std::string_view bounded = text.substr(0, scheme.end());
  bool valid = true;
  for (int32_t i = scheme.begin; i < scheme.end(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      AppendEscapedCodePointAt(bounded, &i, output);
      valid = false;
    } else if (IsAsciiLetter(c)) {
      output->Append(static_cast<char>(c | 0x20));
    } else if (i > scheme.begin &&
               (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) {
      output->Append(static_cast<char>(c));
    } else if (c == '%') {
      output->Append('%');
      valid = false;
    } else {
      AppendEscapedByte(c, output);
      valid = false;
    }
  }
  *out_scheme = UrlComponent::FromRange(begin, output->length());
  output->Append(':');
  return valid;
}

bool NormalizeUserInfo(std::string_view username_text,
                       UrlComponent username,
                       std::string_view password_text,
                       UrlComponent password,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_username,
                       UrlComponent* out_password) {
  if (username.len > 0) {
    const int32_t begin = output->length();
    AppendEscapedText(Slice(username_text, username), kCharUserInfo, output);
    *out_username = UrlComponent::FromRange(begin, output->length());
  } else if (password.len > 0) {
    *out_username = UrlComponent(output->length(), 0);
  } else {
    out_username->reset();
    out_password->reset();
    return true;
  }
  if (password.len > 0) {
    output->Append(':');
    const int32_t begin = output->length();
    AppendEscapedText(Slice(password_text, password), kCharUserInfo, output);
    *out_password = UrlComponent::FromRange(begin, output->length());
  } else {
    out_password->reset();
  }
  output->Append('@');
  return true;
}

bool NormalizePort(std::string_view text,
                   UrlComponent port,
                   int32_t default_port,
                   CanonicalOutput<char>* output,
                   UrlComponent* out_port) {
  const int32_t value = ReadPort(text, port);
  if (port.len <= 0 || value == default_port) {
    out_port->reset();
    return true;
  }
  output->Append(':');
  const int32_t begin = output->length();
  if (value == kPortInvalid) {
    AppendEscapedNonPrintable(Slice(text, port), output);
    *out_port = UrlComponent::FromRange(begin, output->length());
    return false;
  }
  output->AppendAscii(std::to_string(value));
  *out_port = UrlComponent::FromRange(begin, output->length());
  return true;
}

bool NormalizeStandardUrl(const UrlSources& sources,
                          const UrlParts& parts,
                          SchemeKind scheme_kind,
                          CanonicalOutput<char>* output,
                          UrlParts* out_parts) {
  bool valid = NormalizeScheme(sources.Get(UrlPart::kScheme), parts.scheme,
                               output, &out_parts->scheme);
  const bool user_info_kept = scheme_kind == SchemeKind::kHostPortUserInfo;
  const bool port_kept = user_info_kept || scheme_kind == SchemeKind::kHostPort;
  const bool has_authority =
      parts.host.len > 0 ||
      (user_info_kept &&
       (parts.username.is_present() || parts.password.is_present())) ||
      (port_kept && parts.port.is_present());

  if (has_authority) {
    output->AppendAscii("//");
    if (user_info_kept) {
      NormalizeUserInfo(sources.Get(UrlPart::kUsername), parts.username,
                        sources.Get(UrlPart::kPassword), parts.password, output,
                        &out_parts->username, &out_parts->password);
    } else {
      out_parts->username.reset();
      out_parts->password.reset();
    }
    HostInfo host_info;
    valid &= NormalizeHost(sources.Get(UrlPart::kHost), parts.host, output,
                           &host_info);
    out_parts->host = host_info.out_host;
    // A standard URL needs a host.
    valid &= parts.host.len > 0;
    if (port_kept) {
      const int32_t default_port =
          DefaultPortForScheme(WrittenText(*output, out_parts->scheme));
      valid &= NormalizePort(sources.Get(UrlPart::kPort), parts.port,
                             default_port, output, &out_parts->port);
    } else {
      out_parts->port.reset();
    }
  } else {
    ResetAuthority(out_parts);
    valid = false;
  }

  if (parts.path.is_present()) {
    valid &= NormalizePath(sources.Get(UrlPart::kPath), parts.path, output,
                           &out_parts->path);
  } else if (has_authority || parts.query.is_present() ||
             parts.fragment.is_present()) {
    out_parts->path = UrlComponent(output->length(), 1);
    output->Append('/');
  } else {
    out_parts->path.reset();
  }
  NormalizeQueryAndFragment(sources, parts, output, out_parts);
  return valid;
}

bool NormalizeNonSpecialUrl(const UrlSources& sources,
                            const UrlParts& parts,
                            CanonicalOutput<char>* output,
                            UrlParts* out_parts) {
  if (parts.opaque_path)
    return NormalizeOpaqueUrl(sources, parts, output, out_parts);

  bool valid = NormalizeScheme(sources.Get(UrlPart::kScheme), parts.scheme,
                               output, &out_parts->scheme);
  const bool has_authority = parts.username.is_present() ||
                             parts.password.is_present() ||
                             parts.host.is_present() || parts.port.is_present();
  if (!has_authority) {
    ResetAuthority(out_parts);
  } else {
    output->AppendAscii("//");
    if (parts.host.len > 0) {
      NormalizeUserInfo(sources.Get(UrlPart::kUsername), parts.username,
                        sources.Get(UrlPart::kPassword), parts.password, output,
                        &out_parts->username, &out_parts->password);
    } else {
      out_parts->username.reset();
      out_parts->password.reset();
    }
    if (!parts.host.is_present()) {
      out_parts->host.reset();
      out_parts->port.reset();
      valid = false;
    } else {
      HostInfo host_info;
      valid &= NormalizeOpaqueHost(sources.Get(UrlPart::kHost), parts.host,
                                   output, &host_info);
      out_parts->host = host_info.out_host;
      if (parts.host.len > 0) {
        valid &= NormalizePort(sources.Get(UrlPart::kPort), parts.port,
                               kPortUnspecified, output, &out_parts->port);
      } else {
        out_parts->port.reset();
      }
    }
  }

  if (!parts.path.is_present()) {
    out_parts->path.reset();
  } else if (parts.path.len > 0 || parts.host.is_present()) {
    NormalizeNonSpecialPath(sources.Get(UrlPart::kPath), parts.path, output,
                            &out_parts->path);
    // Without a host, a path starting "//" would read as an authority.
    const UrlComponent& path = out_parts->path;
    if (!parts.host.is_present() && path.len >= 2 &&
        output->at(path.begin) == '/' && output->at(path.begin + 1) == '/' &&
        base::FeatureList::IsEnabled(
            base::features::kNonSpecialLeadingSlashHandling)) {
      output->Insert(path.begin, "/.");
      out_parts->path.begin += 2;
    }
  } else {
    out_parts->path = UrlComponent(output->length(), 1);
    output->Append('/');
  }
  NormalizeQueryAndFragment(sources, parts, output, out_parts);
  return valid;
}

bool NormalizeOpaqueUrl(const UrlSources& sources,
                        const UrlParts& parts,
                        CanonicalOutput<char>* output,
                        UrlParts* out_parts) {
  const bool valid = NormalizeScheme(sources.Get(UrlPart::kScheme),
                                     parts.scheme, output, &out_parts->scheme);
  ResetAuthority(out_parts);
  NormalizeOpaquePath(sources.Get(UrlPart::kPath), parts.path, output,
                      &out_parts->path);
  NormalizeQueryAndFragment(sources, parts, output, out_parts);
  out_parts->opaque_path = parts.opaque_path;
  return valid;
}

bool NormalizeFileSystemUrl(const UrlSources& sources,
                            const UrlParts& parts,
                            CanonicalOutput<char>* output,
                            UrlParts* out_parts) {
  const int32_t begin = output->length();
  output->AppendAscii("filesystem:");
  out_parts->scheme = UrlComponent(begin, 10);
  ResetAuthority(out_parts);
  if (!parts.inner || !parts.inner->scheme.is_present())
    return false;

  const UrlParts& inner = *parts.inner;
  const std::string_view inner_text = sources.Get(UrlPart::kScheme);
  const std::string_view inner_scheme = Slice(inner_text, inner.scheme);
  UrlParts inner_out;
  bool inner_valid;
  if (EqualsIgnoringAsciiCase(inner_scheme, "file")) {
    const int32_t inner_begin = output->length();
    output->AppendAscii("file://");
    inner_out.scheme = UrlComponent(inner_begin, 4);
    inner_valid =
        NormalizePath(inner_text, inner.path, output, &inner_out.path);
  } else {
    SchemeKind kind;
    if (!LookupUrlSchemeRegistry(inner_scheme, &kind))
      return false;
    // User information is never written inside a filesystem URL.
    if (kind == SchemeKind::kHostPortUserInfo)
      kind = SchemeKind::kHostPort;
    inner_valid = NormalizeStandardUrl(UrlSources::FromText(inner_text), inner,
                                       kind, output, &inner_out);
  }

  const bool path_valid = NormalizePath(sources.Get(UrlPart::kPath), parts.path,
                                        output, &out_parts->path);
  NormalizeQueryAndFragment(sources, parts, output, out_parts);
  if (!inner_valid || inner_out.path.len <= 1 || !path_valid)
    return false;
  out_parts->inner = std::make_unique<UrlParts>(std::move(inner_out));
  return true;
}

bool NormalizeFileUrl(const UrlSources& sources,
                      const UrlParts& parts,
                      CanonicalOutput<char>* output,
                      UrlParts* out_parts) {
  const int32_t begin = output->length();
  output->AppendAscii("file://");
  out_parts->scheme = UrlComponent(begin, 4);
  out_parts->username.reset();
  out_parts->password.reset();
  out_parts->port.reset();

  bool valid = true;
  const std::string_view host_text = sources.Get(UrlPart::kHost);
  // Only this exact spelling is dropped before a drive letter.
  if (Slice(host_text, parts.host) == "localhost" &&
      FindDriveLetter(sources.Get(UrlPart::kPath), parts.path) >= 0) {
    out_parts->host.reset();
  } else {
    HostInfo host_info;
    valid = NormalizeHost(host_text, parts.host, output, &host_info);
    out_parts->host = host_info.out_host;
  }
  valid &= NormalizeFilePath(sources.Get(UrlPart::kPath), parts.path, output,
                             &out_parts->path);
  NormalizeQueryAndFragment(sources, parts, output, out_parts);
  return valid;
}

bool NormalizeUrl(std::string_view text,
                  bool trim_end,
                  CanonicalOutput<char>* output,
                  UrlParts* out_parts) {
  *out_parts = UrlParts();
  // Component positions are 32-bit; longer texts are outside the model.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
    ++begin;
  while (trim_end && end > begin &&
         static_cast<unsigned char>(text[end - 1]) <= 0x20) {
    --end;
  }
  std::string_view trimmed = text.substr(begin, end - begin);
  const int32_t length = static_cast<int32_t>(trimmed.size());
  if (output->capacity() < length)
    output->Resize(length + 8);

  InlineCanonicalOutput<char, 1024> scratch;
  bool dangling_markup = false;
  trimmed = RemoveTabsAndNewlines(trimmed, &scratch, &dangling_markup);
  // Every split carries the hint found while removing tabs and newlines.
  const auto with_hint = [dangling_markup](UrlParts parts) {
    parts.may_have_dangling_markup = dangling_markup;
    return parts;
  };
  const UrlSources sources = UrlSources::FromText(trimmed);

  // "C:\dir" and "\\server\share" are Windows paths.
  const int32_t size = static_cast<int32_t>(trimmed.size());
  if (size >= 2 && ((IsUrlSlash(trimmed[0]) && IsUrlSlash(trimmed[1])) ||
                    IsDriveSpecAt(trimmed, 0, size))) {
    return NormalizeFileUrl(sources, with_hint(SplitFileUrl(trimmed)), output,
                            out_parts);
  }

  const std::optional<UrlComponent> scheme = FindScheme(trimmed);
  if (!scheme)
    return false;
  SchemeKind kind = SchemeKind::kHostPortUserInfo;
  switch (ClassifyScheme(Slice(trimmed, *scheme), &kind)) {
    case UrlKind::kFile:
      return NormalizeFileUrl(sources, with_hint(SplitFileUrl(trimmed)), output,
                              out_parts);
    case UrlKind::kFileSystem:
      return NormalizeFileSystemUrl(
          sources, with_hint(SplitFileSystemUrl(trimmed)), output, out_parts);
    case UrlKind::kStandard:
      return NormalizeStandardUrl(sources, with_hint(SplitStandardUrl(trimmed)),
                                  kind, output, out_parts);
    case UrlKind::kOpaque:
      return NormalizeOpaqueUrl(sources,
                                with_hint(SplitOpaqueUrl(trimmed, trim_end)),
                                output, out_parts);
    case UrlKind::kNonSpecial:
      break;
  }
  return NormalizeNonSpecialUrl(
      sources, with_hint(SplitNonSpecialUrl(trimmed, trim_end)), output,
      out_parts);
}

bool NormalizeUrlWithReplacements(std::string_view url_text,
                                  const UrlParts& parts,
                                  const UrlReplacements& replacements,
                                  CanonicalOutput<char>* output,
                                  UrlParts* out_parts) {
  *out_parts = UrlParts();
  if (replacements.IsReplaced(UrlPart::kScheme)) {
    // A new scheme can change the kind of URL: write it in front of the rest
    // of the existing text and parse the whole again.
    const UrlReplacements::Replacement& scheme =
        replacements.Get(UrlPart::kScheme);
    InlineCanonicalOutput<char, 128> with_new_scheme;
    UrlComponent ignored;
    NormalizeScheme(*scheme.source, scheme.component, &with_new_scheme,
                    &ignored);
    const size_t rest = parts.scheme.is_present()
                            ? static_cast<size_t>(parts.scheme.end() + 1)
                            : 1;
    if (rest < url_text.size())
      with_new_scheme.Append(url_text.substr(rest));

    InlineCanonicalOutput<char, 128> reparsed;
    UrlParts reparsed_parts;
    NormalizeUrl(with_new_scheme.view(), /*trim_end=*/true, &reparsed,
                 &reparsed_parts);
    UrlReplacements others = replacements;
    others.Keep(UrlPart::kScheme);
    const bool valid = NormalizeUrlWithReplacements(
        reparsed.view(), reparsed_parts, others, output, out_parts);
    out_parts->may_have_dangling_markup = parts.may_have_dangling_markup;
    return valid;
  }

  if (output->capacity() < static_cast<int32_t>(url_text.size()))
    output->Resize(static_cast<int32_t>(url_text.size()) + 8);
  UrlSources sources = UrlSources::FromText(url_text);
  UrlParts merged = parts;
  for (int i = 0; i < kUrlPartCount; ++i) {
    const UrlPart part = static_cast<UrlPart>(i);
    const UrlReplacements::Replacement& replacement = replacements.Get(part);
    if (!replacement.source)
      continue;
    sources.Get(part) = *replacement.source;
    merged.Get(part) = replacement.component;
  }

  SchemeKind kind = SchemeKind::kHostPortUserInfo;
  switch (ClassifyScheme(Slice(url_text, parts.scheme), &kind)) {
    case UrlKind::kFile:
      return NormalizeFileUrl(sources, merged, output, out_parts);
    case UrlKind::kFileSystem:
      return NormalizeFileSystemUrl(sources, merged, output, out_parts);
    case UrlKind::kStandard:
      return NormalizeStandardUrl(sources, merged, kind, output, out_parts);
    case UrlKind::kOpaque:
      return NormalizeOpaqueUrl(sources, merged, output, out_parts);
    case UrlKind::kNonSpecial:
      break;
  }
  return NormalizeNonSpecialUrl(sources, merged, output, out_parts);
}

}  // namespace url
