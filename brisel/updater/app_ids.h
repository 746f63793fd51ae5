// The application ids the updater treats as its own.
#ifndef BRISEL_UPDATER_APP_IDS_H_
#define BRISEL_UPDATER_APP_IDS_H_

#include <string_view>

namespace updater {

// The updater itself.
inline constexpr char kUpdaterAppId[] = "{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
inline constexpr wchar_t kUpdaterAppIdWide[] =
    L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
// The enterprise companion.
inline constexpr char kCompanionAppId[] =
    "{d6acc642-8982-441d-949b-312d5ccb559f}";
// The legacy updater's own registration, skipped by the registration
// import.
inline constexpr char kLegacyUpdaterAppId[] =
    "{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}";
inline constexpr wchar_t kLegacyUpdaterAppIdWide[] =
    L"{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}";
inline constexpr char kPlatformExperienceHelperAppId[] =
    "@PLATFORM_EXPERIENCE_HELPER_APPID@";

// The updater, the companion or the legacy updater, ignoring ASCII case.
bool IsUpdaterOrCompanionApp(std::string_view app_id);
// The same, or the platform experience helper.
bool IsUpdaterOrHelperApp(std::string_view app_id);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_IDS_H_
