// Stands in for a DLL planted beside a downloaded program under the name of
// a system DLL: it refuses to load, so a program that takes it fails to
// start.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  return reason != DLL_PROCESS_ATTACH;
}
