// A small application for trying the updater end to end: the installer of
// its update packages and its own uninstaller, as an application's vendor
// ships them. It links nothing of the updater.
//   sample_app.exe --install [--app-id={GUID}]    run by the updater from the
//                                                 unpacked package
//   sample_app.exe --uninstall [--app-id={GUID}] [--system]
//   sample_app.exe --version
// The scope comes from the updater's "BKFDUpdateIsMachine" variable ("1":
// the machine, Program Files and HKLM; otherwise the user, Local AppData and
// HKCU); `--system` says the same to a person's run of the uninstaller.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kDefaultAppId[] = L"{B7C9E2A4-5D3F-4E61-9A28-0C1D2E3F4A5B}";
// Ends in a backslash so that the application id can be appended directly to name the key.
constexpr wchar_t kClientsKey[] = L"Software\\Brackenfold\\Update\\Clients\\";
constexpr wchar_t kName[] = L"Brackenfold Sample";

// The command is kept without its leading dashes. The system flag picks both the folder root and
// the registry root, so the two always agree.
struct Options {
  std::wstring command;
  std::wstring app_id = kDefaultAppId;
  bool system = false;
};

// Accepts the braced form only: 32 hex digits, 4 dashes and 2 braces make 38 characters. With the
// brace at index 0 and groups of 8, 4, 4, 4 and 12 digits, the dashes fall at 9, 14, 19 and 24.
bool IsGuid(const std::wstring& text) {
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
    return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != L'-' : !iswxdigit(text[i]))
      return false;
  }
  return true;
}

// Returns false for an unknown argument, a malformed id, a second command or none at all. The
// environment is read first, so --system can turn machine scope on but no argument can turn it
// off.
bool ParseOptions(int argc, wchar_t** argv, Options& options) {
  wchar_t scope[8] = {};
  // On success the call returns the length without the terminator, so only the exact value "1"
  // passes: "10" gives 2, and an unset variable gives 0.
  options.system =
      ::GetEnvironmentVariableW(L"BKFDUpdateIsMachine", scope, 8) == 1 &&
      scope[0] == L'1';
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--install" || arg == L"--uninstall" || arg == L"--version") {
      if (!options.command.empty())
        return false;
      options.command = arg.substr(2);
    } else if (arg.rfind(L"--app-id=", 0) == 0) {
      options.app_id = arg.substr(9);
      // The id names a directory and a key: nothing but a GUID may do so.
      if (!IsGuid(options.app_id))
        return false;
    } else if (arg == L"--system") {
      options.system = true;
    } else {
      return false;
    }
  }
  return !options.command.empty();
}

// A path that doesn't fit is cut off and the buffer's size is returned, so a length equal to the
// size means another try with twice the room: 260, then 520 and so on. The result is empty if the
// call fails.
std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), path.size());
    if (length == 0)
      return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Gives "." for a bare file name, so that the result can always be used as a folder.
std::wstring DirName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// The id is part of the folder's name, so applications with different ids install side by side. An
// empty result means the root folder could not be found, and callers must check for it before
// building paths.
std::wstring InstallDir(const Options& options) {
  wchar_t* root = nullptr;
  if (FAILED(::SHGetKnownFolderPath(options.system ? FOLDERID_ProgramFiles
                                                   : FOLDERID_LocalAppData,
                                    0, nullptr, &root))) {
    return {};
  }
  std::wstring dir = std::wstring(root) + L"\\" + kName + L" " + options.app_id;
  ::CoTaskMemFree(root);
  return dir;
}

// The version of the running program, from its own version resource.
std::wstring OwnVersion() {
  const std::wstring path = OwnPath();
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0)
    return {};
  // The string serves as a byte buffer. VerQueryValueW returns a pointer into it, so it has to
  // live until the numbers are formatted.
  std::string data(size, '\0');
  VS_FIXEDFILEINFO* info = nullptr;
  UINT info_size = 0;
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
      !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info),
                        &info_size) ||
      info_size < sizeof(*info)) {
    return {};
  }
  wchar_t text[64];
  std::swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(info->dwProductVersionMS),
                LOWORD(info->dwProductVersionMS),
                HIWORD(info->dwProductVersionLS),
                LOWORD(info->dwProductVersionLS));
  return text;
}

// The default argument is evaluated at each call, so it picks up the last error of the step that
// just failed. Registry functions return their error instead of setting it, so their callers pass
// the status explicitly.
int Fail(const wchar_t* what, DWORD error = ::GetLastError()) {
  std::fwprintf(stderr, L"sample_app: %ls (error %lu)\n", what, error);
  return 1;
}

