// A library of our own for the loader tests: it lives beside the test
// program, never in the system directory, and exports one known function.
#include <windows.h>

__declspec(dllexport) int NativeLibraryTestValue(void) {
  return 42;
}
