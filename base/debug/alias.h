// Keeps a local variable alive in optimised code so that it is in a crash
// dump taken at that point.
#ifndef BASE_DEBUG_ALIAS_H_
#define BASE_DEBUG_ALIAS_H_

namespace base::debug {

inline void Alias(const void* var) {
  asm volatile("" : : "r"(var) : "memory");
}

}  // namespace base::debug

#endif  // BASE_DEBUG_ALIAS_H_
