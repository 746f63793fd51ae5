// How the archive code writes a path into a log message: between single
// quotes while INFO messages are logged, else "(redacted)", so user paths
// stay out of logs that are not meant to show them.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_ZIP_LOG_UTIL_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_ZIP_LOG_UTIL_H_

#include <string>

#include "base/files/file_path.h"

namespace zip {

std::string RedactedPath(const base::FilePath& path);

}  // namespace zip

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_ZIP_LOG_UTIL_H_
