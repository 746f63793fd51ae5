// An installer for tests that copies the unpacked application into a
// directory of the test's choosing.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_COPY_INSTALLER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_COPY_INSTALLER_H_

#include <memory>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "components/update_client/crx_installer.h"

namespace update_client::test {

// Replaces `install_dir` with a copy of the unpacked application; a copy
// that fails is install error 10.
class CopyInstaller : public CrxInstaller {
 public:
  explicit CopyInstaller(base::FilePath install_dir);

  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<InstallParams> install_params,
               ProgressCallback progress_callback,
               Callback done) override;
  std::optional<base::FilePath> GetInstalledFile(
      const std::string& file) override;
  bool Uninstall() override;

 private:
  ~CopyInstaller() override;
  const base::FilePath install_dir_;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_COPY_INSTALLER_H_
