// The crash kit's handler as its own program, for the kit's tests (the
// updater runs it in its crash-handler mode). Given "--probe-handle=N", it
// first signals the event N, if it has one by that value: its client thus
// learns whether a handle it did not hand over reached the handler.
#include <windows.h>

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/crash_kit/crash_handler.h"

int wmain(int argc, wchar_t** argv) {
  constexpr std::string_view kProbe = "--probe-handle=";
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(base::ConvertWideToUTF8(argv[i]));
    uint64_t value = 0;
    if (args.back().starts_with(kProbe) &&
        base::StringToUint64(
            std::string_view(args.back()).substr(kProbe.size()), &value)) {
      ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    }
  }
  return crash_kit::HandlerMain(args);
}
