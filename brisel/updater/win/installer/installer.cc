/*
 * Runs a self-extracting install. It turns the process command line, or a tag read from the
 * executable, into arguments for the updater, and relaunches itself elevated or de-elevated when
 * the scope and the user's rights disagree. Otherwise it writes the packed resource to a temporary
 * directory, unpacks it twice, starts the unpacked updater and waits for it. Results travel as an
 * exit code with an extra code; kPassThrough means that the extra code is the child's own exit
 * code. WMain turns that pair into the process exit code and, for the installer's own failures,
 * shows an error box and sends a ping.
 */
#include "brisel/updater/win/installer/installer.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/windows_version.h"
#include "brisel/installer/util/lzma_util.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/tag/signed_binary.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/process_hardening.h"
#include "brisel/updater/util/updater_logging.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/installer/relaunch.h"
#include "brisel/updater/win/installer/splash_window.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/event_ping.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

constexpr char kInstallSwitch[] = "install";
constexpr char kEnableLoggingSwitch[] = "enable-logging";
constexpr char kLoggingModuleSwitch[] = "vmodule";
constexpr char kSilentSwitch[] = "silent";
constexpr char kPrefersUserSwitch[] = "prefers-user";
constexpr char kOfflineDirSwitch[] = "offlinedir";
constexpr wchar_t kResourceType[] = L"B7";
// Compared without regard to ASCII case, so a resource named UPDATER.X matches as well.
constexpr wchar_t kResourceNamePrefix[] = L"updater";
constexpr wchar_t kInnerArchive[] = L"updater.7z";
// Starts with a backslash because it is appended directly to the unpack directory's path.
constexpr wchar_t kUpdaterInUnpackDir[] = L"\\bin\\updater.exe";
constexpr wchar_t kInvalidSwitchArgument[] = L"--invalid-switch";
constexpr char kThreadPoolName[] = "windows-installer";
// Pieces of a resource written at once.
constexpr DWORD kResourceWriteChunk = 0x800000;
// How long the unpacked updater may stay locked after it exited.
constexpr base::TimeDelta kDeleteRetryLimit = base::Seconds(5);
// With the five-second limit this allows roughly 50 attempts.
constexpr base::TimeDelta kDeleteRetryInterval = base::Milliseconds(100);
// Upper bound on how long a failed run lingers for its ping; when it passes, WMain goes on to shut
// down without the ping having finished.
constexpr base::TimeDelta kPingWaitLimit = base::Seconds(60);
// The ping's event type for an install.
constexpr int32_t kEventInstall = 2;

// Maps A to Z only and leaves other characters as they are, so comparisons don't depend on the
// locale.
wchar_t FoldAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualsAsciiCaseInsensitive(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b))
      return false;
  }
  // The loop stops at the end of the shorter string, so the two are equal only if both are at
  // their terminator. For "ab" and "abc" this compares the terminator with 'c' and gives false.
  return *a == *b;
}

// Runs the splash's dismisser when the run ends, unless it ran before.
class ScopedSplash {
 public:
  // A null closure is accepted and makes Dismiss do nothing; silent runs use this.
  explicit ScopedSplash(base::OnceClosure dismiss)
      : dismiss_(std::move(dismiss)) {}
  ScopedSplash(const ScopedSplash&) = delete;
  ScopedSplash& operator=(const ScopedSplash&) = delete;
  ~ScopedSplash() { Dismiss(); }
  void Dismiss() {
    // Running the closure through std::move leaves it null, so the destructor's call after an
    // explicit Dismiss has no effect.
    if (dismiss_)
      std::move(dismiss_).Run();
  }

 private:
  base::OnceClosure dismiss_;
};

// Read from the raw command line: the error box must know it also when the
// run ended before the process-wide command line was replaced.
bool IsSilent() {
  return base::CommandLine::FromString(::GetCommandLineW())
      .HasSwitch(kSilentSwitch);
}

