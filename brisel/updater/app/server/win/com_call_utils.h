// What every COM method of the server does with its caller and arguments on
// the RPC thread that carries the call: the administrator check of the
// system scope, the caller's process, and the conversions of wide-string
// arguments into the values of the update service (no value: the argument is
// invalid, and the method answers E_INVALIDARG). Text limits count UTF-8 bytes.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_COM_CALL_UTILS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_COM_CALL_UTILS_H_

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/version.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"

namespace updater::com {

inline constexpr size_t kMaxStringLength = 16384;
inline constexpr size_t kMaxLanguageLength = 10;

// S_OK when the caller may use the administrator-only methods (always in
// the user scope), E_ACCESSDENIED when it may not, or the check's error.
// Outside a COM call there is no caller to vouch for: the server's own
// rights are never lent, and a system-scope server answers E_ACCESSDENIED.
HRESULT IsCOMCallerAdmin();

// The process that made the current call: the RPC client's process for a
// call from another process, this process for one that did not come over
// RPC (an object called in its own process).
DWORD GetCallerProcessId();

// The sequence on which one call's replies reach the client, in order: on
// the thread pool, may block, blocks shutdown, default priority.
base::SharedRef<base::SequenceTaskRunner> CreateReplySequence();

std::optional<std::string> ToRequiredUtf8(const wchar_t* text, size_t limit);
// Null gives the empty text.
std::optional<std::string> ToOptionalUtf8(const wchar_t* text, size_t limit);
std::optional<std::string> ToRequiredString(const wchar_t* text);
std::optional<std::string> ToOptionalString(const wchar_t* text);
std::optional<std::string> ToLanguage(const wchar_t* text);
std::optional<std::string> ToAppId(const wchar_t* text);
std::optional<base::FilePath> ToOptionalFilePath(const wchar_t* text);
std::optional<base::FilePath> ToRequiredFilePath(const wchar_t* text);
std::optional<base::Version> ToVersion(const wchar_t* text);
// One of the service's priorities; any other value is refused.
std::optional<UpdateService::Priority> ToPriority(long priority);
// The priority a check or update counts with: in the system scope a caller
// that is not an administrator asks on demand (foreground) whatever it
// claims, so that a policy of automatic updates only holds for it too.
UpdateService::Priority CallerPriority(UpdateService::Priority claimed);
// The version is stored in its canonical text; the install id is stored
// even when empty. All parts are converted before the verdict.
std::optional<RegistrationRequest> ToRegistrationRequest(
    const wchar_t* app_id,
    const wchar_t* brand_code,
    const wchar_t* brand_path,
    const wchar_t* ap,
    const wchar_t* version,
    const wchar_t* existence_checker_path,
    const wchar_t* install_id);

}  // namespace updater::com

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_COM_CALL_UTILS_H_
