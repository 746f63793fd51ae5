// The installer data file, apart from the rest of util.cc: it needs the
// envelope (and with it the AEAD and the crypto library), which programs
// that only use the paths and names of util.cc never run.
#include <span>
#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/path_for_log.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "brisel/updater/util/util.h"
#include "ferrow/components/ferrow_crypt/envelope.h"

namespace updater {

std::optional<base::FilePath> WriteInstallerDataToTempFile(
    const base::FilePath& directory,
    const std::string& installer_data) {
  // The data may hold what the application's installer keeps secret, which
  // is why the file is sealed: the log gets its size, never its content.
  VLOG(2) << "WriteInstallerDataToTempFile"
          << ": " << base::PathForLog(directory) << ": "
          << installer_data.size() << " bytes of installer data";
  if (!base::DirectoryExists(directory) || installer_data.empty()) {
    return std::nullopt;
  }
  base::FilePath path;
  base::File file = base::CreateAndOpenTemporaryFileInDir(
      directory, &path, 0, base::FilePath::StringType());
  if (!file.IsValid()) {
    return std::nullopt;
  }
  std::string sealed;
  if (!ferrow::crypt::EncryptString("\xEF\xBB\xBF" + installer_data, &sealed)) {
    VLOG(1) << "WriteInstallerDataToTempFile"
            << " ferrow::crypt::EncryptString failed";
    return std::nullopt;
  }
  if (!file.WriteAndCheck(
          0, std::span(reinterpret_cast<const uint8_t*>(sealed.data()),
                       sealed.size()))) {
    VLOG(2) << "WriteInstallerDataToTempFile"
            << " failed to write file";
    return std::nullopt;
  }
  file.Close();
  return path;
}

}  // namespace updater