// Whether the tag's first application (else its runtime mode) prefers a
// per-user install when elevation is not to be had.
bool TagPrefersUser(const std::optional<tagging::TagArgs>& tag) {
  // Without a tag there is no stated preference, and a failed elevation then ends the run.
  if (!tag)
    return false;
  // The runtime mode is consulted only if the tag lists no applications. An application that says
  // nothing about admin rights leaves this empty even when a runtime mode is present.
  std::optional<tagging::NeedsAdmin> needs_admin;
  if (!tag->apps.empty())
    needs_admin = tag->apps.front().needs_admin;
  else if (tag->runtime_mode)
    needs_admin = tag->runtime_mode->needs_admin;
  // An empty optional compares unequal to a value, so an unstated preference counts as false.
  return needs_admin == tagging::NeedsAdmin::kPrefers;
}

// The command line of the process with secrets of the tag masked.
std::string Masked(const std::wstring& text) {
  return MaskSecretTagValues(base::ConvertWideToUTF8(text));
}

// Deletes the unpacked updater, which may still be held open for a moment by
// whatever it started; leaks it after a while rather than hang.
void DeleteUpdaterWithRetries(const base::FilePath& path) {
  const base::TimeTicks start = base::TimeTicks::Now();
  while (true) {
    // The limit is tested before each attempt, so the loop ends even if the file never becomes
    // deletable. Giving up is only logged and doesn't change the result of the install.
    if (base::TimeTicks::Now() - start >= kDeleteRetryLimit) {
      VLOG(1) << "Setup file can leak on file system: " << path;
      return;
    }
    if (base::DeleteFile(path))
      return;
    base::PlatformThread::Sleep(kDeleteRetryInterval);
  }
}

constexpr wchar_t kDefaultVerboseLogging[] =
    L"*/components/winhttp/*=1,*/components/update_client/*=2,"
    L"*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2";

}  // namespace

// Counts characters before the terminator but never looks past capacity - 1. With capacity 4,
// "abcdef" gives 3. A null text or a capacity below 2 gives 0.
size_t BoundedLength(const wchar_t* text, size_t capacity) {
  if (!text || capacity < 2)
    return 0;
  size_t length = 0;
  while (length < capacity - 1 && text[length])
    ++length;
  return length;
}

// Copies the whole string or nothing; it never truncates. With capacity 4, "abc" fits with its
// terminator, while "abcd" leaves an empty string and returns false. A null source also empties
// the destination. The two buffers must not overlap, because memcpy is used.
bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || capacity == 0)
    return false;
  const size_t length = source ? wcslen(source) : 0;
  if (!source || length >= capacity) {
    destination[0] = L'\0';
    return false;
  }
  memcpy(destination, source, (length + 1) * sizeof(wchar_t));
  return true;
}

// Appends the whole source or leaves the destination untouched, so a caller that sees false still
// has the earlier text. The destination must already hold a terminated string.
bool BoundedAppend(wchar_t* destination,
                   size_t capacity,
                   const wchar_t* source) {
  if (!destination || !source || capacity == 0)
    return false;
  size_t end = 0;
  while (end < capacity && destination[end])
    ++end;
  // No terminator was found within capacity, so there is no valid end to append at.
  if (end == capacity)
    return false;
  const size_t length = wcslen(source);
  // The subtraction can't wrap, because end is below capacity here. With capacity 8 and "abc" in
  // place, 5 slots remain, so at most 4 characters and the terminator fit.
  if (length >= capacity - end)
    return false;
  memcpy(destination + end, source, (length + 1) * sizeof(wchar_t));
  return true;
}

// An empty prefix matches any text. A text that ends before the prefix does is no match, and the
// check for its terminator keeps the loop from reading beyond it.
bool StartsWithAsciiCaseInsensitive(const wchar_t* text,
                                    const wchar_t* prefix) {
  auto fold = [](wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  };
  for (; *prefix; ++text, ++prefix) {
    if (!*text || fold(*text) != fold(*prefix))
      return false;
  }
  return true;
}

