/*
 * Answers the IDispatch methods of an object from a type library stored in the updater's
 * executable. The constructor finds the type info of one interface and keeps the outcome in
 * load_result_, since a constructor cannot return an error; each IDispatch method then answers a
 * failed load with that same code. Names and calls are passed on to the type info, which calls the
 * methods of the dual interface. Loaded libraries are shared by the whole process under one lock.
 */
#include "brisel/updater/app/server/win/dispatch_impl.h"

#include <oleauto.h>

#include <map>
#include <string>

#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/setup_util.h"

namespace updater {
namespace {

// Loads the type library at `path` once for the process and answers it with
// a reference added. The process keeps one reference of its own, so the
// library's count never falls to 0 while another thread loads it: Wine's
// runtime frees a library whose last reference goes while another thread's
// LoadTypeLib finds it in its cache, and both threads then fault in
// ITypeLib::Release or ITypeInfo::Release (see docs/wine-gaps.md).
HRESULT LoadKeptTypeLib(const std::wstring& path, ITypeLib** type_lib) {
  // The lock and the map are not deleted, so objects still in use while the process exits can rely
  // on them.
  static base::Lock* const lock = new base::Lock();
  static auto* const kept = new std::map<std::wstring, ITypeLib*>();
  // Held across LoadTypeLib too, so two threads cannot both load the same path and store it twice.
  base::AutoLock hold(*lock);
  auto it = kept->find(path);
  if (it == kept->end()) {
    ITypeLib* loaded = nullptr;
    const HRESULT hr = ::LoadTypeLib(path.c_str(), &loaded);
    // A failure is not stored, so the next object tries the load again.
    if (FAILED(hr)) {
      return hr;
    }
    // The map takes over the reference that LoadTypeLib gave. The AddRef below is the caller's
    // own, to be released by the caller.
    it = kept->emplace(path, loaded).first;
  }
  *type_lib = it->second;
  (*type_lib)->AddRef();
  return S_OK;
}

}  // namespace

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
  HRESULT hr = LoadKeptTypeLib(path.value(), &type_lib);
  if (FAILED(hr)) {
    LOG(ERROR) << "InitializeTypeInfo"
               << " ::LoadTypeLib failed, " << path.value() << ", " << std::hex
               << hr << ", IID: " << StringFromGuid(iid);
    return hr;
  }
  // Drops the type info of an earlier call, so that a repeated call does not leak it.
  if (type_info_) {
    type_info_->Release();
    type_info_ = nullptr;
  }
  hr = type_lib->GetTypeInfoOfGuid(iid, &type_info_);
  // Gives back only the reference taken here, on success and failure alike; the map's reference
  // keeps the library loaded.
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
  // Index 0 is the one valid index, in line with the count of 1 above.
  if (index != 0) {
    return E_INVALIDARG;
  }
  if (!type_info) {
    return E_POINTER;
  }
  *type_info = type_info_;
  // By COM's rules the caller releases what it receives, so it gets a reference of its own.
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
  // The check above also guards the pointer: type_info_ can be used only after a successful load.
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
  // Keeps the object alive through the call, even if the invoked method leads to the release of
  // the last other reference.
  dual->AddRef();
  // Calls through the vtable that the type info describes, so dual must point to the interface
  // whose IID the constructor was given.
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
