// An update service for the legacy objects' tests that records each call
// and keeps its state and completion callbacks, so that a test reports
// states and results when it chooses. Used on the main sequence only.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_FAKE_UPDATE_SERVICE_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_FAKE_UPDATE_SERVICE_H_

#include <string>
#include <vector>

#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"

namespace updater::test {

// The three record vectors have no lock, which is why calls and reads have to stay on one
// sequence. Records pile up in call order for the object's lifetime; no member clears them.
class FakeUpdateService : public UpdateService {
 public:
  // One pending operation. Fields that the recorded member does not receive keep their defaults,
  // so read them together with `kind`: an "install" entry shows policy kNotAllowed although its
  // caller passed no policy.
  struct Call {
    Call();
    Call(Call&&);
    Call& operator=(Call&&);
    ~Call();

    // "check", "update" or "install".
    std::string kind;
    std::string app_id;
    // Set for "update" and "install"; empty for "check".
    std::string install_data_index;
    Priority priority = Priority::kUnknown;
    PolicySameVersionUpdate policy = PolicySameVersionUpdate::kNotAllowed;
    std::string language;
    // Filled for "install" only; its app_id equals the field above.
    RegistrationRequest registration;
    StateChangeCallback state_update;
    // Ends the operation when the test runs it. This class never runs it, so the caller waits
    // until then.
    Callback callback;
  };

  // Mutable, so that a test can move callbacks out of an entry. Running one may make the caller
  // start another operation, whose push_back can reallocate the vector and leave references to
  // entries dangling; moving the callback into a local first avoids that.
  std::vector<Call>& calls() { return calls_; }
  // One entry for each FetchPolicies call, oldest first, with equal reasons repeated.
  const std::vector<int>& fetch_reasons() const { return fetch_reasons_; }
  const std::vector<std::string>& canceled() const { return canceled_; }

  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override;
  // Runs `callback` with 0 before returning, so callers must cope with being answered inside their
  // own call.
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override;
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override;
  void UpdateAll(StateChangeCallback state_update, Callback callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override;
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override;
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  // Private because references own the object: it is held through base::SharedRef, and cannot live
  // on the stack or be deleted directly.
  ~FakeUpdateService() override;

  std::vector<Call> calls_;
  std::vector<int> fetch_reasons_;
  std::vector<std::string> canceled_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TEST_FAKE_UPDATE_SERVICE_H_
