// The embedder's installer of an unpacked package, and the parameters one
// install passes through to it.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_

#include <memory>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

// Built by the install operation from the answer's pipeline; the update
// client hands it to the installer unchanged.
struct InstallParams {
  std::string run;
  std::string arguments;
  std::string server_install_data;
};

class CrxInstaller : public base::ThreadSafeRefCounted<CrxInstaller> {
 public:
  struct Result {
    Result() = default;
    explicit Result(const CategorizedError& error) : result(error) {}

    bool operator==(const Result&) const = default;

    CategorizedError result;
    // A text for the user; empty means the text comes from the error code.
    std::string installer_text;
    // A command line the installer asked to run after success.
    std::string installer_cmd_line;
  };

  using ProgressCallback = base::RepeatingCallback<void(int progress)>;
  using Callback = base::OnceCallback<void(const Result& result)>;

  CrxInstaller() = default;
  CrxInstaller(const CrxInstaller&) = delete;
  CrxInstaller& operator=(const CrxInstaller&) = delete;

  // Installs asynchronously; `done` runs exactly once. `public_key` is the
  // base64 text of the package's key.
  virtual void Install(const base::FilePath& unpack_path,
                       const std::string& public_key,
                       std::unique_ptr<InstallParams> install_params,
                       ProgressCallback progress_callback,
                       Callback done) = 0;

  // The path of a file of the installed application, when it has one.
  virtual std::optional<base::FilePath> GetInstalledFile(
      const std::string& file) = 0;

  virtual bool Uninstall() = 0;

 protected:
  friend class base::ThreadSafeRefCounted<CrxInstaller>;
  virtual ~CrxInstaller() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_
