// Escaping of text as the body of a JSON string.
#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Appends `text` escaped as a JSON string body, between double quotes when
// `put_in_quotes`. Besides the characters JSON requires, "<", U+2028 and
// U+2029 are escaped so the text is safe inside HTML and JavaScript. Each
// ill-formed UTF-8 sequence becomes U+FFFD and makes the result false.
bool EscapeJsonString(std::string_view text,
                      bool put_in_quotes,
                      std::string* output);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
