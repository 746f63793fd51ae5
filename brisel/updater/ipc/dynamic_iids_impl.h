// The base of the client-side COM objects that a server calls back
// (callbacks and observers): QueryInterface answers IUnknown, the code-side
// identifier and the identifier of the client's own scope variant, and
// refuses the other scope's.
#ifndef BRISEL_UPDATER_IPC_DYNAMIC_IIDS_IMPL_H_
#define BRISEL_UPDATER_IPC_DYNAMIC_IIDS_IMPL_H_

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "base/logging.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"

namespace updater {

struct DynamicIids {
  const char* interface_name;
  const IID* code_iid;
  const IID* user_iid;
  const IID* system_iid;
};

template <typename Interface>
class DynamicIIDsImpl : public Interface {
 public:
  DynamicIIDsImpl(UpdaterScope scope, const DynamicIids& ids)
      : scope_(scope), ids_(ids) {
    const std::wstring user = StringFromGuid(*ids.user_iid);
    const std::wstring system = StringFromGuid(*ids.system_iid);
    VLOG(3) << "DynamicIIDsImpl: Interface: " << ids.interface_name
            << ": iid_user: " << std::string(user.begin(), user.end())
            << ": iid_system: " << std::string(system.begin(), system.end())
            << ": scope: "
            << (scope == UpdaterScope::kSystem ? "System" : "User");
  }
  DynamicIIDsImpl(const DynamicIIDsImpl&) = delete;
  DynamicIIDsImpl& operator=(const DynamicIIDsImpl&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID requested,
                                           void** out) override {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    // The runtime may pass an id read in place from a marshalling buffer,
    // not aligned as an IID: it is read through a copy.
    IID copy;
    std::memcpy(&copy, static_cast<const void*>(&requested), sizeof(copy));
    const IID& own =
        scope_ == UpdaterScope::kSystem ? *ids_.system_iid : *ids_.user_iid;
    const IID& iid = copy == own ? *ids_.code_iid : copy;
    if (iid != IID_IUnknown && iid != *ids_.code_iid)
      return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return count_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
      delete this;
    return left;
  }

  UpdaterScope scope() const { return scope_; }

 protected:
  // Only Release ends the object.
  virtual ~DynamicIIDsImpl() = default;

 private:
  // The creator's reference.
  std::atomic<ULONG> count_{1};
  const UpdaterScope scope_;
  const DynamicIids ids_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_DYNAMIC_IIDS_IMPL_H_
