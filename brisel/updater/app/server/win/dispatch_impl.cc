#include "brisel/updater/app/server/win/dispatch_impl.h"

#include <oleauto.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/setup_util.h"

namespace updater {

DispatchImpl::DispatchImpl(REFIID iid) {
  load_result_ = InitializeTypeInfo(iid);
}

DispatchImpl::~DispatchImpl() {
  if (type_info_) {
    type_info_->Release();
  }
}

HRESULT DispatchImpl::InitializeTypeInfo(REFIID iid) {
  base::FilePath directory;
  if (!base::PathRegistry::Get(base::ExecutableDirectory, &directory)) {
    return E_UNEXPECTED;
  }
  // "<dir>\updater.exe\<resource id>" names a type library resource.
  const base::FilePath path = directory.Append(GetUpdaterExeName())
                                  .Append(TypeLibIndexForInterface(iid));
  ITypeLib* type_lib = nullptr;
  HRESULT hr = ::LoadTypeLib(path.value().c_str(), &type_lib);
  if (FAILED(hr)) {
    LOG(ERROR) << "InitializeTypeInfo"
               << " ::LoadTypeLib failed, " << path.value() << ", " << std::hex
               << hr << ", IID: " << StringFromGuid(iid);
    return hr;
  }
  if (type_info_) {
    type_info_->Release();
    type_info_ = nullptr;
  }
  hr = type_lib->GetTypeInfoOfGuid(iid, &type_info_);
  type_lib->Release();
  if (FAILED(hr)) {
    LOG(ERROR) << "InitializeTypeInfo"
               << " ::GetTypeInfoOfGuid failed"
               << ", " << std::hex << hr << ", IID: " << StringFromGuid(iid);
    return hr;
  }
  return S_OK;
}

HRESULT DispatchImpl::GetTypeInfoCount(UINT* count) const {
  if (FAILED(load_result_)) {
    return load_result_;
  }
  if (!count) {
    return E_POINTER;
  }
  *count = 1;
  return S_OK;
}

HRESULT DispatchImpl::GetTypeInfo(UINT index,
                                  LCID locale,
                                  ITypeInfo** type_info) const {
  if (FAILED(load_result_)) {
    return load_result_;
  }
  if (index != 0) {
    return E_INVALIDARG;
  }
  if (!type_info) {
    return E_POINTER;
  }
  *type_info = type_info_;
  if (type_info_) {
    type_info_->AddRef();
  }
  return S_OK;
}

HRESULT DispatchImpl::GetIDsOfNames(REFIID iid,
                                    LPOLESTR* names,
                                    UINT count,
                                    LCID locale,
                                    DISPID* ids) const {
  if (FAILED(load_result_)) {
    return load_result_;
  }
  return type_info_->GetIDsOfNames(names, count, ids);
}

HRESULT DispatchImpl::Invoke(IDispatch* dual,
                             DISPID id,
                             REFIID iid,
                             LCID locale,
                             WORD flags,
                             DISPPARAMS* params,
                             VARIANT* result,
                             EXCEPINFO* exception,
                             UINT* argument_error) const {
  if (FAILED(load_result_)) {
    return load_result_;
  }
  dual->AddRef();
  const HRESULT hr = type_info_->Invoke(dual, id, flags, params, result,
                                        exception, argument_error);
  dual->Release();
  if (FAILED(hr)) {
    LOG(ERROR) << "Invoke"
               << " type_info_->Invoke failed, " << std::dec << id << ", "
               << std::hex << hr;
  }
  return hr;
}

}  // namespace updater
