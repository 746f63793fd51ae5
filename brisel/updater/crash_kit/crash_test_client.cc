// A client of the crash kit for its tests:
//   crash_test_client HANDLER DATABASE URL crash|dump|probe [SWITCH...]
// Starts HANDLER with DATABASE and URL, sets the crash key "test-key",
// then crashes on a write to the first page ("crash") or asks for a dump and
// ends with exit code 0 ("dump"). Exit code 2 when the handler could not start.
// "probe" holds an inheritable event that it does not hand to the handler
// and asks the handler to signal it: exit code 5 when the handler could,
// 0 when the event stayed out of its reach. Each SWITCH goes to the
// handler's command line.
#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/files/file_path.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/crash_kit/crash_kit_client.h"

namespace {

// An access violation of its own frame: a write to the first page, which is
// never mapped (a null write would meet the sanitizer's trap first).
__attribute__((noinline)) void WriteToFirstPage() {
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 42;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    return 1;
  }
  base::debug::CrashAnnotationList::Register();
  base::debug::InitCrashKeyImplementation();
  base::debug::SetCrashKey(
      base::debug::AllocateCrashKey("test-key", base::debug::Size64),
      "test-value");
  const bool probe = std::wstring(argv[4]) == L"probe";
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE unlisted =
      probe ? ::CreateEventW(&inheritable, TRUE, FALSE, nullptr) : nullptr;
  std::vector<std::string> arguments = {"--crash-handler"};
  for (int i = 5; i < argc; ++i)
    arguments.push_back(base::ConvertWideToUTF8(argv[i]));
  if (probe) {
    arguments.push_back("--probe-handle=" +
                        base::NumberToString(static_cast<unsigned long long>(
                            reinterpret_cast<uintptr_t>(unlisted))));
  }
  if (!crash_kit::CrashKitClient::Get().StartHandler(
          base::FilePath(argv[1]), base::FilePath(argv[2]),
          base::ConvertWideToUTF8(argv[3]), {{"prod", "Quorvia Updater"}},
          arguments, {})) {
    return 2;
  }
  if (probe) {
    // The handler probes before it reports ready.
    return ::WaitForSingleObject(unlisted, 0) == WAIT_OBJECT_0 ? 5 : 0;
  }
  if (std::wstring(argv[4]) == L"dump") {
    return crash_kit::CrashKitClient::Get().DumpWithoutCrash() ? 0 : 3;
  }
  WriteToFirstPage();
  return 4;
}
