/*
 * Forwards crash-key calls to the installed store and turns them into no-ops while
 * `g_crash_key_backend` is null. The pointer is read without a lock, so installing or removing a
 * store must not overlap other calls.
 */
#include "base/debug/crash_logging.h"

#include "base/debug/crash_logging_internal.h"

namespace base::debug {

namespace internal {

CrashKeyBackend* g_crash_key_backend = nullptr;

}  // namespace internal

namespace {

using internal::g_crash_key_backend;

}  // namespace

// Keys made earlier stay valid, since the store doesn't own them.
void ResetCrashKeyImplementationForTesting() {
  delete g_crash_key_backend;
  g_crash_key_backend = nullptr;
}

CrashKeyString* AllocateCrashKey(const char* name, uint32_t size) {
  return g_crash_key_backend
             ? g_crash_key_backend->AllocateCrashKeyString(name, size)
             : nullptr;
}

void SetCrashKey(CrashKeyString* key, std::string_view value) {
  if (key && g_crash_key_backend)
    g_crash_key_backend->SetCrashKeyString(key, value);
}

void ClearCrashKey(CrashKeyString* key) {
  if (key && g_crash_key_backend)
    g_crash_key_backend->ClearCrashKeyString(key);
}

ScopedCrashKey::ScopedCrashKey(CrashKeyString* key, std::string_view value)
    : key_(key) {
  SetCrashKey(key_, value);
}

// Empties the key instead of restoring its earlier value, so an inner scope on the same key also
// ends the outer one's value.
ScopedCrashKey::~ScopedCrashKey() {
  ClearCrashKey(key_);
}

}  // namespace base::debug
