/*
 * Presents one application to the update client: it describes the application as a CrxComponent
 * and later runs the installer from the unpacked package. MakeCrxComponent looks up the installed
 * version on a pool thread, and the reply stores the facts in app_info_ and fills in the
 * component, which refers back to this object as its installer. Install moves to a pool thread as
 * well, where InstallHelper checks the installer's path, writes the installer data, runs the
 * installer and turns its outcome into a Result. After a failure the package's log files are
 * copied into the log before the callback runs.
 */
#include "brisel/updater/app/installer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/usage_stats_permissions.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/action_handler.h"
#include "brisel/updater/win/installer_api.h"
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"

namespace updater {
namespace {

// An installer that is not done within this time has failed.
constexpr base::TimeDelta kInstallerTimeout = base::Seconds(900);

// The install's own failures, reported in the installer category of the
// update client's install step.
constexpr int kErrorInvalidInstallerFilename = static_cast<int>(0x80040900);
// This and the next code both go with kErrorInvalidInstallerFilename and tell its two causes
// apart: nothing named to run, or a path that was refused.
constexpr int kExtraNoInstallParams = 74101;
constexpr int kExtraInstallerPathOutsideUnpackDir = 75084;

// The tail of a ".log" file that a failed install writes into the log.
constexpr int64_t kMaxLogDumpBytes = 64 * 1024;

// The category is what marks the result as a failure: InstallWithSyncPrimitives dumps the logs for
// any category but kNone.
update_client::CrxInstaller::Result InstallError(int code, int extra) {
  return update_client::CrxInstaller::Result(update_client::CategorizedError{
      update_client::ErrorCategory::kInstall, code, extra});
}

// The last kMaxLogDumpBytes of the file; empty when it cannot be read.
std::string ReadLogTail(const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    return std::string();
  }
  const int64_t length = file.GetLength();
  // A failed length query gives a negative number, so this covers it together with the empty file.
  if (length <= 0) {
    return std::string();
  }
  // For a file of 100000 bytes, `size` is 65536 and the read starts at offset 34464; a file of
  // 10000 bytes is read whole from offset 0.
  const int64_t size = std::min(length, kMaxLogDumpBytes);
  std::string contents(static_cast<size_t>(size), '\0');
  const int read =
      file.Read(length - size, contents.data(), static_cast<int>(size));
  // Cuts the buffer to what was read, so a short or failed read leaves no zero bytes in the log.
  contents.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return contents;
}

// Compares the final extension without regard to case: "setup.1.LOG" is dumped, "setup.log.1" is
// not. The output is at verbosity 2, so a log kept at a lower level has none of it.
void DumpLogFiles(const base::FilePath& unpack_path) {
  base::FileEnumerator(unpack_path, /*recursive=*/true,
                       base::FileEnumerator::kFiles)
      .ForEach([](const base::FilePath& path) {
        if (base::ToLowerAscii(path.GetFinalExtension()) != L".log") {
          return;
        }
        VLOG(2) << "===== Begin log file: " << path;
        VLOG(2) << ReadLogTail(path);
        VLOG(2) << "===== End log file: " << path;
      });
}

// The looked-up facts of the application, on a pool thread.
AppInfo LookUpAppInfo(UpdaterScope scope,
                      const std::string& app_id,
                      const std::string& ap,
                      const std::string& brand,
                      const std::string& lang,
                      const base::Version& persisted_version,
                      const base::FilePath& ecp) {
  // The installer's own record of what is installed wins over ours.
  base::Version version =
      ReadRegisteredAppVersion(scope, app_id, persisted_version);
  if (!version.IsValid()) {
    version = base::Version("0.0.0.0");
  }
  // AppInfo takes lang before brand, this function brand before lang. Both are strings, so the
  // compiler would not notice a swap here or in the call that binds the arguments.
  return AppInfo(scope, app_id, ap, lang, brand, version, ecp);
}

}  // namespace

AppInfo::AppInfo(UpdaterScope scope,
                 const std::string& app_id,
                 const std::string& ap,
                 const std::string& lang,
                 const std::string& brand,
                 const base::Version& version,
                 const base::FilePath& ecp)
    : scope(scope),
      app_id(app_id),
      ap(ap),
      lang(lang),
      brand(brand),
      version(version),
      ecp(ecp) {}
AppInfo::AppInfo(const AppInfo&) = default;
AppInfo& AppInfo::operator=(const AppInfo&) = default;
AppInfo::~AppInfo() = default;

