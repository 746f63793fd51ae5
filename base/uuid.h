// Version-4 UUID texts (request and session identifiers, unique file names)
// and validation of UUID texts that arrive from outside.
#ifndef BASE_UUID_H_
#define BASE_UUID_H_

#include <string>
#include <string_view>

namespace base {

// 36 lower-case characters, 8-4-4-4-12, from 16 random bytes with the
// version-4 and RFC 4122 variant bits set.
std::string GenerateRandomUuidString();

// The text lower-cased when it is 36 characters with "-" at 8, 13, 18 and 23
// and hex digits elsewhere (lower case only when `lower_case_only`); empty
// otherwise. Version and variant digits are not checked.
std::string ParseUuidString(std::string_view text, bool lower_case_only);
std::string ParseUuidStringCaseInsensitive(std::string_view text);

}  // namespace base

#endif  // BASE_UUID_H_
