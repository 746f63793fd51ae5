// Finds where the components of a URL text begin and end, by the rules of
// its kind of URL. Splitting never changes or validates characters, and every
// position refers to the text as given (before any trimming).
#ifndef URL_URL_SPLIT_H_
#define URL_URL_SPLIT_H_

#include <stdint.h>

#include <optional>
#include <string_view>

#include "url/url_parts.h"

namespace url {

// The text up to the first ':' after leading controls and spaces.
std::optional<UrlComponent> FindScheme(std::string_view text);

UrlParts SplitStandardUrl(std::string_view text);
UrlParts SplitNonSpecialUrl(std::string_view text, bool trim_end);
UrlParts SplitOpaqueUrl(std::string_view text, bool trim_end);
// Windows conventions: a drive letter is an ASCII letter and ':' or '|', and
// a backslash is a slash.
UrlParts SplitFileUrl(std::string_view text);
UrlParts SplitFileSystemUrl(std::string_view text);

// Splits an authority into user information and server part; an empty
// authority gives an empty host only when `empty_host_allowed`.
void SplitAuthority(std::string_view text,
                    UrlComponent authority,
                    bool empty_host_allowed,
                    UrlComponent* username,
                    UrlComponent* password,
                    UrlComponent* host,
                    UrlComponent* port);
void SplitServerInfo(std::string_view text,
                     UrlComponent server,
                     UrlComponent* host,
                     UrlComponent* port);
void SplitPathQueryFragment(std::string_view text,
                            UrlComponent rest,
                            UrlComponent* path,
                            UrlComponent* query,
                            UrlComponent* fragment);

// The port number, kPortUnspecified for an absent or empty port, or
// kPortInvalid for text that is not a number from 0 to 65535.
int32_t ReadPort(std::string_view text, UrlComponent port);

// True for '/' and backslash.
inline bool IsUrlSlash(char c) {
  return c == '/' || c == '\\';
}

// True when an ASCII letter followed by ':' or '|' starts at `pos`, before
// `end`.
bool IsDriveSpecAt(std::string_view text, int32_t pos, int32_t end);

}  // namespace url

#endif  // URL_URL_SPLIT_H_
