// The process's COM server count: every object of the server, and every
// LockServer(TRUE), holds one reference; when the last goes, the COM runtime
// suspends the class objects and the release hook that the server mode
// installed runs. The module also keeps the cookies of the class objects
// the process registered, for their revocation.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_COM_SERVER_MODULE_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_COM_SERVER_MODULE_H_

#include <windows.h>

#include <atomic>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"

namespace updater {

class ComServerModule {
 public:
  // The process's module, made on first use.
  static ComServerModule& Get();
  // The module if it has been made, else null.
  static ComServerModule* GetIfExists();

  ComServerModule(const ComServerModule&) = delete;
  ComServerModule& operator=(const ComServerModule&) = delete;

  // One more or one less server reference; both answer the new count. The
  // release that brings it to 0 runs the release hook.
  ULONG AddServerReference();
  ULONG ReleaseServerReference();
  ULONG GetObjectCount() const;

  // Runs when the count falls to 0; may run on any thread.
  void SetReleaseHook(base::RepeatingClosure hook);

  // Cookies of registered class objects, kept for RevokeAll.
  void AddRegistration(DWORD cookie);
  // Revokes every class object the process registered; the first failure.
  HRESULT RevokeAll();

 private:
  ComServerModule() = default;
  ~ComServerModule() = default;

  std::atomic<ULONG> count_{0};
  mutable base::Lock lock_;
  base::RepeatingClosure release_hook_;
  std::vector<DWORD> cookies_;
};

// One server reference for as long as it lives.
class ScopedServerReference {
 public:
  ScopedServerReference() { ComServerModule::Get().AddServerReference(); }
  ScopedServerReference(const ScopedServerReference&) = delete;
  ScopedServerReference& operator=(const ScopedServerReference&) = delete;
  ~ScopedServerReference() { ComServerModule::Get().ReleaseServerReference(); }
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_COM_SERVER_MODULE_H_
