// The update client's installer of one registered application: it
// describes the application as a component (registered version, ap, brand,
// policies) and, once a package is unpacked, runs the application's own
// installer program from it through the Windows installer runner.
#ifndef BRISEL_UPDATER_APP_INSTALLER_H_
#define BRISEL_UPDATER_APP_INSTALLER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/version.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_installer.h"

namespace updater {

class PersistedData;

// The application facts the installer runner is given.
struct AppInfo {
  AppInfo(UpdaterScope scope,
          const std::string& app_id,
          const std::string& ap,
          const std::string& lang,
          const std::string& brand,
          const base::Version& version,
          const base::FilePath& ecp);
  AppInfo(const AppInfo&);
  AppInfo& operator=(const AppInfo&);
  ~AppInfo();

  UpdaterScope scope;
  std::string app_id;
  std::string ap;
  std::string lang;
  std::string brand;
  base::Version version;
  base::FilePath ecp;
};

class Installer : public update_client::CrxInstaller {
 public:
  Installer(const std::string& app_id,
            const std::string& client_install_data,
            const std::string& install_data_index,
            const std::string& install_source,
            const std::string& target_channel,
            const std::string& target_version_prefix,
            bool rollback_allowed,
            const std::string& zel_delay,
            std::optional<int> major_version_rollout,
            std::optional<int> minor_version_rollout,
            bool update_disabled,
            UpdateService::PolicySameVersionUpdate policy_same_version_update,
            base::SharedRef<PersistedData> persisted_data,
            int32_t crx_format_requirement,
            std::optional<std::vector<uint8_t>> public_key_hash);

  // Builds the application's component; `callback` runs on the calling
  // sequence once the registered version has been looked up.
  void MakeCrxComponent(
      base::OnceCallback<void(const update_client::CrxComponent&)> callback);

  // update_client::CrxInstaller:
  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<update_client::InstallParams> install_params,
               ProgressCallback progress_callback,
               Callback callback) override;
  std::optional<base::FilePath> GetInstalledFile(
      const std::string& file) override;
  bool Uninstall() override;

 private:
  ~Installer() override;

  void MakeCrxComponentFromAppInfo(
      base::OnceCallback<void(const update_client::CrxComponent&)> callback,
      const AppInfo& app_info);
  void InstallWithSyncPrimitives(
      const base::FilePath& unpack_path,
      std::unique_ptr<update_client::InstallParams> install_params,
      ProgressCallback progress_callback,
      Callback callback);
  Result InstallHelper(
      const base::FilePath& unpack_path,
      std::unique_ptr<update_client::InstallParams> install_params,
      ProgressCallback progress_callback);

  const UpdaterScope updater_scope_;
  const std::string app_id_;
  const std::string client_install_data_;
  const std::string install_data_index_;
  const std::string install_source_;
  const bool rollback_allowed_;
  const std::string zel_delay_;
  const std::optional<int> major_version_rollout_;
  const std::optional<int> minor_version_rollout_;
  const std::string target_channel_;
  const std::string target_version_prefix_;
  const bool update_disabled_;
  const UpdateService::PolicySameVersionUpdate policy_same_version_update_;
  base::SharedRef<PersistedData> persisted_data_;
  const int32_t crx_format_requirement_;
  const std::optional<std::vector<uint8_t>> public_key_hash_;
  // Written on the calling sequence before the component exists; read by
  // the install afterwards.
  AppInfo app_info_;
};

// The path of the installer program `run` inside `unpack_path`, or nothing
// when `run` could lead out of it: a parent component, a rooted, drive,
// UNC or device path, a ":" (which also names alternate data streams) or a
// NUL, behind which Windows would see a different name.
std::optional<base::FilePath> InstallerPathInUnpackDirectory(
    const base::FilePath& unpack_path,
    const std::string& run);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_INSTALLER_H_
