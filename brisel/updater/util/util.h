// Names the updater gives itself to the outside.
#ifndef BRISEL_UPDATER_UTIL_UTIL_H_
#define BRISEL_UPDATER_UTIL_UTIL_H_

#include <string>

namespace base {
class Version;
}

namespace updater {

// The user agent of every HTTP request: "QuorviaUpdater <version>".
std::string GetUpdaterUserAgent(const base::Version& version);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_UTIL_H_
