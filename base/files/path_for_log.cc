#include "base/files/path_for_log.h"

#include "base/logging.h"

namespace base {

std::string PathForLog(const FilePath& path) {
  if (!logging::ShouldLog(logging::LOGGING_INFO))
    return "(redacted)";
  // Built by appending: GCC 12's restrict check misreads a literal
  // concatenation here at -O3.
  std::string quoted(1, '\'');
  quoted.append(path.ToUTF8()).push_back('\'');
  return quoted;
}

}  // namespace base
