// Limits shared by the JSON reader and writer.
#ifndef BASE_JSON_JSON_COMMON_H_
#define BASE_JSON_JSON_COMMON_H_

#include <stddef.h>

namespace base {

// The deepest nesting of containers either side accepts: containers nested
// 199 deep pass, one at level 200 fails. Every caller uses it.
inline constexpr size_t kJsonMaxDepth = 200;

}  // namespace base

#endif  // BASE_JSON_JSON_COMMON_H_
