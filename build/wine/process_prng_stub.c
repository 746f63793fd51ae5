// Test-prefix stand-in for bcryptprimitives.dll, which Wine 8 lacks: exports
// ProcessPrng over the generator Wine has. Never shipped.
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