// Writes the arguments for the updater, without the program name, to the buffer. An exit code of 0
// means success; on failure the buffer holds an empty string. The buffer must be non-null and its
// capacity non-zero, or the process stops at the checks.
MetainstallerResult BuildUpdaterCommandLine(
    const base::CommandLine& command_line,
    wchar_t* buffer,
    size_t capacity) {
  CHECK(buffer);
  CHECK(capacity);
  buffer[0] = L'\0';
  base::CommandLine args = command_line;
  // An install switch with a value on the command line takes precedence; the tag embedded in the
  // executable is read only when there is none.
  if (args.GetSwitchValueWide(kInstallSwitch).empty()) {
    wchar_t path[kPathBufferSize] = {};
    // The call leaves the last error alone on success: an earlier failure
    // must not read as this call's and drop the tag.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetModuleFileNameW(nullptr, path, kPathBufferSize);
    // Both tests are needed: a length of 0 is a failure, while a path too long for the buffer is
    // cut short and returns a non-zero length with the last error set. A cut path would name the
    // wrong file.
    if (length != 0 && ::GetLastError() == ERROR_SUCCESS) {
      const std::string tag = tag::BinaryReadTagString(base::FilePath(path));
      if (!tag.empty())
        args.AppendSwitchUTF8(kInstallSwitch, tag);
    }
  }
  // A bare "--" carries no request, so it doesn't count as an argument.
  bool has_argument = false;
  for (const std::wstring& arg : args.GetArgs())
    has_argument = has_argument || arg != L"--";
  // This must come before the logging switches are added below; after them the switch list would
  // never be empty and a run without any instructions would pass.
  if (args.GetSwitches().empty() && !has_argument)
    return {kInvalidOption, 0};
  // Logging defaults are added only where the caller gave none, so explicit choices survive.
  if (!args.HasSwitch(kEnableLoggingSwitch))
    args.AppendSwitch(kEnableLoggingSwitch);
  if (!args.HasSwitch(kLoggingModuleSwitch))
    args.AppendSwitchWide(kLoggingModuleSwitch, kDefaultVerboseLogging);
  const std::wstring text = args.ArgumentsToString();
  // Equality is rejected too, since the terminator needs a place. Having passed this test, the
  // copy below can't fail, which is why its result isn't looked at.
  if (text.size() >= kCommandLineCapacity || text.size() >= capacity)
    return {kCommandStringOverflow, 0};
  BoundedCopy(buffer, capacity, text.c_str());
  return {};
}

// Parses the raw process command line, not the one RunMetainstaller rebuilds. If the split fails,
// parsed is not set and error holds the system's code.
MetainstallerArgs ParseMetainstallerArgs() {
  MetainstallerArgs result;
  int count = 0;
  // The strings and the array are one allocation, released by a single LocalFree; the pointers
  // must not be kept after it.
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) {
    result.error = ::GetLastError();
    return result;
  }
  result.parsed = true;
  // Starts at 1 to skip the program name. The entire argument must match, so "--Invalid-Switch"
  // counts but "--invalid-switch=1" does not.
  for (int i = 1; i < count; ++i) {
    if (EqualsAsciiCaseInsensitive(args[i], kInvalidSwitchArgument))
      result.has_invalid_switch = true;
  }
  ::LocalFree(args);
  return result;
}

// Returns true only if every byte was written and the file closed without error. A missing or
// empty resource fails before the file is created.
bool WriteResourceToFile(const wchar_t* path, HMODULE module, HRSRC resource) {
  HGLOBAL loaded = ::LoadResource(module, resource);
  if (!loaded)
    return false;
  // The pointer refers to the module's mapped image, so it needs no freeing and stays valid while
  // the module is loaded.
  const uint8_t* data = static_cast<const uint8_t*>(::LockResource(loaded));
  const DWORD size = ::SizeofResource(module, resource);
  if (!data || !size)
    return false;
  // Replaces an existing file, and the share mode of 0 keeps others from opening it while it is
  // being written.
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  for (DWORD offset = 0; offset < size;) {
    // A resource of 20 MiB goes out as 8, 8 and 4 MiB. The offset advances by what was actually
    // written, so a short write resumes at the right byte.
    const DWORD piece = std::min(size - offset, kResourceWriteChunk);
    DWORD written = 0;
    if (!::WriteFile(file, data + offset, piece, &written, nullptr) ||
        written == 0) {
      ::CloseHandle(file);
      return false;
    }
    offset += written;
  }
  return ::CloseHandle(file) != FALSE;
}

