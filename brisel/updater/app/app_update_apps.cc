/*
 * Updates the applications of one scope in turn and writes a console line for each reported state
 * and result. Initialize first connects the standard streams to a console, since Print writes to
 * stdout. FirstTaskRun then fetches the application list once, and UpdateNext walks it: an
 * update's completion callback calls UpdateNext with the remaining entries, so one update ends
 * before the next is requested. The two line-building functions at the end touch no console, which
 * lets them be tested alone.
 */
#include "brisel/updater/app/app_update_apps.h"

#include <windows.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/util/win_util.h"

namespace updater {
namespace {

// Puts a backslash before each inner quote or backslash, so the id x"y\z comes out as "x\"y\\z".
std::string Quoted(const std::string& app_id) {
  std::string quoted = "\"";
  for (char c : app_id) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

void Print(const std::string& line) {
  // Flushed line by line, so progress shows at once and does not wait in the stream's buffer.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class AppUpdateApps : public App {
 public:
  explicit AppUpdateApps(ServiceClients clients)
      : clients_(std::move(clients)) {}

 private:
  ~AppUpdateApps() override = default;

  int Initialize() override {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && !::AllocConsole()) {
      // Read before LOG, which may make Windows calls that overwrite the thread's last error.
      const DWORD error = ::GetLastError();
      LOG(ERROR) << "No console to attach or allocate: " << error;
      return static_cast<int>(error);
    }
    // Attaching a console does not redirect C streams that are already set up, so each one is
    // reopened on a console device; CONOUT$ serves both output and errors.
    struct {
      const char* device;
      const char* mode;
      FILE* stream;
    } const streams[] = {{"CONIN$", "r", stdin},
                         {"CONOUT$", "w", stdout},
                         {"CONOUT$", "w", stderr}};
    for (const auto& [device, mode, stream] : streams) {
      FILE* reopened = nullptr;
      if (const errno_t error = ::freopen_s(&reopened, device, mode, stream)) {
        LOG(ERROR) << "Cannot reopen a standard stream on " << device << ": "
                   << error;
        return error;
      }
    }
    return 0;
  }

  void FirstTaskRun() override {
    if (Scope() == UpdaterScope::kUser && WrongUserForScope(Scope())) {
      Print("The current user is not compatible with the current scope.");
      Shutdown(kErrorWrongUser);
      return;
    }
    // Kept in a member because each UpdateNext step calls it again.
    update_service_ = clients_.update_service.Run(Scope(), base::TimeDelta());
    update_service_->GetAppStates(base::BindOnce(
        &AppUpdateApps::UpdateNext, base::SharedRef<AppUpdateApps>(this)));
  }

  // With entries A and B, the first call updates A and passes on {B}, the second updates B and
  // passes on {}, and the third prints the closing line and shuts down. A failed update only
  // changes its result line: the chain goes on and the exit code is still 0.
  void UpdateNext(const std::vector<AppState>& states) {
    if (states.empty()) {
      Print("Done running `--update-apps`");
      Shutdown(0);
      return;
    }
    // Copies, because `states` belongs to the caller and the completion may run after this call
    // has returned.
    const std::string app_id = states.front().app_id;
    std::vector<AppState> rest(states.begin() + 1, states.end());
    update_service_->Update(
        app_id, "", UpdateService::Priority::kForeground,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
        base::BindRepeating(
            [](const UpdateState& state) { Print(UpdateStateLine(state)); }),
        base::BindOnce(
            [](base::SharedRef<AppUpdateApps> app, std::string app_id,
               std::vector<AppState> rest, UpdateService::Result result) {
              Print(UpdateResultLine(app_id, result));
              app->UpdateNext(rest);
            },
            base::SharedRef<AppUpdateApps>(this), app_id, std::move(rest)));
  }

  const ServiceClients clients_;
  base::SharedRef<UpdateService> update_service_;
};

}  // namespace

base::SharedRef<App> MakeAppUpdateApps(ServiceClients clients) {
  return base::MakeSharedRef<AppUpdateApps>(std::move(clients));
}

std::string UpdateStateLine(const UpdateState& state) {
  logging::LogStream line;
  line << Quoted(state.app_id);
  switch (state.state) {
    case UpdateState::State::kCheckingForUpdates:
      line << ": checking for updates...";
      break;
    case UpdateState::State::kUpdateAvailable:
      line << ": update available, version: " << state.next_version;
      break;
    case UpdateState::State::kDownloading:
      line << ": downloading update, downloaded bytes: "
           << state.downloaded_bytes << ", total bytes: " << state.total_bytes;
      break;
    case UpdateState::State::kInstalling:
      // A number, not the character of that code.
      line << ": installing update: "
           << static_cast<int>(state.install_progress);
      break;
    case UpdateState::State::kUpdated:
      line << ": updated version: " << state.next_version;
      break;
    case UpdateState::State::kNoUpdate:
      line << ": up-to-date.";
      break;
    case UpdateState::State::kUpdateError:
      line << ": update failed"
           << ", error code: " << state.error_code
           << ", extra code: " << state.extra_code1;
      break;
    case UpdateState::State::kDecompressing:
      line << ": decompressing update...";
      break;
    case UpdateState::State::kPatching:
      line << ": applying patches...";
      break;
    // Reached by states without a text of their own, such as kNotStarted, which prints as its
    // name.
    default:
      line << ": update state: ";
      WriteUpdateStateName(line, state.state);
      break;
  }
  return line.TakeText();
}

std::string UpdateResultLine(const std::string& app_id,
                             UpdateService::Result result) {
  logging::LogStream line;
  line << Quoted(app_id);
  if (result == UpdateService::Result::kSuccess) {
    line << ": update completed successfully";
  } else {
    line << ": update failed, result = ";
    // Handles a value outside the enumeration too, by printing its number.
    WriteResultName(line, result);
  }
  return line.TakeText();
}

}  // namespace updater
