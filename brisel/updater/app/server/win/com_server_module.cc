/*
 * Keeps the process's count of server references in step with COM's own process count and runs a
 * hook when it falls to 0. The count is atomic and needs no lock. The lock guards the hook and the
 * cookies, and both are taken out under it and used after it is let go.
 */
#include "brisel/updater/app/server/win/com_server_module.h"

#include <objbase.h>

#include <utility>

#include "base/check_op.h"

namespace updater {
namespace {

std::atomic<ComServerModule*> g_module{nullptr};

}  // namespace

// static
ComServerModule& ComServerModule::Get() {
  // Made once and never destroyed: objects may outlive any owner.
  static ComServerModule* const module = [] {
    auto* made = new ComServerModule();
    g_module.store(made);
    return made;
  }();
  return *module;
}

// static
ComServerModule* ComServerModule::GetIfExists() {
  return g_module.load();
}

ULONG ComServerModule::AddServerReference() {
  ::CoAddRefServerProcess();
  return ++count_;
}

ULONG ComServerModule::ReleaseServerReference() {
  // fetch_sub answers the value before the decrement: 1 means this was the last reference, 0 means
  // there was none to release and the CHECK fails.
  const ULONG before = count_.fetch_sub(1);
  CHECK_GT(before, 0u);
  const ULONG count = before - 1;
  ::CoReleaseServerProcess();
  if (count == 0) {
    base::RepeatingClosure hook;
    {
      base::AutoLock lock(lock_);
      // Run from a copy, outside the lock, so a hook may call SetReleaseHook without a deadlock.
      hook = release_hook_;
    }
    if (!hook.is_null()) {
      hook.Run();
    }
  }
  return count;
}

ULONG ComServerModule::GetObjectCount() const {
  return count_.load();
}

void ComServerModule::SetReleaseHook(base::RepeatingClosure hook) {
  base::AutoLock lock(lock_);
  release_hook_ = std::move(hook);
}

void ComServerModule::AddRegistration(DWORD cookie) {
  base::AutoLock lock(lock_);
  cookies_.push_back(cookie);
}

HRESULT ComServerModule::RevokeAll() {
  std::vector<DWORD> cookies;
  {
    base::AutoLock lock(lock_);
    // The list is emptied in the same step, so a second call does not revoke these cookies again.
    cookies.swap(cookies_);
  }
  HRESULT result = S_OK;
  for (const DWORD cookie : cookies) {
    const HRESULT hr = ::CoRevokeClassObject(cookie);
    if (FAILED(hr) && SUCCEEDED(result)) {
      result = hr;
    }
  }
  return result;
}

}  // namespace updater
