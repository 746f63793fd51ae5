/*
 * Reads and resets a per-app activity flag in the registry. System scope covers the users found
 * under HKEY_USERS, and other scopes only the user of this process under HKEY_CURRENT_USER; either
 * way ActivityKeyPaths gives two keys per user. ActivityDataService does this work on the thread
 * pool: Answer posts CollectActive as a task and hands the resulting set of active ids to the
 * callback in the reply.
 */
#include "brisel/updater/activity/activity.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/win/registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/win_util.h"

namespace updater {
namespace {

constexpr wchar_t kActiveValue[] = L"dr";
constexpr wchar_t kLowIntegrityUserKey[] =
    L"Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER";
constexpr int kUnknownDays = -2;

// Registry calls can block, so the tasks must say so. With kSkipOnShutdown, a request that has not
// started by shutdown is dropped instead of delaying it.
base::TaskAttributes RegistryTaskAttributes() {
  return base::TaskAttributes()
      .WithPriority(base::TaskPriority::kUserBlocking)
      .MayBlock()
      .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown);
}

// The user of this process as SID text; nothing when it cannot be read.
std::optional<std::wstring> ProcessUserSid() {
  std::wstring sid;
  const HRESULT hr = GetProcessUser(nullptr, nullptr, &sid);
  if (FAILED(hr)) {
    VLOG(2) << "Failed to GetProcessUser " << hr;
    return std::nullopt;
  }
  return sid;
}

// Location A, then location B, for a user `sid` whose hive starts at
// `prefix` ("" for HKCU, "S\" under HKU).
std::vector<std::wstring> ActivityKeyPaths(const std::wstring& prefix,
                                           const std::wstring& sid,
                                           const std::string& id) {
  // With the prefix "S\" the second path names the user twice: once as the hive and once below
  // USER. It needs the SID even when the prefix is empty, which is why callers for the current
  // user give up without one.
  const std::wstring client_state = GetAppClientStateKey(id);
  return {prefix + client_state,
          prefix + kLowIntegrityUserKey + L"\\" + sid + L"\\" + client_state};
}

bool IsActive(HKEY root, const std::wstring& key_path) {
  base::win::RegistryKey key;
  if (key.Open(root, key_path.c_str(), Wow6432Access(KEY_QUERY_VALUE)) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The flag counts as set when it is the string "1" or the number 1. A missing key, a missing
  // value or other content means not active.
  std::wstring text;
  if (key.ReadValue(kActiveValue, &text) == ERROR_SUCCESS && text == L"1") {
    return true;
  }
  DWORD number = 0;
  return key.ReadValueDW(kActiveValue, &number) == ERROR_SUCCESS &&
         number == 1;
}

// Resets a value that is already there and creates neither key nor value. KEY_QUERY_VALUE is
// requested along with write access for the HasValue check. Failures are only logged, so the flag
// may still be set afterwards.
void Clear(HKEY root, const std::wstring& key_path) {
  base::win::RegistryKey key;
  if (key.Open(root, key_path.c_str(),
               Wow6432Access(KEY_QUERY_VALUE | KEY_SET_VALUE)) !=
      ERROR_SUCCESS) {
    VLOG(3) << "Failed to open activity key with write for " << key_path;
    return;
  }
  if (!key.HasValue(kActiveValue)) {
    return;
  }
  // Written as a string even if the value was a number before; IsActive accepts both types, and
  // "0" matches neither test.
  const LONG result = key.WriteValueString(kActiveValue, L"0");
  if (result != ERROR_SUCCESS) {
    VLOG(2) << "Failed to clear activity key for " << key_path << ": "
            << result;
  }
}

// Every user of HKEY_USERS with the start of its hive's paths.
std::vector<std::pair<std::wstring, std::wstring>> MachineUsers() {
  std::vector<std::pair<std::wstring, std::wstring>> users;
  // HKEY_USERS holds the hives that are currently loaded, so users whose profile is not loaded are
  // missed. Names are not filtered: an entry such as .DEFAULT is treated like a SID, and its keys
  // simply fail to open if absent.
  for (base::win::RegistryKeyIterator it(HKEY_USERS, L""); it.Valid();
       it.Advance()) {
    users.emplace_back(it.Name(), std::wstring(it.Name()) + L"\\");
  }
  return users;
}

std::set<std::string> CollectActive(UpdaterScope scope,
                                    const std::vector<std::string>& ids,
                                    bool clear) {
  std::set<std::string> active;
  for (const std::string& id : ids) {
    // The flag must be read before it is cleared, or each id would look inactive. If an id is
    // listed twice with `clear` set, the second pass may read 0, but the set still holds the id
    // from the first.
    if (GetActiveBit(scope, id)) {
      active.insert(id);
    }
    if (clear) {
      ClearActiveBit(scope, id);
    }
  }
  return active;
}

void Answer(update_client::ActivityDataService::Callback callback,
            const std::vector<std::string>& ids,
            UpdaterScope scope,
            bool clear) {
  // Shared by the task, which fills it, and the reply, which runs after the task and reads it, so
  // no lock is needed. BindOnce stores its own copy of `ids`, so the caller's vector may go away
  // once this returns.
  auto result = std::make_shared<std::set<std::string>>();
  base::PostTaskAndReplyOnPool(
      FROM_HERE, RegistryTaskAttributes(),
      base::BindOnce(
          [](std::shared_ptr<std::set<std::string>> result, UpdaterScope scope,
             std::vector<std::string> ids, bool clear) {
            *result = CollectActive(scope, ids, clear);
          },
          result, scope, ids, clear),
      base::BindOnce(
          [](std::shared_ptr<std::set<std::string>> result,
             update_client::ActivityDataService::Callback callback) {
            std::move(callback).Run(*result);
          },
          result, std::move(callback)));
}

}  // namespace

bool GetActiveBit(UpdaterScope scope, const std::string& id) {
  if (scope == UpdaterScope::kSystem) {
    // One active user is enough, so the search stops at the first hit.
    for (const auto& [sid, prefix] : MachineUsers()) {
      for (const std::wstring& path : ActivityKeyPaths(prefix, sid, id)) {
        if (IsActive(HKEY_USERS, path)) {
          return true;
        }
      }
    }
    return false;
  }
  const std::optional<std::wstring> sid = ProcessUserSid();
  if (!sid) {
    return false;
  }
  bool active = false;
  // IsActive stands on the left of || because the other order would skip the second key after a
  // hit in the first.
  for (const std::wstring& path : ActivityKeyPaths(L"", *sid, id)) {
    // Both locations are always looked at.
    active = IsActive(HKEY_CURRENT_USER, path) || active;
  }
  return active;
}

void ClearActiveBit(UpdaterScope scope, const std::string& id) {
  if (scope == UpdaterScope::kSystem) {
    // Unlike the search in GetActiveBit, this does not stop early: a flag left at any one location
    // would keep the app active.
    for (const auto& [sid, prefix] : MachineUsers()) {
      for (const std::wstring& path : ActivityKeyPaths(prefix, sid, id)) {
        Clear(HKEY_USERS, path);
      }
    }
    return;
  }
  const std::optional<std::wstring> sid = ProcessUserSid();
  if (!sid) {
    return;
  }
  for (const std::wstring& path : ActivityKeyPaths(L"", *sid, id)) {
    Clear(HKEY_CURRENT_USER, path);
  }
}

ActivityDataService::ActivityDataService(UpdaterScope scope) : scope_(scope) {}

ActivityDataService::~ActivityDataService() = default;

// Returns before the answer is known. Only the value of scope_ is passed on, not `this`, so the
// service need not outlive the request.
void ActivityDataService::GetActiveBits(const std::vector<std::string>& ids,
                                        Callback callback) const {
  Answer(std::move(callback), ids, scope_, /*clear=*/false);
}

void ActivityDataService::GetAndClearActiveBits(
    const std::vector<std::string>& ids,
    Callback callback) {
  Answer(std::move(callback), ids, scope_, /*clear=*/true);
}

// The same constant for any id; no activity dates are looked up here or in the roll call
// counterpart.
int ActivityDataService::GetDaysSinceLastActive(const std::string&) const {
  return kUnknownDays;
}

int ActivityDataService::GetDaysSinceLastRollCall(const std::string&) const {
  return kUnknownDays;
}

}  // namespace updater
