#include "brisel/updater/win/ui/test/root_screenshot.h"

#include <windows.h>

#include <cstdio>

#include "base/test/transient_start.h"
#include "gtest/gtest.h"

namespace updater::test {
namespace {

constexpr wchar_t kImport[] = L"Z:\\usr\\bin\\import";

}  // namespace

// ImageMagick's import is a Unix program that Wine starts for us.
void SaveRootScreenshot(const std::wstring& directory,
                        const std::wstring& name) {
  if (::GetFileAttributesW(kImport) == INVALID_FILE_ATTRIBUTES) {
    // A machine without ImageMagick (scripts/install_packages.sh installs
    // it) gets the dialog's own capture only.
    std::printf("SKIPPED root screenshot: ImageMagick's import is missing\n");
    return;
  }
  // The Unix path of the capture directory, which is on drive Z:.
  ASSERT_EQ(directory.rfind(L"Z:", 0), 0u);
  std::wstring unix_path = directory.substr(2) + L"\\" + name + L"-root.png";
  for (wchar_t& c : unix_path) {
    if (c == L'\\')
      c = L'/';
  }
  const std::wstring windows_path = directory + L"\\" + name + L"-root.png";
  ::DeleteFileW(windows_path.c_str());
  std::wstring command = L"import -window root \"" + unix_path + L"\"";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  const std::wstring shown = command;
  ASSERT_TRUE(transient_start::StartWithRetry(
      L"root_screenshot", shown.c_str(),
      [&] {
        return ::CreateProcessW(kImport, command.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &process);
      }))
      << "cannot start " << shown << ": error " << ::GetLastError();
  if (process.hProcess) {
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    ::CloseHandle(process.hProcess);
  }
  if (process.hThread)
    ::CloseHandle(process.hThread);
  // A Unix program started by Wine has no process handle to wait on: wait
  // for the file to be complete (its size settled), at most 30 s.
  LONGLONG last_size = -1;
  for (int i = 0; i < 300; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (::GetFileAttributesExW(windows_path.c_str(), GetFileExInfoStandard,
                               &data)) {
      const LONGLONG size =
          (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      if (size > 0 && size == last_size)
        return;
      last_size = size;
    }
    ::Sleep(100);
  }
  ADD_FAILURE() << "no root screenshot at " << unix_path;
}

}  // namespace updater::test