// Callback for EnumResourceNamesW that extracts a matching resource into the context's directory
// and reports its path through archive_path. Returning FALSE stops the enumeration and makes that
// call fail, so a name without the prefix ends the search rather than being skipped.
BOOL CALLBACK FindUpdaterResourceProc(HMODULE module,
                                      const wchar_t* type,
                                      wchar_t* name,
                                      LONG_PTR context) {
  auto* found = reinterpret_cast<UpdaterResourceContext*>(context);
  // A resource named by number never matches.
  if (!found || IS_INTRESOURCE(name) ||
      !StartsWithAsciiCaseInsensitive(name, kResourceNamePrefix)) {
    return FALSE;
  }
  HRSRC resource = ::FindResourceW(module, name, type);
  if (!resource || !::SizeofResource(module, resource))
    return FALSE;
  wchar_t path[kPathBufferSize] = {};
  // Directory and name are joined as they stand, so the directory must already end in a separator.
  if (!BoundedCopy(path, kPathBufferSize, found->directory) ||
      !BoundedAppend(path, kPathBufferSize, name) ||
      !WriteResourceToFile(path, module, resource)) {
    return FALSE;
  }
  // If several resources match, each overwrites the path and the last one remains.
  return BoundedCopy(found->archive_path, found->archive_path_capacity, path)
             ? TRUE
             : FALSE;
}

// Looks only at the direct children of bin\Offline and returns the first directory whose name
// parses as a GUID. A missing or empty directory gives nullopt, which simply means there is no
// offline payload.
std::optional<base::FilePath> FindOfflineAppDirectory(
    const base::FilePath& unpack_path) {
  base::FileEnumerator enumerator(unpack_path.Append(L"bin").Append(L"Offline"),
                                  false, base::FileEnumerator::kDirectories);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    GUID guid;
    if (GuidFromString(path.BaseName().value(), &guid))
      return path;
  }
  return std::nullopt;
}

// Builds the full command line, the quoted program path followed by the arguments, and waits for
// the process to end. Both strings must be non-empty. The path and arguments together must fit the
// same limit that the arguments alone met earlier, so an overflow is still possible here.
MetainstallerResult RunUpdaterFromTemp(const wchar_t* path,
                                       const wchar_t* arguments) {
  CHECK(path && *path);
  CHECK(arguments && *arguments);
  // A writable buffer is required, because CreateProcessW may modify the command line it is given.
  std::vector<wchar_t> command(kCommandLineBufferSize, L'\0');
  const std::wstring quoted = base::QuoteArgument(path) + L" ";
  if (!BoundedCopy(command.data(), kCommandLineCapacity, quoted.c_str()) ||
      !BoundedAppend(command.data(), kCommandLineCapacity, arguments)) {
    return {kCommandStringOverflow, 0};
  }
  return LaunchAndWaitForUpdater(path, command.data());
}