// Judges the name by its text alone and does not look at the disk. "setup.exe" gives a path. A
// colon rules out drive letters such as "C:\x.exe" and stream names, a leading slash or backslash
// rules out rooted and network paths, and a zero byte is refused because Windows would end the
// path there.
std::optional<base::FilePath> InstallerPathInUnpackDirectory(
    const base::FilePath& unpack_path,
    const std::string& run) {
  // The name comes from the update server: only a relative path below the
  // unpack directory may be run.
  if (run.empty() || run.find(':') != std::string::npos ||
      run.find('\0') != std::string::npos || run.front() == '\\' ||
      run.front() == '/') {
    return std::nullopt;
  }
  const base::FilePath path = unpack_path.Append(base::ConvertUTF8ToWide(run));
  // Looks at the whole joined path, so "a\..\b.exe" is refused although it would stay inside, and
  // so is any name when unpack_path itself contains "..".
  if (path.ReferencesParent()) {
    return std::nullopt;
  }
  return path;
}

// app_info_ starts with just the scope and the app id; its other fields stay empty until
// MakeCrxComponentFromAppInfo replaces it.
Installer::Installer(
    const std::string& app_id,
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
    std::optional<std::vector<uint8_t>> public_key_hash)
    : updater_scope_(GetUpdaterScope()),
      app_id_(app_id),
      client_install_data_(client_install_data),
      install_data_index_(install_data_index),
      install_source_(install_source),
      rollback_allowed_(rollback_allowed),
      zel_delay_(zel_delay),
      major_version_rollout_(major_version_rollout),
      minor_version_rollout_(minor_version_rollout),
      target_channel_(target_channel),
      target_version_prefix_(target_version_prefix),
      update_disabled_(update_disabled),
      policy_same_version_update_(policy_same_version_update),
      persisted_data_(std::move(persisted_data)),
      crx_format_requirement_(crx_format_requirement),
      public_key_hash_(std::move(public_key_hash)),
      app_info_(updater_scope_,
                app_id,
                std::string(),
                std::string(),
                std::string(),
                base::Version(),
                base::FilePath()) {}

Installer::~Installer() = default;

// The persisted data is read here, while the arguments are bound, and only LookUpAppInfo runs on
// the pool, where it may block. The reply holds a reference, so this object lives until `callback`
// has run.
void Installer::MakeCrxComponent(
    base::OnceCallback<void(const update_client::CrxComponent&)> callback) {
  // The ap and brand paths and keys are not consulted on this platform.
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("MakeCrxComponent", __FILE__, __LINE__),
      base::TaskAttributes().MayBlock(),
      base::BindOnce(&LookUpAppInfo, updater_scope_, app_id_,
                     persisted_data_->GetAp(app_id_),
                     persisted_data_->GetBrandCode(app_id_),
                     persisted_data_->GetLang(app_id_),
                     persisted_data_->GetProductVersion(app_id_),
                     persisted_data_->GetExistenceCheckerPath(app_id_)),
      base::BindOnce(&Installer::MakeCrxComponentFromAppInfo,
                     base::SharedRef<Installer>(this), std::move(callback)));
}

void Installer::MakeCrxComponentFromAppInfo(
    base::OnceCallback<void(const update_client::CrxComponent&)> callback,
    const AppInfo& app_info) {
  VLOG(1) << "MakeCrxComponentFromAppInfo"
          << " for " << app_id_;
  app_info_ = app_info;

  update_client::CrxComponent component;
  // The component shares ownership of this object, which therefore lives at least as long as the
  // component does.
  component.installer = base::SharedRef<update_client::CrxInstaller>(this);
  component.action_handler = MakeActionHandler();
  component.requires_network_encryption = false;
  component.crx_format_requirement =
      static_cast<update_client::VerifierFormat>(crx_format_requirement_);
  if (public_key_hash_) {
    component.pk_hash = *public_key_hash_;
  }
  component.app_id = app_id_;
  component.name = app_id_;
  // Installer data from the caller replaces what the server would choose.
  if (client_install_data_.empty()) {
    component.install_data_index = install_data_index_;
  }
  component.ap = app_info.ap;
  component.brand = app_info.brand;
  component.lang = app_info.lang;
  component.version = app_info.version;
  component.fingerprint = persisted_data_->GetFingerprint(app_id_);
  component.channel = target_channel_;
  component.target_version_prefix = target_version_prefix_;
  component.rollback_allowed = rollback_allowed_;
  component.zel_delay = zel_delay_;
  // The policy becomes a yes or no: every value other than kAllowed counts as no.
  component.same_version_update_allowed =
      policy_same_version_update_ ==
      UpdateService::PolicySameVersionUpdate::kAllowed;
  component.updates_enabled = !update_disabled_;
  component.install_source = install_source_;
  // Tests whether a value is present, not whether it is nonzero: a rollout of 0 is sent as "0",
  // while an absent one adds no attribute.
  if (major_version_rollout_) {
    component.installer_attributes.emplace(
        "major_version_rollout_policy",
        std::to_string(*major_version_rollout_));
  }
  if (minor_version_rollout_) {
    component.installer_attributes.emplace(
        "minor_version_rollout_policy",
        std::to_string(*minor_version_rollout_));
  }
  if (const std::optional<std::string> track = ferrow::GetGradualRolloutTrack(
          persisted_data_->GetPrefService(), app_id_)) {
    component.installer_attributes[ferrow::kGradualRolloutHintAttribute] =
        *track;
  }
  std::move(callback).Run(component);
}

