/*
 * Compares the built command lines both as exact text and as the arguments Windows splits them
 * into. The text pins order and quoting; the split shows that blanks, quotes and trailing
 * backslashes in paths survive. A table of extensions covers which of the two builders accepts a
 * path.
 */
#include "brisel/updater/util/installer_command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace updater {
namespace {

// What a program started with `command_line` reads as its arguments.
std::vector<std::wstring> Split(const std::wstring& command_line) {
  int count = 0;
  // The array and its strings are one block, so they are copied into args before the single
  // LocalFree.
  wchar_t** argv = ::CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

// msiexec in the system directory, by its full path: a bare name would be
// looked for in the program's and the current directory first.
std::wstring Msiexec() {
  wchar_t directory[MAX_PATH] = {};
  // On success the length leaves out the terminator, so it is the exact size of the string.
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  EXPECT_GT(length, 0u);
  return std::wstring(directory, length) + L"\\msiexec.exe";
}

// The data file and the installer both have blanks in their paths, so a missing pair of quotes
// would give more than the nine expected arguments.
TEST(MsiInstallerCommandLineTest, ExactTextAndWhatWindowsReads) {
  const base::FilePath data(L"C:\\Temp dir\\data file.dat");
  const base::FilePath installer(L"C:\\Program Files\\app\\setup.msi");
  const std::wstring command_line =
      BuildMsiInstallerCommandLine(L"ARG=1", data, installer);
  EXPECT_EQ(command_line,
            L"\"" + Msiexec() +
                L"\" ARG=1 INSTALLERDATA=\"C:\\Temp dir\\data file.dat\" "
                L"REBOOT=ReallySuppress /qn /i "
                L"\"C:\\Program Files\\app\\setup.msi\""
                L" /log \"C:\\Program Files\\app\\setup.msi.log\"");
  const std::vector<std::wstring> expected = {
      Msiexec(),
      L"ARG=1",
      L"INSTALLERDATA=C:\\Temp dir\\data file.dat",
      L"REBOOT=ReallySuppress",
      L"/qn",
      L"/i",
      L"C:\\Program Files\\app\\setup.msi",
      L"/log",
      L"C:\\Program Files\\app\\setup.msi.log"};
  EXPECT_EQ(Split(command_line), expected);
}

// A quote inside the path has to be escaped to come back as part of one argument. The upper-case
// .MSI must be accepted, and the log name keeps it: x.MSI.log.
TEST(MsiInstallerCommandLineTest, WithoutDataFileAndPathsWithQuotes) {
  const base::FilePath installer(L"C:\\odd \"name\"\\x.MSI");
  const std::wstring command_line =
      BuildMsiInstallerCommandLine(L"", std::nullopt, installer);
  const std::vector<std::wstring> expected = {
      Msiexec(), L"REBOOT=ReallySuppress",   L"/qn", L"/i", installer.value(),
      L"/log",   installer.value() + L".log"};
  EXPECT_EQ(Split(command_line), expected);
  // Empty arguments still get their separating blanks, hence the two before REBOOT; the split
  // ignores them.
  EXPECT_TRUE(command_line.starts_with(L"\"" + Msiexec() +
                                       L"\"  REBOOT=ReallySuppress"));
}

// Only the final extension of the last path part counts: C:\a.msi\setup has none, and
// setup.exe.txt ends in .txt. No path fits both builders.
TEST(InstallerCommandLineTest, ExtensionsDecide) {
  struct {
    const wchar_t* path;
    bool msi;
    bool exe;
  } cases[] = {
      {L"C:\\a\\setup.msi", true, false},
      {L"C:\\a\\SETUP.MSI", true, false},
      {L"C:\\a\\setup.msp", false, false},
      {L"C:\\a\\setup.exe", false, true},
      {L"C:\\a\\Setup.EXE", false, true},
      {L"C:\\a\\setup", false, false},
      {L"C:\\a.msi\\setup", false, false},
      {L"C:\\a\\setup.exe.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<const void*>(c.path));
    const base::FilePath path(c.path);
    // An empty command line is the builders' refusal, so a non-empty one stands for accepted.
    EXPECT_EQ(!BuildMsiInstallerCommandLine(L"", std::nullopt, path).empty(),
              c.msi);
    EXPECT_EQ(!BuildExeInstallerCommandLine(L"", std::nullopt, path).empty(),
              c.exe);
  }
}

TEST(ExeInstallerCommandLineTest, ExactTextAndWhatWindowsReads) {
  struct {
    const wchar_t* installer;
    const wchar_t* arguments;
    // Without a value the command line must end right after the arguments, with no blank left
    // over.
    std::optional<std::wstring> data;
    const wchar_t* text;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"C:\\a b\\setup.exe",
       L"--silent --x=1",
       L"C:\\t\\d.dat",
       L"\"C:\\a b\\setup.exe\" --silent --x=1 "
       L"--installerdata=\"C:\\t\\d.dat\"",
       {L"C:\\a b\\setup.exe", L"--silent", L"--x=1",
        L"--installerdata=C:\\t\\d.dat"}},
      // A trailing backslash inside quotes must not escape the quote.
      {L"C:\\a b\\setup.exe",
       L"/q",
       L"C:\\dir with blank\\",
       L"\"C:\\a b\\setup.exe\" /q --installerdata=\"C:\\dir with blank\\\\\"",
       {L"C:\\a b\\setup.exe", L"/q", L"--installerdata=C:\\dir with blank\\"}},
      {L"C:\\a b\\setup.exe",
       L"--silent",
       std::nullopt,
       L"\"C:\\a b\\setup.exe\" --silent",
       {L"C:\\a b\\setup.exe", L"--silent"}},
  };
  for (const auto& c : cases) {
    std::optional<base::FilePath> data;
    if (c.data) {
      data = base::FilePath(*c.data);
    }
    const std::wstring command_line = BuildExeInstallerCommandLine(
        c.arguments, data, base::FilePath(c.installer));
    // In the second case the text ends in two backslashes and a quote, which Windows reads as one
    // backslash and the closing quote.
    EXPECT_EQ(command_line, c.text);
    EXPECT_EQ(Split(command_line), c.args);
  }
}

}  // namespace
}  // namespace updater
