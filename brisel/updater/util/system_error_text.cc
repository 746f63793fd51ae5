/*
 * Asks FormatMessageW for a code's text, first reducing a wrapped Win32 code to its low 16 bits,
 * and falls back to the code in hexadecimal.
 */
#include "brisel/updater/util/system_error_text.h"

#include <windows.h>

#include <cwchar>
#include <iterator>

namespace updater {

std::wstring GetTextForSystemError(DWORD error) {
  // An HRESULT made from a Win32 code carries the same message.
  if ((error & 0xFFFF0000) == 0x80070000) {
    error &= 0xFFFF;
  }
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  HMODULE source = nullptr;
  if (error >= 12000 && error <= 12193) {
    // Finds the module only if it is already loaded; its messages are searched before the
    // system's.
    source = ::GetModuleHandleW(L"winhttp.dll");
    if (source) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      flags, source, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length && buffer) {
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    return text;
  }
  ::LocalFree(buffer);
  // Room for "0x", eight digits and the NUL: 11 characters.
  wchar_t code[16];
  std::swprintf(code, std::size(code), L"%#x", static_cast<unsigned>(error));
  return code;
}

}  // namespace updater
