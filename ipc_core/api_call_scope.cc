/*
 * Saves, sets and restores a per-thread flag, so nested scopes must end in reverse order.
 */
#include "ipc_core/api_call_scope.h"

namespace ipcz {

namespace {
thread_local bool g_inside_call = false;
}  // namespace

ApiCallScope::ApiCallScope() : was_inside_(g_inside_call) {
  g_inside_call = true;
}

ApiCallScope::~ApiCallScope() {
  g_inside_call = was_inside_;
}

bool ApiCallScope::IsInsideCall() {
  return g_inside_call;
}

}  // namespace ipcz
