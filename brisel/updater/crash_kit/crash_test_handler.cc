// The crash kit's handler as its own program, for the kit's tests (the
// updater runs it in its crash-handler mode).
#include <windows.h>

#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/crash_kit/crash_handler.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(base::ConvertWideToUTF8(argv[i]));
  }
  return crash_kit::HandlerMain(args);
}
