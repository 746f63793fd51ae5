/*
 * Installs by replacing a fixed directory with the unpacked files, then runs the done callback
 * before Install returns. The key, install parameters and progress callback are ignored. Looking
 * up an installed file yields nothing, and uninstalling reports failure.
 */
#include "components/update_client/test/copy_installer.h"

#include <utility>

#include "base/files/file_util.h"

namespace update_client::test {

CopyInstaller::CopyInstaller(base::FilePath install_dir)
    : install_dir_(std::move(install_dir)) {}

CopyInstaller::~CopyInstaller() = default;

void CopyInstaller::Install(const base::FilePath& unpack_path,
                            const std::string&,
                            std::unique_ptr<InstallParams>,
                            ProgressCallback,
                            Callback done) {
  // Deleting first keeps files that only an earlier install had from surviving beside the new
  // copy.
  base::DeletePathRecursively(install_dir_);
  const bool copied =
      base::DoCopyDirectory(unpack_path, install_dir_, /*recursive=*/true,
                            /*fail_if_exists=*/false);
  std::move(done).Run(copied ? Result()
                             : Result(CategorizedError{ErrorCategory::kInstall,
                                                       10, 0}));
}

std::optional<base::FilePath> CopyInstaller::GetInstalledFile(
    const std::string&) {
  return std::nullopt;
}

bool CopyInstaller::Uninstall() {
  return false;
}

}  // namespace update_client::test