MetainstallerResult LaunchAndWaitForUpdater(const wchar_t* path,
                                            wchar_t* command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(path, command_line, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
    // The error is saved first, since GetFileAttributesW can replace it. For the two not-found
    // errors the extra code carries the file attributes instead, showing whether the path is
    // visible at all; the other failures carry the system error.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path);
    if (error == ERROR_PATH_NOT_FOUND)
      return {kRunSetupFailedPathNotFound, attributes};
    if (error == ERROR_FILE_NOT_FOUND)
      return {kRunSetupFailedFileNotFound, attributes};
    return {kRunSetupFailedCouldNotCreateProcess, error};
  }
  ::CloseHandle(process.hThread);
  // The wait has no time limit, so this process lives as long as the updater. An updater that
  // exits with 3 yields {kPassThrough, 3}, whatever that code means to it.
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &exit_code)) {
    ::CloseHandle(process.hProcess);
    return {kPassThrough, exit_code};
  }
  // Read before the handle is closed, because CloseHandle may change the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(process.hProcess);
  return {kWaitForProcessFailed, error};
}

// Returns at the first step that fails. The two strings are filled as soon as the tag has been
// parsed, so failures after that can be reported in the tag's language; earlier failures leave
// them empty.
MetainstallerResult RunMetainstaller(HMODULE module,
                                     const RelaunchSystem& system,
                                     std::wstring* tag_language,
                                     std::wstring* tag_bundle_name) {
  EnableProcessHeapMetadataProtection();
  if (base::win::GetWindowsVersion() < base::win::WindowsVersion::kWin10)
    return {kWindowsNotSupported, 0};

  std::vector<wchar_t> arguments(kCommandLineBufferSize, L'\0');
  {
    const MetainstallerResult built = BuildUpdaterCommandLine(
        base::CommandLine::FromString(::GetCommandLineW()), arguments.data(),
        kCommandLineCapacity);
    if (built.exit_code != 0)
      return built;
  }

  base::FilePath exe;
  if (!base::PathRegistry::Get(base::ExecutableFile, &exe))
    return {kUnableToGetExePath, 0};
  // The relaunch command line: what an elevated or de-elevated copy gets,
  // and what the rest of the run sees as its own.
  base::CommandLine command_line = base::CommandLine::FromString(
      base::QuoteArgument(exe.value()) + L" " + arguments.data());

  const UpdaterScope scope = GetUpdaterScopeForCommandLine(command_line);
  const tagging::TagParsingResult tag =
      tagging::GetTagArgsForCommandLine(command_line);
  if (tag.tag_args) {
    *tag_language = base::ConvertUTF8ToWide(tag.tag_args->language);
    *tag_bundle_name = base::ConvertUTF8ToWide(tag.tag_args->bundle_name);
  }

  // A system install without admin rights goes through elevation, and a per-user install with
  // admin rights goes through de-elevation if UAC is active. The remaining combinations carry on
  // in this process, including an admin's per-user install with UAC off.
  const bool is_admin = system.is_user_admin();
  if (!is_admin && scope == UpdaterScope::kSystem) {
    const MetainstallerResult elevated =
        HandleRunElevated(command_line, system);
    // The elevated copy ran and its exit code is the outcome, so nothing may be installed again
    // here.
    if (elevated.exit_code == kPassThrough)
      return elevated;
    if (!TagPrefersUser(tag.tag_args))
      return elevated;
    // Carry on as the user, and tell the updater the install is per-user.
    const std::wstring prefers_user =
        std::wstring(L" --") + base::ConvertUTF8ToWide(kPrefersUserSwitch);
    if (!BoundedAppend(arguments.data(), kCommandLineCapacity,
                       prefers_user.c_str())) {
      return {kCommandStringOverflow, 0};
    }
    // Rebuilt from the extended arguments so that this process and the updater it starts see the
    // same switches.
    command_line = base::CommandLine::FromString(
        base::QuoteArgument(exe.value()) + L" " + arguments.data());
  } else if (scope == UpdaterScope::kUser && is_admin &&
             system.is_uac_active()) {
    return HandleRunDeElevated(command_line, system);
  }

  // Init has to run before Current can be used. The assignment then makes the rebuilt line, with
  // its tag and logging switches, the process-wide one before logging starts.
  base::CommandLine::Init(0, nullptr);
  *base::CommandLine::Current() = command_line;
  InitUpdaterLogging(scope);
  VLOG(1) << Masked(command_line.ToString());

  // Leaving this function by any return takes the splash down, so it is gone before WMain shows an
  // error box.
  ScopedSplash splash(IsSilent() ? base::OnceClosure()
                                 : CreateSplashScreen(FROM_HERE));

  const MetainstallerArgs args = ParseMetainstallerArgs();
  if (!args.parsed)
    return {kGenericInitializationFailure, args.error};
  if (args.has_invalid_switch)
    return {kInvalidOption, 0};

  std::unique_ptr<base::TempDirScope> temp_dir = CreateSecureTempDir();
  if (!temp_dir)
    return {kTempDirFailed, 0};
  // The separator is added for FindUpdaterResourceProc, which appends the resource name directly.
  // The context below points into this string, so it must stay unchanged until the enumeration is
  // done.
  std::wstring directory = temp_dir->GetPath().value();
  if (directory.empty() ||
      (directory.back() != L'\\' && directory.back() != L'/'))
    directory += L'\\';
  if (directory.size() >= kPathBufferSize)
    return {kPathStringOverflow, 0};

  wchar_t archive_path[kPathBufferSize] = {};
  UpdaterResourceContext context{directory.c_str(), archive_path,
                                 kPathBufferSize};
  MetainstallerResult resource_outcome;
  if (::EnumResourceNamesW(module, kResourceType, &FindUpdaterResourceProc,
                           reinterpret_cast<LONG_PTR>(&context))) {
    resource_outcome = {archive_path[0] ? 0u : kUnableToExtractArchive, 0};
  } else {
    resource_outcome = {kUnableToExtractArchive, ::GetLastError()};
  }

  std::unique_ptr<base::TempDirScope> unpack_dir = CreateSecureTempDir();
  if (!unpack_dir)
    return {kTempDirFailed, 0};
  const base::FilePath unpack_path = unpack_dir->GetPath();
  // The archives are nested: the first call puts updater.7z into the unpack directory and the
  // second unpacks that into the same place. The || keeps the order and skips the second call if
  // the first fails.
  if (installer::UnpackArchive(base::FilePath(archive_path), unpack_path,
                               nullptr) != installer::UnpackStatus::kOk ||
      installer::UnpackArchive(unpack_path.Append(kInnerArchive), unpack_path,
                               nullptr) != installer::UnpackStatus::kOk) {
    return {kUnpackingFailed, 0};
  }

  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));

  if (const std::optional<base::FilePath> offline =
          FindOfflineAppDirectory(unpack_path)) {
    // Together these give " --offlinedir=" and the directory's name, not its full path. They are
    // added to the updater's arguments only, not to this process's own command line.
    const std::wstring pieces[] = {L" --",
                                   base::ConvertUTF8ToWide(kOfflineDirSwitch),
                                   L"=", offline->BaseName().value()};
    for (const std::wstring& piece : pieces) {
      if (!BoundedAppend(arguments.data(), kCommandLineCapacity,
                         piece.c_str())) {
        return {kCommandStringOverflow, 0};
      }
    }
  }

  wchar_t updater_path[kPathBufferSize] = {};
  if (!BoundedCopy(updater_path, kPathBufferSize,
                   unpack_path.value().c_str()) ||
      !BoundedAppend(updater_path, kPathBufferSize, kUpdaterInUnpackDir)) {
    return {kPathStringOverflow, 0};
  }

  // Taken down before the updater starts, because the wait for it is unbounded and the splash
  // would stay up throughout.
  splash.Dismiss();

  if (resource_outcome.exit_code != 0)
    return resource_outcome;
  const MetainstallerResult result =
      RunUpdaterFromTemp(updater_path, arguments.data());
  // Runs while unpack_dir is still in scope, so the executable is dealt with before the directory
  // object is destroyed.
  DeleteUpdaterWithRetries(base::FilePath(updater_path));
  return result;
}

