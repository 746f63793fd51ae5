// How a file path is written into a log message: between single quotes
// while INFO messages are logged, else "(redacted)", so user paths stay out
// of logs that are not meant to show them.
#ifndef BASE_FILES_PATH_FOR_LOG_H_
#define BASE_FILES_PATH_FOR_LOG_H_

#include <string>

#include "base/files/file_path.h"

namespace base {

std::string PathForLog(const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_PATH_FOR_LOG_H_
