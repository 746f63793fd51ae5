// Builds the updater's command line as the metainstaller would, with a
// stale last error left by an earlier call, and writes the result to the
// file named by METAINSTALLER_TEST_OUTPUT; or, with
// METAINSTALLER_TEST_EXIT_CODE, just exits with that code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/command_line.h"
#include "brisel/updater/win/installer/installer.h"

int wmain() {
  if (const wchar_t* code = _wgetenv(L"METAINSTALLER_TEST_EXIT_CODE"))
    return _wtoi(code);
  const wchar_t* output = _wgetenv(L"METAINSTALLER_TEST_OUTPUT");
  if (!output)
    return 2;
  const base::CommandLine command_line =
      base::CommandLine::FromString(::GetCommandLineW());
  ::SetLastError(ERROR_ACCESS_DENIED);
  wchar_t buffer[updater::kCommandLineBufferSize];
  const updater::MetainstallerResult result = updater::BuildUpdaterCommandLine(
      command_line, buffer, updater::kCommandLineCapacity);
  FILE* file = _wfopen(output, L"wb");
  if (!file)
    return 3;
  const std::wstring text = std::to_wstring(result.exit_code) + L"\n" + buffer;
  fwrite(text.data(), sizeof(wchar_t), text.size(), file);
  fclose(file);
  return 0;
}
