#include "brisel/updater/util/util.h"

#include "base/version.h"

namespace updater {

std::string GetUpdaterUserAgent(const base::Version& version) {
  return "QuorviaUpdater " + version.GetString();
}

}  // namespace updater