// Runs on a thread pool sequence, and calls the factory there, so the configurator is created on
// the sequence that uses it and not on the waiting main thread.
void SendInstallErrorPing(PingConfiguratorFactory ping_configurator,
                          base::SharedRef<PingDoneEvent> done,
                          uint32_t exit_code,
                          uint32_t extra_code) {
  SendInstallErrorPingWith(ping_configurator(), std::move(done), exit_code,
                           extra_code);
}

void SendInstallErrorPingWith(
    base::SharedRef<update_client::Configurator> configurator,
    base::SharedRef<PingDoneEvent> done,
    uint32_t exit_code,
    uint32_t extra_code) {
  update_client::CrxComponent component;
  component.app_id = kUpdaterAppId;
  component.version = base::Version(kUpdaterVersion);
  // The failure report carries no secret; it is better sent over a plain
  // URL of the ping configuration than dropped.
  component.requires_network_encryption = false;
  update_client::PingEventParams params;
  params.event_type = kEventInstall;
  params.result = 0;
  params.error_category = 0;
  // The casts keep the bit pattern, so a code of 0x80070005 is reported as -2147024891.
  params.error_code = static_cast<int32_t>(exit_code);
  params.extra_code1 = static_cast<int32_t>(extra_code);
  // The ping the update client's SendPing sends, through its ping manager
  // alone: the metainstaller never checks for updates, so it links none of
  // the update checks, downloads and CRX verification.
  auto ping_manager =
      base::MakeSharedRef<update_client::PingManager>(std::move(configurator));
  // The callback holds a reference to the ping manager, which keeps it alive until the ping
  // completes even though this function returns at once. Its signal is what ends the wait in
  // WMain.
  update_client::SendEventPing(
      ping_manager, component, params,
      base::BindOnce(
          [](base::SharedRef<update_client::PingManager> /*keep_alive*/,
             base::SharedRef<PingDoneEvent> done) { done->event.Signal(); },
          ping_manager, std::move(done)));
}

