// The class objects of the COM server: the fixed table of served classes in
// four groups ("ActiveSystem", "ActiveUser", "InternalSystem",
// "InternalUser"), their class factories, and the registration of one
// group for out-of-process activation.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_CLASS_OBJECTS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_CLASS_OBJECTS_H_

#include <unknwn.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <new>
#include <string_view>

#include "base/functional/callback.h"

namespace updater {

// Makes one object: allocates it without throwing (E_OUTOFMEMORY), runs its
// initialisation if it has one (a failure destroys it), and answers its
// IUnknown with the creation reference.
using ObjectCreator = HRESULT (*)(IUnknown** object);

template <typename T>
concept HasRuntimeClassInitialize = requires(T t) {
  { t.RuntimeClassInitialize() } -> std::same_as<HRESULT>;
};

template <typename T>
HRESULT CreateComObject(IUnknown** object) {
  *object = nullptr;
  T* const created = new (std::nothrow) T();
  if (!created) {
    return E_OUTOFMEMORY;
  }
  if constexpr (HasRuntimeClassInitialize<T>) {
    const HRESULT hr = created->RuntimeClassInitialize();
    if (FAILED(hr)) {
      created->Release();
      return hr;
    }
  }
  IUnknown* unknown = nullptr;
  const HRESULT hr =
      created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  created->Release();
  if (FAILED(hr)) {
    return hr;
  }
  *object = unknown;
  return S_OK;
}

// The factory of one table entry. It holds no server reference; objects it
// creates hold their own.
class ClassFactory : public IClassFactory {
 public:
  explicit ClassFactory(ObjectCreator create);
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;
  IFACEMETHODIMP CreateInstance(IUnknown* outer,
                                REFIID requested,
                                void** object) override;
  IFACEMETHODIMP LockServer(BOOL lock) override;

 private:
  virtual ~ClassFactory();

  std::atomic<ULONG> ref_count_{1};
  const ObjectCreator create_;
};

struct ClassObjectEntry {
  // Null for a class not served by this build: its factory answers
  // CLASS_E_CLASSNOTAVAILABLE.
  ObjectCreator create;
  const CLSID* clsid;
  const wchar_t* group;
};

extern const std::array<ClassObjectEntry, 12> kClassObjects;

// The maker's updater class (entries 6 and 10) lives above the COM server:
// its layer hands the creator down. Until then the class is not available.
void SetFerrowUpdaterCreator(ObjectCreator creator);

// Registers the class objects of `group` for local-server activation,
// suspended, then resumes them all; a failure revokes what this call
// registered and is returned.
HRESULT RegisterClassObjectGroup(std::wstring_view group);

// Revokes every class object the process registered.
HRESULT UnregisterClassObjects();

namespace internal {

// The COM calls of a group's registration, replaceable by tests that make
// one of them fail.
struct ClassRegistrationCalls {
  HRESULT (*register_object)(REFCLSID, IUnknown*, DWORD, DWORD, DWORD*);
  HRESULT (*resume)();
  HRESULT (*revoke)(DWORD);
};

HRESULT RegisterClassObjectGroupWith(std::wstring_view group,
                                     const ClassRegistrationCalls& calls);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_CLASS_OBJECTS_H_