// Copies into an existing folder as well, overwriting files of the same name. It stops at the
// first failure and leaves the partial copy to the caller.
bool CopyTree(const std::wstring& from, const std::wstring& to) {
  if (!::CreateDirectoryW(to.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((from + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (name == L"." || name == L"..")
      continue;
    const std::wstring source = from + L"\\" + name;
    const std::wstring target = to + L"\\" + name;
    ok = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
             ? CopyTree(source, target)
             : ::CopyFileW(source.c_str(), target.c_str(), FALSE) != 0;
  } while (ok && ::FindNextFileW(find, &found));
  ::FindClose(find);
  return ok;
}

// Unlike CopyTree, this carries on after a failure and removes what it can, then reports whether
// everything went. A folder that doesn't exist counts as deleted. With a file to keep, the top
// folder also stays, and the caller has to remove it.
bool DeleteTree(const std::wstring& dir, const std::wstring& keep = {}) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ||
           ::GetLastError() == ERROR_PATH_NOT_FOUND;
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..")
      continue;
    const std::wstring path = dir + L"\\" + name;
    // Windows paths ignore case, so the comparison does too. An empty keep matches nothing. It is
    // not handed down to subfolders, so it spares a file directly in this folder.
    if (_wcsicmp(path.c_str(), keep.c_str()) == 0)
      continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The recursive call stands before "&& ok" so that it runs even after an earlier failure.
      // The file deletion below is ordered the same way.
      ok = DeleteTree(path) && ok;
    } else {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // A read-only file can't be deleted, which is why its attributes are reset first.
      ok = ::DeleteFileW(path.c_str()) && ok;
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return (keep.empty() ? ::RemoveDirectoryW(dir.c_str()) != 0 : true) && ok;
}

HKEY Root(const Options& options) {
  return options.system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

int Install(const Options& options) {
  const std::wstring version = OwnVersion();
  const std::wstring dir = InstallDir(options);
  if (version.empty() || dir.empty())
    return Fail(L"cannot read the program's version or the install folder");
  // Into a fresh folder beside the old one, then swapped in, so that a
  // failed copy leaves the installed version whole.
  const std::wstring staged = dir + L".new";
  // Clears what an interrupted run may have left, so that old files don't mix with the new ones.
  // Normally there is nothing to delete.
  DeleteTree(staged);
  // The package is the whole folder the running program lies in, not just the program.
  if (!CopyTree(DirName(OwnPath()), staged))
    return Fail(L"cannot copy the package");
  // The old folder has to be gone first, because MoveFileW does not replace an existing directory.
  if (!DeleteTree(dir) || !::MoveFileW(staged.c_str(), dir.c_str()))
    return Fail(L"cannot replace the installed version");
  HKEY key = nullptr;
  // Opens the key if it is already there, as on an update. Uninstall must use the same root and
  // the same 32-bit registry view, or it would look for the key elsewhere.
  LSTATUS status = ::RegCreateKeyExW(
      Root(options), (kClientsKey + options.app_id).c_str(), 0, nullptr, 0,
      KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return Fail(L"cannot create the application's Clients key", status);
  auto set = [key](const wchar_t* name, const std::wstring& value) {
    return ::RegSetValueExW(key, name, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            (value.size() + 1) * sizeof(wchar_t));
  };
  // The version is recorded after the files are in place, so a failed copy or swap doesn't
  // announce a version that isn't there.
  status = set(L"pv", version);
  if (status == ERROR_SUCCESS)
    status = set(L"name", kName);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    return Fail(L"cannot write the application's version", status);
  std::wprintf(L"installed %ls %ls in %ls\n", options.app_id.c_str(),
               version.c_str(), dir.c_str());
  return 0;
}

// Can be repeated: a missing folder and a missing key both count as removed, so a second run also
// succeeds.
int Uninstall(const Options& options) {
  const std::wstring dir = InstallDir(options);
  if (dir.empty())
    return Fail(L"cannot find the install folder");
  // The running program may be the installed one. Windows keeps a running
  // program's file but lets it be renamed: it moves to the temporary folder,
  // to be removed at restart, and the install folder goes whole.
  const std::wstring self = OwnPath();
  // Everything but the running program goes here. If that program lies elsewhere, nothing matches
  // and the folder is simply emptied.
  if (!DeleteTree(dir, self))
    return Fail(L"cannot remove the installed files");
  // Comparing up to and including the backslash keeps a sibling such as the ".new" folder from
  // passing as the install folder. The deletion is expected to fail while the program runs from
  // there, and that failure leads to the move.
  if (_wcsnicmp(self.c_str(), (dir + L"\\").c_str(), dir.size() + 1) == 0 &&
      !::DeleteFileW(self.c_str())) {
    wchar_t temp[MAX_PATH + 1];
    wchar_t moved[MAX_PATH + 1];
    // With 0 as its number, GetTempFileNameW creates the file to reserve the name, so the move has
    // to be allowed to replace it.
    if (!::GetTempPathW(MAX_PATH + 1, temp) ||
        !::GetTempFileNameW(temp, L"smp", 0, moved) ||
        !::MoveFileExW(self.c_str(), moved, MOVEFILE_REPLACE_EXISTING)) {
      return Fail(L"cannot move the running uninstaller away");
    }
    ::MoveFileExW(moved, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  // DeleteTree left the folder standing because it was given a file to keep. It can be removed now
  // that the program's file is out of it.
  if (!::RemoveDirectoryW(dir.c_str()) &&
      ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Fail(L"cannot remove the install folder");
  }
  const LSTATUS status = ::RegDeleteKeyExW(
      Root(options), (kClientsKey + options.app_id).c_str(), KEY_WOW64_32KEY,
      0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return Fail(L"cannot remove the application's Clients key", status);
  std::wprintf(L"uninstalled %ls\n", options.app_id.c_str());
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when a step fails and 2 on bad arguments.
int wmain(int argc, wchar_t** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fwprintf(stderr,
                  L"usage: sample_app.exe --install|--uninstall|--version "
                  L"[--app-id={GUID}] [--system]\n");
    return 2;
  }
  if (options.command == L"version") {
    std::wprintf(L"%ls\n", OwnVersion().c_str());
    return 0;
  }
  // ParseOptions lets through three commands and version has been dealt with, so anything but
  // install is uninstall.
  return options.command == L"install" ? Install(options) : Uninstall(options);
}
