/*
 * Decides at each call, from the current log level, whether a path is spelled out.
 */
#include "third_party/zlib/zembla/zip_log_util.h"

#include "base/logging.h"

namespace zip {

std::string RedactedPath(const base::FilePath& path) {
  if (!logging::ShouldLog(logging::LOGGING_INFO))
    return "(redacted)";
  std::string quoted = "'";
  quoted.append(path.ToUTF8()).push_back('\'');
  return quoted;
}

}  // namespace zip
