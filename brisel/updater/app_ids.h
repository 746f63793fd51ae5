// The application ids of the updater's own applications, the tests on them,
// whether an unused updater may remove itself, and the other installed
// versions with the command line that removes one of them.
#ifndef BRISEL_UPDATER_APP_IDS_H_
#define BRISEL_UPDATER_APP_IDS_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The updater itself.
inline constexpr char kUpdaterAppId[] =
    "{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
inline constexpr wchar_t kUpdaterAppIdWide[] =
    L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
// The enterprise companion, through which cloud policy is fetched.
inline constexpr char kEnterpriseCompanionAppId[] =
    "{d6acc642-8982-441d-949b-312d5ccb559f}";
// The legacy updater's own registration, skipped by the registration
// import and treated like the companion.
inline constexpr char kLegacyUpdaterAppId[] =
    "{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}";
inline constexpr wchar_t kLegacyUpdaterAppIdWide[] =
    L"{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}";
// The application through which a new version qualifies itself; not one of
// the updater's own applications.
inline constexpr char kQualificationAppId[] =
    "{75ebb90c-3fdf-4190-97ea-40411b77eb13}";

// An updater that never had applications may remove itself once its
// servers have started more often than this.
inline constexpr int32_t kMaxServerStartsBeforeFirstReg = 24;

// The updater, the companion or the legacy updater, ignoring ASCII case.
bool IsUpdaterOrCompanionApp(std::string_view app_id);
// The same, or the experience-helper application when the build names one.
bool IsUpdaterOrHelperApp(std::string_view app_id);

// Whether only the updater's own applications are registered (an empty
// list included) and the updater either had applications once or its
// servers started more than kMaxServerStartsBeforeFirstReg times.
bool ShouldUninstall(const std::vector<std::string>& app_ids,
                     int32_t server_starts,
                     bool had_apps);

// The executables of every other installed version of the scope, in the
// order the file system lists their directories; whether each exists is not
// checked.
std::vector<base::FilePath> GetVersionExecutablePaths(UpdaterScope scope);

// `executable` with "--uninstall-self", and "--system" in the system scope.
base::CommandLine MakeUninstallSelfCommandLine(
    UpdaterScope scope,
    const base::FilePath& executable);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_IDS_H_
