#include "brisel/updater/app_ids.h"

#include "base/strings/string_util.h"

namespace updater {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

}  // namespace

bool IsUpdaterOrCompanionApp(std::string_view app_id) {
  return EqualsIgnoringAsciiCase(app_id, kUpdaterAppId) ||
         EqualsIgnoringAsciiCase(app_id, kCompanionAppId) ||
         EqualsIgnoringAsciiCase(app_id, kLegacyUpdaterAppId);
}

bool IsUpdaterOrHelperApp(std::string_view app_id) {
  return IsUpdaterOrCompanionApp(app_id) ||
         EqualsIgnoringAsciiCase(app_id,
                                          kPlatformExperienceHelperAppId);
}

}  // namespace updater
