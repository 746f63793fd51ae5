// The base of the legacy automation objects that serve one dual interface:
// QueryInterface answers IUnknown, IDispatch, the scope-neutral interface
// and its variant of the process's scope; IDispatch works from the type
// description of the scope-neutral interface, loaded at construction.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_DUAL_OBJECT_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_DUAL_OBJECT_IMPL_H_

#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>

#include <new>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "brisel/updater/app/server/win/dispatch_impl.h"
#include "brisel/updater/app/server/win/dynamic_iids.h"

namespace updater {

template <typename Interface, const IID& kUserIid, const IID& kSystemIid>
class DualObjectImpl : public Interface, public ComObjectBase {
 public:
  DualObjectImpl()
      : iids_({{kUserIid, __uuidof(Interface)}},
              {{kSystemIid, __uuidof(Interface)}}),
        dispatch_(__uuidof(Interface)) {}

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    if (!object) {
      return E_POINTER;
    }
    *object = nullptr;
    const IID& id = iids_.Map(CopyOfIid(requested));
    if (!::IsEqualIID(id, IID_IUnknown) && !::IsEqualIID(id, IID_IDispatch) &&
        !::IsEqualIID(id, __uuidof(Interface))) {
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRefImpl();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
  IFACEMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

  IFACEMETHODIMP GetTypeInfoCount(UINT* count) override {
    return dispatch_.GetTypeInfoCount(count);
  }
  IFACEMETHODIMP GetTypeInfo(UINT index,
                             LCID locale,
                             ITypeInfo** type_info) override {
    return dispatch_.GetTypeInfo(index, locale, type_info);
  }
  IFACEMETHODIMP GetIDsOfNames(REFIID iid,
                               LPOLESTR* names,
                               UINT count,
                               LCID locale,
                               DISPID* ids) override {
    return dispatch_.GetIDsOfNames(iid, names, count, locale, ids);
  }
  IFACEMETHODIMP Invoke(DISPID id,
                        REFIID iid,
                        LCID locale,
                        WORD flags,
                        DISPPARAMS* params,
                        VARIANT* result,
                        EXCEPINFO* exception,
                        UINT* argument_error) override {
    return dispatch_.Invoke(static_cast<Interface*>(this), id, iid, locale,
                            flags, params, result, exception, argument_error);
  }

 protected:
  ~DualObjectImpl() override = default;

 private:
  const ScopeIidMap iids_;
  const DispatchImpl dispatch_;
};

// Writes a new BSTR copy of `text`.
inline HRESULT WriteBstr(std::wstring_view text, BSTR* out) {
  *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The answer of a legacy member that the updater does not support.
inline HRESULT ReachedUnimplemented(const char* name) {
  LOG(ERROR) << "Reached unimplemented COM method: " << name;
  return E_NOTIMPL;
}

// Makes a `T` without throwing, runs its initialisation with `args` (a
// failure destroys it) and answers its IDispatch.
template <typename T, typename... Args>
HRESULT MakeDualObject(IDispatch** object, Args&&... args) {
  *object = nullptr;
  T* const created = new (std::nothrow) T();
  if (!created) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = created->RuntimeClassInitialize(std::forward<Args>(args)...);
  if (SUCCEEDED(hr)) {
    hr = created->QueryInterface(IID_IDispatch,
                                 reinterpret_cast<void**>(object));
  }
  created->Release();
  return hr;
}

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_DUAL_OBJECT_IMPL_H_
