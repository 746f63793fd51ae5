// Canonical path, query and fragment text: escaping, "." and ".." segments of
// hierarchical paths, backslashes of special URLs and Windows drive letters
// of file paths. None of these fails: every byte has a canonical form.
#ifndef URL_PATH_NORMALIZATION_H_
#define URL_PATH_NORMALIZATION_H_

#include <stdint.h>

#include <string_view>

#include "url/canonical_output.h"
#include "url/url_parts.h"

namespace url {

// The hierarchical path of a special URL: a backslash separates segments.
bool NormalizePath(std::string_view text,
                   UrlComponent path,
                   CanonicalOutput<char>* output,
                   UrlComponent* out_path);
// The hierarchical path of a non-special URL: a backslash is a character.
bool NormalizeNonSpecialPath(std::string_view text,
                             UrlComponent path,
                             CanonicalOutput<char>* output,
                             UrlComponent* out_path);
bool NormalizeFilePath(std::string_view text,
                       UrlComponent path,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_path);
void NormalizeOpaquePath(std::string_view text,
                         UrlComponent path,
                         CanonicalOutput<char>* output,
                         UrlComponent* out_path);
void NormalizeQuery(std::string_view text,
                    UrlComponent query,
                    CanonicalOutput<char>* output,
                    UrlComponent* out_query);
void NormalizeFragment(std::string_view text,
                       UrlComponent fragment,
                       CanonicalOutput<char>* output,
                       UrlComponent* out_fragment);

// The position in `text` of the path's drive letter, or -1. Only the first
// letter followed by ':' or '|' counts, and only when what precedes it
// normalises to "/".
int32_t FindDriveLetter(std::string_view text, UrlComponent path);

}  // namespace url

#endif  // URL_PATH_NORMALIZATION_H_