int WMain(HMODULE module) {
  return WMain(module, DefaultRelaunchSystem(), &CreatePingConfigurator);
}

int WMain(HMODULE module,
          const RelaunchSystem& system,
          PingConfiguratorFactory ping_configurator) {
  // Comes first, so that DLLs loaded later, including by pool threads, are searched for under this
  // setting. If it can't be applied the process stops.
  CHECK(SetDefaultDllDirectoriesToSystem32());
  base::InitializeThreadPool(kThreadPoolName);

  std::wstring tag_language;
  std::wstring tag_bundle_name;
  const MetainstallerResult result =
      RunMetainstaller(module, system, &tag_language, &tag_bundle_name);
  const uint32_t exit_code =
      result.exit_code == kPassThrough ? result.extra_code : result.exit_code;
  VLOG(1) << "Metainstaller WMain returning: " << exit_code;

  // A failure reported by the child itself arrives as kPassThrough and gets neither box nor ping
  // here; only this program's own failures do.
  if (result.exit_code != 0 && result.exit_code != kPassThrough) {
    if (!IsSilent()) {
      ::MessageBoxExW(
          nullptr,
          GetLocalizedMetainstallerErrorString(result.exit_code,
                                               result.extra_code, tag_language)
              .c_str(),
          GetInstallerCaption(tag_bundle_name, tag_language).c_str(),
          MB_ICONERROR | MB_SETFOREGROUND, 0);
    }
    // Shared between this thread and the posted task, so the event still exists if the ping
    // finishes after the wait has timed out.
    base::SharedRef<PingDoneEvent> done = base::MakeSharedRef<PingDoneEvent>();
    // The error box above is modal, so the ping is posted only after the user has closed it.
    base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())
        ->PostTask(base::Location("SendPing", __FILE__, __LINE__),
                   base::BindOnce(&SendInstallErrorPing, ping_configurator,
                                  done, result.exit_code, result.extra_code));
    done->event.TimedWait(kPingWaitLimit, FROM_HERE);
  }

  base::ThreadPool::Get()->Shutdown();
  return static_cast<int>(exit_code);
}

}  // namespace updater
