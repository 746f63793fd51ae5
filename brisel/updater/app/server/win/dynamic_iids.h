// How the server's objects answer QueryInterface for the interface variant
// of the process's scope. An object implements scope-neutral interfaces;
// a client asks for the User or System variant (identical members, other
// ids) and gets the same interface. The other scope's variant is refused.
//   DynamicIIDsImpl: the base of a class with one interface.
//   ScopeIidMap: the variant-to-neutral map of a class with several
//   interfaces or a dual one, which answers QueryInterface itself.
// Every object holds one server reference while it lives.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_DYNAMIC_IIDS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_DYNAMIC_IIDS_H_

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"

namespace updater {

// The COM runtime can pass QueryInterface an id that lies in place in a
// marshalling buffer, not aligned as an IID; read it through a copy.
inline IID CopyOfIid(REFIID requested) {
  IID id;
  std::memcpy(&id, static_cast<const void*>(&requested), sizeof(id));
  return id;
}

// The reference count of a server object (1 after construction), and its
// server reference. The object deletes itself when the count reaches 0.
class ComObjectBase {
 public:
  ComObjectBase(const ComObjectBase&) = delete;
  ComObjectBase& operator=(const ComObjectBase&) = delete;

 protected:
  ComObjectBase() = default;
  virtual ~ComObjectBase() = default;

  ULONG AddRefImpl() { return ++ref_count_; }
  ULONG ReleaseImpl() {
    const ULONG count = --ref_count_;
    if (count == 0) {
      delete this;
    }
    return count;
  }

 private:
  std::atomic<ULONG> ref_count_{1};
  ScopedServerReference server_reference_;
};

template <typename Interface, const IID& kUserIid, const IID& kSystemIid>
class DynamicIIDsImpl : public Interface, public ComObjectBase {
 public:
  DynamicIIDsImpl() : scope_(GetUpdaterScope()) {
    VLOG(3) << "DynamicIIDsImpl"
            << ": Interface: " << typeid(Interface).name()
            << ": iid_user: " << StringFromGuid(kUserIid)
            << ": iid_system: " << StringFromGuid(kSystemIid) << ": scope: "
            << (scope_ == UpdaterScope::kSystem ? "System" : "User");
  }

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    if (!object) {
      return E_POINTER;
    }
    *object = nullptr;
    const IID& own_variant =
        scope_ == UpdaterScope::kSystem ? kSystemIid : kUserIid;
    const IID requested_id = CopyOfIid(requested);
    const IID& id = ::IsEqualIID(requested_id, own_variant)
                        ? __uuidof(Interface)
                        : requested_id;
    if (!::IsEqualIID(id, IID_IUnknown) &&
        !::IsEqualIID(id, __uuidof(Interface))) {
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRefImpl();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  IFACEMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

 protected:
  ~DynamicIIDsImpl() override = default;

 private:
  const UpdaterScope scope_;
};

// The process scope's (variant id, scope-neutral id) pairs of one class,
// sorted by variant id, without duplicates.
class ScopeIidMap {
 public:
  using Pairs = std::initializer_list<std::pair<IID, IID>>;

  ScopeIidMap(Pairs user_pairs, Pairs system_pairs);

  // The scope-neutral id of a variant of this scope; anything else as it
  // came.
  const IID& Map(const IID& requested) const;

 private:
  std::vector<std::pair<IID, IID>> pairs_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_DYNAMIC_IIDS_H_
