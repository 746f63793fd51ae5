// The IDispatch side of the server's dual classes: the type description of
// the class's dual interface, loaded once from the type library in the
// updater program that declares the interface, and the four IDispatch
// members over it. A class whose description failed to load still works
// through its vtable; its IDispatch members answer the load's HRESULT.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_

#include <oaidl.h>
#include <windows.h>

namespace updater {

class DispatchImpl {
 public:
  // `iid`: the scope-neutral dual interface whose description is loaded.
  explicit DispatchImpl(REFIID iid);
  DispatchImpl(const DispatchImpl&) = delete;
  DispatchImpl& operator=(const DispatchImpl&) = delete;
  ~DispatchImpl();

  HRESULT load_result() const { return load_result_; }

  HRESULT GetTypeInfoCount(UINT* count) const;
  HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** type_info) const;
  HRESULT GetIDsOfNames(REFIID iid,
                        LPOLESTR* names,
                        UINT count,
                        LCID locale,
                        DISPID* ids) const;
  // Invokes the member on `dual`, the object's interface of the description.
  HRESULT Invoke(IDispatch* dual,
                 DISPID id,
                 REFIID iid,
                 LCID locale,
                 WORD flags,
                 DISPPARAMS* params,
                 VARIANT* result,
                 EXCEPINFO* exception,
                 UINT* argument_error) const;

 private:
  HRESULT InitializeTypeInfo(REFIID iid);

  ITypeInfo* type_info_ = nullptr;
  HRESULT load_result_ = E_UNEXPECTED;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_