void Installer::Install(
    const base::FilePath& unpack_path,
    const std::string& /*public_key*/,
    std::unique_ptr<update_client::InstallParams> install_params,
    ProgressCallback progress_callback,
    Callback callback) {
  // Returns at once; the work waits on the installer's process, hence the blocking traits. A task
  // not yet begun at shutdown is skipped, and its callback then never runs.
  base::PostTaskOnPool(
      base::Location("Install", __FILE__, __LINE__),
      base::TaskAttributes()
          .MayBlock()
          .WithBaseSyncPrimitives()
          .WithPriority(base::TaskPriority::kUserBlocking)
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown),
      base::BindOnce(&Installer::InstallWithSyncPrimitives,
                     base::SharedRef<Installer>(this), unpack_path,
                     std::move(install_params), std::move(progress_callback),
                     std::move(callback)));
}

void Installer::InstallWithSyncPrimitives(
    const base::FilePath& unpack_path,
    std::unique_ptr<update_client::InstallParams> install_params,
    ProgressCallback progress_callback,
    Callback callback) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kWillBlock);
  const Result result = InstallHelper(unpack_path, std::move(install_params),
                                      std::move(progress_callback));
  // Done before the callback, as nothing here keeps the unpack directory in place after it. The
  // callback then runs on this pool thread, not on the caller's sequence.
  if (result.result.category != update_client::ErrorCategory::kNone) {
    DumpLogFiles(unpack_path);
  }
  std::move(callback).Run(result);
}

update_client::CrxInstaller::Result Installer::InstallHelper(
    const base::FilePath& unpack_path,
    std::unique_ptr<update_client::InstallParams> install_params,
    ProgressCallback progress_callback) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kWillBlock);
  VLOG(1) << "Installing update for " << app_id_;
  if (!install_params || install_params->run.empty()) {
    return InstallError(kErrorInvalidInstallerFilename, kExtraNoInstallParams);
  }
  const std::optional<base::FilePath> installer_path =
      InstallerPathInUnpackDirectory(unpack_path, install_params->run);
  if (!installer_path) {
    LOG(ERROR) << "Refusing to run an installer outside the package: "
               << install_params->run;
    return InstallError(kErrorInvalidInstallerFilename,
                        kExtraInstallerPathOutsideUnpackDir);
  }
  // The permission is looked up only for the updater and its companion; for other applications the
  // flag is false without asking.
  const bool usage_stats_enabled = IsUpdaterOrCompanionApp(app_id_) &&
                                   AnyAppUsageStatsAllowed(updater_scope_);
  // Data from the caller wins over the server's. This matches MakeCrxComponentFromAppInfo, which
  // leaves out the data index when the caller supplied data.
  const std::string& installer_data = client_install_data_.empty()
                                          ? install_params->server_install_data
                                          : client_install_data_;
  const std::optional<base::FilePath> installer_data_file =
      WriteInstallerDataToTempFile(unpack_path, installer_data);
  // Blocks until the installer is done or kInstallerTimeout, 15 minutes, has passed. The data file
  // is optional and is passed on even when absent.
  const InstallerRunResult run = RunApplicationInstaller(
      app_info_.scope, app_info_.app_id, *installer_path,
      install_params->arguments, installer_data_file, usage_stats_enabled,
      kInstallerTimeout, std::move(progress_callback));
  // The category is converted by number, so the values used by the installer run must match those
  // of update_client::ErrorCategory.
  Result result(update_client::CategorizedError{
      static_cast<update_client::ErrorCategory>(run.error_category),
      run.error_code, run.extra_code1});
  result.installer_text = run.installer_text;
  result.installer_cmd_line = run.installer_cmd_line;
  return result;
}

// No file is offered under any name: what the installer puts on disk is not tracked here.
std::optional<base::FilePath> Installer::GetInstalledFile(const std::string&) {
  return std::nullopt;
}

// Reports failure without doing anything, so an application cannot be removed by this route.
bool Installer::Uninstall() {
  return false;
}

}  // namespace updater
