// The key paths of applications and of the updater, apart from the code that
// reads and writes under them: a program that only names a key (the custom
// actions of a library) links none of the registration code.
#include "brisel/updater/util/app_registry.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/app_ids.h"

namespace updater {
namespace {

std::wstring KeyName(std::wstring_view app_id) {
  std::wstring name(app_id);
  std::replace(name.begin(), name.end(), L'\\', L'_');
  return name;
}

}  // namespace

std::wstring GetAppClientsKey(std::string_view app_id) {
  return GetAppClientsKey(base::ConvertUTF8ToWide(app_id));
}
std::wstring GetAppClientsKey(std::wstring_view app_id) {
  return kClientsKey + KeyName(app_id);
}
std::wstring GetAppClientStateKey(std::string_view app_id) {
  return GetAppClientStateKey(base::ConvertUTF8ToWide(app_id));
}
std::wstring GetAppClientStateKey(std::wstring_view app_id) {
  return kClientStateKey + KeyName(app_id);
}
std::wstring GetAppClientStateMediumKey(std::string_view app_id) {
  return GetAppClientStateMediumKey(base::ConvertUTF8ToWide(app_id));
}
std::wstring GetAppClientStateMediumKey(std::wstring_view app_id) {
  return kClientStateMediumKey + KeyName(app_id);
}
std::wstring GetAppCohortKey(std::string_view app_id) {
  return GetAppCohortKey(base::ConvertUTF8ToWide(app_id));
}
std::wstring GetAppCohortKey(std::wstring_view app_id) {
  return GetAppClientStateKey(app_id) + L"\\" + kRegKeyCohort;
}
std::wstring GetAppCommandKey(std::wstring_view app_id,
                              std::wstring_view command_id) {
  return GetAppClientsKey(app_id) + L"\\" + kRegKeyCommands + L"\\" +
         std::wstring(command_id);
}
std::wstring GetUpdaterClientsKey() {
  return GetAppClientsKey(std::wstring_view(kUpdaterAppIdWide));
}
std::wstring GetUpdaterClientStateKey() {
  return GetAppClientStateKey(std::wstring_view(kUpdaterAppIdWide));
}

}  // namespace updater
