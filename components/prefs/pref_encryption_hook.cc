/*
 * Keeps one process-wide hook pointer in an atomic, stored with release and loaded with acquire,
 * so a sequence that sees the pointer also sees the hook built before it was installed.
 */
#include "components/prefs/pref_encryption_hook.h"

#include <atomic>

namespace prefs {
namespace {

std::atomic<const PrefEncryptionHook*> g_hook = nullptr;

}  // namespace

const PrefEncryptionHook* GetPrefEncryptionHook() {
  return g_hook.load(std::memory_order_acquire);
}

void SetPrefEncryptionHook(const PrefEncryptionHook* hook) {
  g_hook.store(hook, std::memory_order_release);
}

bool IsEncryptedPrefFile(const base::FilePath& path) {
  const PrefEncryptionHook* hook = GetPrefEncryptionHook();
  return hook && hook->IsEncryptedPrefFile(path);
}

}  // namespace prefs
