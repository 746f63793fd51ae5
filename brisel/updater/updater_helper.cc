/*
 * Keeps one process-wide pointer, null until set; replacing it does not delete the previous
 * helper.
 */
#include "brisel/updater/updater_helper.h"

namespace updater {
namespace {

UpdaterHelper* g_updater_helper = nullptr;

}  // namespace

UpdaterHelper* GetUpdaterHelper() {
  return g_updater_helper;
}

void SetUpdaterHelper(UpdaterHelper* helper) {
  g_updater_helper = helper;
}

}  // namespace updater
