// Reads the crash keys as a dump would carry them, for tests that check
// which keys a report sets. Run it from the dump function, in a process
// where the key store was installed before the keys were made.
#ifndef BASE_TEST_CRASH_KEY_TEXT_H_
#define BASE_TEST_CRASH_KEY_TEXT_H_

#include <string>
#include <string_view>

#include "base/debug/crash_annotation.h"

namespace base::test {

// The newest annotation, or null before any was registered.
inline const debug::CrashAnnotation* FirstCrashAnnotation() {
  const debug::CrashAnnotationList* list = debug::CrashAnnotationList::Get();
  return list ? list->head() : nullptr;
}

// "name=value;" for every key now set whose name starts with `prefix`, in
// the order the keys were first set.
inline std::string CrashKeysText(std::string_view prefix) {
  std::string text;
  for (const debug::CrashAnnotation* a = FirstCrashAnnotation(); a;
       a = a->link_node()) {
    if (a->size() == 0 || !std::string_view(a->name()).starts_with(prefix))
      continue;
    // The list holds the newest first.
    text = std::string(a->name()) + "=" +
           std::string(static_cast<const char*>(a->value()), a->size()) + ";" +
           text;
  }
  return text;
}

// True when no key holds a value.
inline bool AllCrashKeysCleared() {
  for (const debug::CrashAnnotation* a = FirstCrashAnnotation(); a;
       a = a->link_node()) {
    if (a->size() != 0)
      return false;
  }
  return true;
}

}  // namespace base::test

#endif  // BASE_TEST_CRASH_KEY_TEXT_H_
