// The library's own entry: nothing to set up, so only the custom actions
// and the shared handle verifier are exported (morvish.def).
#include <windows.h>

#include "base/win/handle_verifier.h"
#include "brisel/updater/win/installer/msi_custom_action.h"

// Pulls the two actions and the verifier export into the library.
[[maybe_unused]] static const void* const kExports[] = {
    reinterpret_cast<const void*>(&ExtractTagInfoFromInstaller),
    reinterpret_cast<const void*>(&ShowInstallerResultUIString),
    reinterpret_cast<const void*>(&GetHandleVerifier),
};

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
