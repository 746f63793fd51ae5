#include "brisel/updater/update_service.h"

#include <algorithm>

namespace updater {

UpdateState::UpdateState() = default;
UpdateState::UpdateState(const UpdateState&) = default;
UpdateState::UpdateState(UpdateState&&) = default;
UpdateState& UpdateState::operator=(const UpdateState&) = default;
UpdateState& UpdateState::operator=(UpdateState&&) = default;
UpdateState::~UpdateState() = default;

AppState::AppState() = default;
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) = default;
AppState& AppState::operator=(const AppState&) = default;
AppState& AppState::operator=(AppState&&) = default;
AppState::~AppState() = default;

UpdaterState::UpdaterState() = default;
UpdaterState::UpdaterState(const UpdaterState&) = default;
UpdaterState::UpdaterState(UpdaterState&&) = default;
UpdaterState& UpdaterState::operator=(const UpdaterState&) = default;
UpdaterState& UpdaterState::operator=(UpdaterState&&) = default;
UpdaterState::~UpdaterState() = default;

int32_t ProgressPercent(int64_t done, int64_t total) {
  if (done == -1 || total == 0 || total == -1) {
    return -1;
  }
  const double ratio = std::clamp(
      static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  return static_cast<int32_t>(ratio * 100);
}

}  // namespace updater
