#include "ferrow/updater/app/server/win/ferrow_com_classes.h"

#include <wrl/client.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/bind_post_task.h"
#include "base/values.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/update_service.h"

namespace ferrow {
namespace {

using Microsoft::WRL::ComPtr;

// The JSON options of both calls.
constexpr int kJsonOptions = 52;
constexpr size_t kJsonMaxDepth = 200;
// Texts of this many UTF-16 units or more are refused.
constexpr size_t kMaxJsonLength = 16384;

// The parsed value of an argument, or none when it is refused.
std::optional<base::Value> ParseArgument(LPCWSTR text) {
  if (!text) {
    return std::nullopt;
  }
  const size_t length = std::wcslen(text);
  if (length >= kMaxJsonLength) {
    return std::nullopt;
  }
  const std::wstring_view wide(text, length);
  if (!base::IsStringAscii(wide)) {
    return std::nullopt;
  }
  return base::JsonReader::Read(base::NarrowAscii(wide), kJsonOptions,
                                kJsonMaxDepth);
}

// Runs the caller's callback with the service's result on a pool sequence
// of its own, holding the callback until then. No callback: nothing runs.
base::OnceCallback<void(int)> MakeReply(const char* log_prefix,
                                        IUpdaterCallback* callback) {
  if (!callback) {
    return base::BindOnce([](int) {});
  }
  return base::BindPostTask(
      updater::com::CreateReplySequence(),
      base::BindOnce(
          [](const char* log_prefix, ComPtr<IUpdaterCallback> callback,
             int result) {
            const HRESULT hr = callback->Run(result);
            FERROW_VLOG(2) << log_prefix << "IUpdaterCallback::Run returned "
                           << std::hex << hr;
          },
          log_prefix, ComPtr<IUpdaterCallback>(callback)),
      FROM_HERE);
}

using ServiceCall = void (
    updater::UpdateService::*)(base::Value, base::OnceCallback<void(int)>);

void PostToService(ServiceCall call,
                   base::Value value,
                   base::OnceCallback<void(int)> reply) {
  updater::PostRpcTaskToServer(base::BindOnce(
      [](ServiceCall call, base::Value value,
         base::OnceCallback<void(int)> reply) {
        const base::SharedRef<updater::UpdateService> service =
            updater::GetAppServerWinInstance()->update_service();
        if (!service) {
          std::move(reply).Run(-1);
          return;
        }
        ((*service).*call)(std::move(value), std::move(reply));
      },
      call, std::move(value), std::move(reply)));
}

}  // namespace

IFACEMETHODIMP FerrowUpdaterImpl::SetPrefs(LPCWSTR prefs,
                                           IUpdaterCallback* callback) {
  // The preferences include the machine's update policy and the
  // feature-flag identity: in the system scope only an administrator sets
  // them for every user.
  if (FAILED(updater::com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  std::optional<base::Value> value = ParseArgument(prefs);
  if (!value || !value->is_dict()) {
    return E_INVALIDARG;
  }
  PostToService(&updater::UpdateService::FerrowSetPrefs, std::move(*value),
                MakeReply("FerrowUpdaterImpl::SetPrefs. ", callback));
  return S_OK;
}

IFACEMETHODIMP FerrowUpdaterImpl::SendLogMessages(LPCWSTR messages,
                                                  IUpdaterCallback* callback) {
  // The records go out in the machine's telemetry, under its identity: in
  // the system scope only an administrator speaks for the machine.
  if (FAILED(updater::com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  std::optional<base::Value> value = ParseArgument(messages);
  if (!value || !value->is_list()) {
    return E_INVALIDARG;
  }
  for (const base::Value& element : value->GetList()) {
    if (!element.is_dict()) {
      return E_INVALIDARG;
    }
  }
  PostToService(&updater::UpdateService::FerrowSendLogMessages,
                std::move(*value),
                MakeReply("FerrowUpdaterImpl::SendLogMessages. ", callback));
  return S_OK;
}

void InstallFerrowUpdaterCreator() {
  updater::SetFerrowUpdaterCreator(
      &updater::CreateComObject<FerrowUpdaterImpl>);
}

}  // namespace ferrow
