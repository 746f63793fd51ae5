/*
 * Judges who makes a COM call and converts its wide-string arguments for the update service. Every
 * text conversion ends in ToOptionalUtf8, which converts from UTF-16 and applies the byte limit;
 * the required forms also refuse null and empty text, and those for app ids, paths and versions
 * build on these. ToRegistrationRequest joins them into a complete request or none. The caller
 * checks concern the call being served on the current thread, so they must run there, before work
 * is posted elsewhere.
 */
#include "brisel/updater/app/server/win/com_call_utils.h"

#include <windows.h>

#include <rpc.h>
#include <rpcdcep.h>

#include <cwchar>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/util/win_util.h"

namespace updater::com {

HRESULT IsCOMCallerAdmin() {
  if (!IsSystemScope()) {
    return S_OK;
  }
  // The full qualification matters: unqualified, the name would find this function itself.
  const HResultOr<bool> is_admin = ::updater::IsCOMCallerAdmin();
  if (!is_admin.has_value()) {
    LOG(ERROR) << "IsCOMCallerAdmin failed: " << std::hex << is_admin.error();
    return is_admin.error();
  }
  return is_admin.value() ? S_OK : E_ACCESSDENIED;
}

DWORD GetCallerProcessId() {
  // COM's call context names no process under Wine (CoGetCallContext
  // answers RPC_E_CALL_COMPLETE inside a call); the RPC call that carries
  // it names its client on Windows and Wine alike.
  unsigned long client_pid = 0;
  // A null binding means the call this thread is serving. Outside an RPC call the query fails, and
  // that or a zero id leads to the process's own id below.
  if (::I_RpcBindingInqLocalClientPID(nullptr, &client_pid) == RPC_S_OK &&
      client_pid != 0) {
    return client_pid;
  }
  return ::GetCurrentProcessId();
}

base::SharedRef<base::SequenceTaskRunner> CreateReplySequence() {
  // Each call gets a new sequence, so a reply that blocks holds up only the replies posted to the
  // same one.
  return base::CreateSequenceTaskRunner(
      base::TaskAttributes().MayBlock().WithShutdownBehaviour(
          base::TaskShutdownBehaviour::kBlockShutdown));
}

// An empty string and no value differ here: null text gives the first, and text that is malformed
// or too long gives the second. The limit itself still passes.
std::optional<std::string> ToOptionalUtf8(const wchar_t* text, size_t limit) {
  if (!text) {
    return std::string();
  }
  std::string utf8;
  // The size is tested after the conversion because the limit counts bytes: six two-byte
  // characters make 12 bytes and exceed a limit of 10. The text must be null-terminated for
  // wcslen.
  if (!base::ConvertUTF16ToUTF8(text, std::wcslen(text), &utf8) ||
      utf8.size() > limit) {
    return std::nullopt;
  }
  return utf8;
}

std::optional<std::string> ToRequiredUtf8(const wchar_t* text, size_t limit) {
  if (!text) {
    return std::nullopt;
  }
  std::optional<std::string> utf8 = ToOptionalUtf8(text, limit);
  if (!utf8 || utf8->empty()) {
    return std::nullopt;
  }
  return utf8;
}

std::optional<std::string> ToRequiredString(const wchar_t* text) {
  return ToRequiredUtf8(text, kMaxStringLength);
}

std::optional<std::string> ToOptionalString(const wchar_t* text) {
  return ToOptionalUtf8(text, kMaxStringLength);
}

std::optional<std::string> ToLanguage(const wchar_t* text) {
  return ToOptionalUtf8(text, kMaxLanguageLength);
}

std::optional<std::string> ToAppId(const wchar_t* text) {
  std::optional<std::string> app_id = ToRequiredString(text);
  // The general string limit has already been applied; IsValidAppId then narrows what passes.
  if (!app_id || !IsValidAppId(*app_id)) {
    return std::nullopt;
  }
  return app_id;
}

std::optional<base::FilePath> ToOptionalFilePath(const wchar_t* text) {
  const std::optional<std::string> path = ToOptionalString(text);
  if (!path) {
    return std::nullopt;
  }
  return base::FilePath::FromUTF8(*path);
}

std::optional<base::FilePath> ToRequiredFilePath(const wchar_t* text) {
  const std::optional<std::string> path = ToRequiredString(text);
  if (!path) {
    return std::nullopt;
  }
  base::FilePath file_path = base::FilePath::FromUTF8(*path);
  // Tested again on the path, since non-empty text alone does not prove that FromUTF8 produced
  // one.
  if (file_path.empty()) {
    return std::nullopt;
  }
  return file_path;
}

std::optional<base::Version> ToVersion(const wchar_t* text) {
  const std::optional<std::string> version_text = ToRequiredString(text);
  if (!version_text) {
    return std::nullopt;
  }
  base::Version version(*version_text);
  if (!version.IsValid()) {
    return std::nullopt;
  }
  return version;
}

std::optional<UpdateService::Priority> ToPriority(long priority) {
  // Matched against the named values before the cast, so that no number outside them enters the
  // service as a Priority.
  switch (priority) {
    case static_cast<long>(UpdateService::Priority::kUnknown):
    case static_cast<long>(UpdateService::Priority::kBackground):
    case static_cast<long>(UpdateService::Priority::kForeground):
      return static_cast<UpdateService::Priority>(priority);
    default:
      return std::nullopt;
  }
}

UpdateService::Priority CallerPriority(UpdateService::Priority claimed) {
  // A foreground claim needs no check, as it is also the fallback. A check that ends in an error
  // counts like a refusal: a claim of kBackground then becomes kForeground.
  if (claimed == UpdateService::Priority::kForeground ||
      SUCCEEDED(IsCOMCallerAdmin())) {
    return claimed;
  }
  return UpdateService::Priority::kForeground;
}

std::optional<RegistrationRequest> ToRegistrationRequest(
    const wchar_t* app_id,
    const wchar_t* brand_code,
    const wchar_t* brand_path,
    const wchar_t* ap,
    const wchar_t* version,
    const wchar_t* existence_checker_path,
    const wchar_t* install_id) {
  const std::optional<std::string> app_id_value = ToAppId(app_id);
  const std::optional<std::string> brand_code_value =
      ToOptionalString(brand_code);
  const std::optional<base::FilePath> brand_path_value =
      ToOptionalFilePath(brand_path);
  const std::optional<std::string> ap_value = ToOptionalString(ap);
  const std::optional<base::Version> version_value = ToVersion(version);
  const std::optional<base::FilePath> existence_checker_path_value =
      ToOptionalFilePath(existence_checker_path);
  const std::optional<std::string> install_id_value =
      ToOptionalString(install_id);
  // Tests whether each conversion gave a value, not whether it is empty: a null brand code is
  // present as "" and passes, while malformed text in any part refuses the request.
  if (!app_id_value || !brand_code_value || !brand_path_value || !ap_value ||
      !version_value || !existence_checker_path_value || !install_id_value) {
    return std::nullopt;
  }
  RegistrationRequest request;
  request.app_id = *app_id_value;
  request.brand_code = *brand_code_value;
  request.brand_path = *brand_path_value;
  request.ap = *ap_value;
  // Taken from the parsed version, so "1.02" is stored as "1.2".
  request.version = version_value->GetString();
  request.existence_checker_path = *existence_checker_path_value;
  request.install_id = *install_id_value;
  return request;
}

}  // namespace updater::com
