/*
 * Decides which temp directory a process uses and denies execution of files placed there.
 * GetSecureTempDirectory picks between the registry's SystemTempDirectory and the user's temp
 * directory by the token check in IsAdministratorWithoutLinkedToken. DenyExecuteInTempDir uses the
 * same choice to decide whether a path qualifies before it changes the access list.
 */
#include "base/files/temp_file_util.h"

#include <windows.h>

#include <shlobj.h>

#include <memory>
#include <string>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/location.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"

namespace base {

namespace {

bool IsUnderDirectory(const FilePath& directory, const FilePath& path) {
  // Both sides are brought to the long form, since a short 8.3 name on one side would hide the
  // relation. An empty result counts as not under the directory.
  FilePath long_directory = MakeLongFilePath(directory);
  FilePath long_path = MakeLongFilePath(path);
  return !long_directory.empty() && !long_path.empty() &&
         long_directory.IsParent(long_path);
}

}  // namespace

bool GetTempDirectory(FilePath* path) {
  wchar_t buffer[MAX_PATH];
  DWORD length = ::GetTempPathW(MAX_PATH, buffer);
  // GetTempPathW returns 0 on failure and the size needed when the buffer is too small, so a
  // length of MAX_PATH or more means that no path was written.
  if (length == 0 || length >= MAX_PATH) {
    return false;
  }
  *path = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

FilePath GetHomeDirectory() {
  wchar_t buffer[MAX_PATH];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr,
                                   SHGFP_TYPE_CURRENT, buffer)) &&
      buffer[0]) {
    return FilePath(buffer);
  }
  FilePath temp;
  if (GetTempDirectory(&temp)) {
    return temp;
  }
  return FilePath(L"C:\\");
}

bool IsAdministratorWithoutLinkedToken() {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
    return false;
  }
  BOOL is_member = FALSE;
  // A null token means the caller's own. The group must be enabled in it, so an administrator
  // running with a filtered token does not count as a member.
  const BOOL checked =
      ::CheckTokenMembership(nullptr, administrators, &is_member);
  ::FreeSid(administrators);
  if (!checked || !is_member) {
    return false;
  }
  TOKEN_ELEVATION_TYPE elevation_type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(::GetCurrentThreadEffectiveToken(),
                             TokenElevationType, &elevation_type,
                             sizeof(elevation_type), &size)) {
    return false;
  }
  // The default type means that no linked token exists; the full and limited types belong to the
  // two halves of a linked pair.
  return elevation_type == TokenElevationTypeDefault;
}

bool GetSecureTempDirectory(FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsAdministratorWithoutLinkedToken()) {
    return PathRegistry::Get(SystemTempDirectory, path);
  }
  return GetTempDirectory(path);
}

bool DenyExecuteInTempDir(const FilePath& path) {
  FilePath temp_dir;
  bool qualifies = PathRegistry::Get(TempDirectory, &temp_dir) &&
                   IsUnderDirectory(temp_dir, path);
  // For other processes the secure directory is the temp directory, which was just checked.
  if (!qualifies && IsAdministratorWithoutLinkedToken()) {
    FilePath secure_dir;
    qualifies = GetSecureTempDirectory(&secure_dir) &&
                IsUnderDirectory(secure_dir, path);
  }
  if (!qualifies) {
    return false;
  }
  // Everyone may not run what lands in a temporary directory.
  std::optional<std::vector<win::SecurityId>> everyone =
      win::SecurityId::FromSddlStrings({L"WD"});
  CHECK(everyone);
  // Without inheritance the entry applies to `path` alone.
  return win::AddACEToPath(path, *everyone, FILE_EXECUTE, /*inheritance=*/0,
                           /*recursive=*/false, win::AceAccessMode::kDeny);
}

}  // namespace base
