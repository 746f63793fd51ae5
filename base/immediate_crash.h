// The crash every failed check and FATAL message ends in: a trap instruction
// that the process cannot catch or continue from.
#ifndef BASE_IMMEDIATE_CRASH_H_
#define BASE_IMMEDIATE_CRASH_H_

namespace base {

[[noreturn]] inline void ImmediateCrash() {
  __builtin_trap();
}

}  // namespace base

#endif  // BASE_IMMEDIATE_CRASH_H_
