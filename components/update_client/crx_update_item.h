// The progress record of one application that the update client hands to
// its observers, and the states an application goes through.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_UPDATE_ITEM_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_UPDATE_ITEM_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>

#include "base/time/time.h"
#include "base/version.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

// kUpdated, kUpToDate and kUpdateError are final.
enum class ComponentState : int32_t {
  kNew = 0,
  kChecking = 1,
  kCanUpdate = 2,
  kDownloading = 3,
  kDecompressing = 4,
  kPatching = 5,
  // The pipeline runs: unpacking, installing, actions.
  kUpdating = 6,
  kUpdated = 7,
  kUpToDate = 8,
  kUpdateError = 9,
  // A run-action operation runs.
  kRun = 10,
};

struct CrxUpdateItem {
  CrxUpdateItem();
  CrxUpdateItem(const CrxUpdateItem&);
  CrxUpdateItem(CrxUpdateItem&&) noexcept;
  CrxUpdateItem& operator=(const CrxUpdateItem&);
  CrxUpdateItem& operator=(CrxUpdateItem&&) noexcept;
  ~CrxUpdateItem();

  ComponentState state = ComponentState::kNew;
  std::string id;
  // The description the update was started with.
  std::optional<CrxComponent> component;
  // When the application's check began.
  base::TimeTicks last_check;
  // The version the check offered.
  base::Version next_version;
  // -1: unknown.
  int64_t downloaded_bytes = -1;
  int64_t total_bytes = -1;
  // Percent; -1: unknown.
  int32_t install_progress = -1;
  ErrorCategory error_category = ErrorCategory::kNone;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  // The "_"-prefixed string attributes of the answer's "updatecheck".
  std::map<std::string, std::string> custom_updatecheck_data;
  std::optional<CrxInstaller::Result> installer_result;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_UPDATE_ITEM_H_
