// The form of a CRX identifier: 32 letters "a" to "p", each standing for one
// hexadecimal digit of the first 16 bytes of a public key's hash.
#ifndef BASE_STRINGS_CRX_ID_H_
#define BASE_STRINGS_CRX_ID_H_

#include <string_view>

namespace base {

// True when `text` is exactly 32 bytes long and every byte, once 'A' to 'Z'
// are folded to lower case, lies between 'a' and 'p'.
bool IsValidCrxId(std::string_view text);

}  // namespace base

#endif  // BASE_STRINGS_CRX_ID_H_
