/*
 * Turns a group name into COM registrations of the matching table entries, and serves each class
 * through a small reference-counted factory. A registration runs in stages: collect the entries,
 * make a factory for each, register them suspended, then resume them together. Cookies reach
 * ComServerModule only when all of these stages succeeded, and UnregisterClassObjects later
 * revokes through that module. An activation enters ClassFactory::CreateInstance, which runs the
 * entry's creator and then asks the new object for the wanted interface. Two entries go through a
 * pointer set at run time, so it is read at each creation.
 */
#include "brisel/updater/app/server/win/class_objects.h"

#include <objbase.h>

#include <memory>
#include <new>
#include <vector>

#include "base/logging.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/app/server/win/policy_status_impl.h"
#include "brisel/updater/app/server/win/process_launcher_impl.h"
#include "brisel/updater/app/server/win/update3_web_impl.h"
#include "brisel/updater/app/server/win/updater_impl.h"
#include "brisel/updater/app/server/win/updater_internal_impl.h"

namespace updater {
namespace {

// Atomic, so that a creation on one thread can read it while another thread sets it, without a
// lock.
std::atomic<ObjectCreator> g_ferrow_updater_creator{nullptr};

// The const table needs a fixed function address, so this forwards to the creator set at the time
// of the call. One set after the registration still takes effect.
HRESULT CreateFerrowUpdater(IUnknown** object) {
  // Loaded once: the pointer tested is the pointer called, even if a store comes in between.
  const ObjectCreator create = g_ferrow_updater_creator.load();
  if (!create) {
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return create(object);
}

}  // namespace

// Entries are registered in table order, and one creator may serve several CLSIDs. "ActiveSystem"
// selects six entries, "ActiveUser" four, and the two internal groups one each.
const std::array<ClassObjectEntry, 12> kClassObjects = {{
    {&CreateComObject<UpdaterImpl>, &CLSID_UpdaterSystemClass, L"ActiveSystem"},
    {&CreateComObject<Update3WebImpl>, &CLSID_ZemblaUpdate3WebSystemClass,
     L"ActiveSystem"},
    {&CreateComObject<Update3WebImpl>, &CLSID_ZemblaUpdate3WebServiceClass,
     L"ActiveSystem"},
    {&CreateComObject<ProcessLauncherImpl>, &CLSID_ProcessLauncherClass,
     L"ActiveSystem"},
    {&CreateComObject<PolicyStatusImpl>, &CLSID_PolicyStatusSystemClass,
     L"ActiveSystem"},
    {&CreateFerrowUpdater, &CLSID_FerrowUpdaterSystemClass, L"ActiveSystem"},
    {&CreateComObject<UpdaterImpl>, &CLSID_UpdaterUserClass, L"ActiveUser"},
    {&CreateComObject<Update3WebImpl>, &CLSID_ZemblaUpdate3WebUserClass,
     L"ActiveUser"},
    {&CreateComObject<PolicyStatusImpl>, &CLSID_PolicyStatusUserClass,
     L"ActiveUser"},
    {&CreateFerrowUpdater, &CLSID_FerrowUpdaterUserClass, L"ActiveUser"},
    {&CreateComObject<UpdaterInternalImpl>, &CLSID_UpdaterInternalSystemClass,
     L"InternalSystem"},
    {&CreateComObject<UpdaterInternalImpl>, &CLSID_UpdaterInternalUserClass,
     L"InternalUser"},
}};

void SetFerrowUpdaterCreator(ObjectCreator creator) {
  g_ferrow_updater_creator.store(creator);
}

ClassFactory::ClassFactory(ObjectCreator create) : create_(create) {}

ClassFactory::~ClassFactory() = default;

IFACEMETHODIMP ClassFactory::QueryInterface(REFIID requested, void** object) {
  if (!object) {
    return E_POINTER;
  }
  const IID id = CopyOfIid(requested);
  if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, IID_IClassFactory)) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

IFACEMETHODIMP_(ULONG) ClassFactory::AddRef() {
  return ++ref_count_;
}

IFACEMETHODIMP_(ULONG) ClassFactory::Release() {
  // The new count is kept in a local because no member may be read after the delete.
  const ULONG count = --ref_count_;
  if (count == 0) {
    delete this;
  }
  return count;
}

IFACEMETHODIMP ClassFactory::CreateInstance(IUnknown* outer,
                                            REFIID requested,
                                            void** object) {
  if (!object) {
    return E_POINTER;
  }
  *object = nullptr;
  // No class of the server can be aggregated.
  if (outer) {
    return CLASS_E_NOAGGREGATION;
  }
  if (!create_) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  IUnknown* unknown = nullptr;
  // Success hands over one reference. QueryInterface raises the count from 1 to 2 and the Release
  // below leaves the caller's; after a refusal it goes from 1 to 0.
  HRESULT hr = create_(&unknown);
  if (FAILED(hr)) {
    return hr;
  }
  // Releasing the temporary reference destroys an object that refused.
  hr = unknown->QueryInterface(requested, object);
  unknown->Release();
  return hr;
}

IFACEMETHODIMP ClassFactory::LockServer(BOOL lock) {
  // Asks for an existing module only, so that a lock does not create one. Each TRUE needs its own
  // FALSE, as every call moves the count by one.
  ComServerModule* const module = ComServerModule::GetIfExists();
  if (!module) {
    return E_FAIL;
  }
  if (lock) {
    module->AddServerReference();
  } else {
    module->ReleaseServerReference();
  }
  return S_OK;
}

HRESULT RegisterClassObjectGroup(std::wstring_view group) {
  static constexpr internal::ClassRegistrationCalls kComCalls = {
      &::CoRegisterClassObject, &::CoResumeClassObjects,
      &::CoRevokeClassObject};
  return internal::RegisterClassObjectGroupWith(group, kComCalls);
}

HRESULT UnregisterClassObjects() {
  return ComServerModule::Get().RevokeAll();
}

namespace internal {

// Factory i belongs to entry i, so both lists must keep the same order. A group without entries
// still resumes and answers the result of that call.
HRESULT RegisterClassObjectGroupWith(std::wstring_view group,
                                     const ClassRegistrationCalls& calls) {
  ComServerModule& module = ComServerModule::Get();
  std::vector<const ClassObjectEntry*> entries;
  for (const ClassObjectEntry& entry : kClassObjects) {
    if (group == entry.group) {
      entries.push_back(&entry);
    }
  }
  std::vector<IClassFactory*> factories;
  HRESULT hr = S_OK;
  for (const ClassObjectEntry* entry : entries) {
    IClassFactory* const factory =
        new (std::nothrow) ClassFactory(entry->create);
    if (!factory) {
      hr = E_OUTOFMEMORY;
      break;
    }
    factories.push_back(factory);
  }
  std::vector<DWORD> cookies;
  // A failed allocation above leaves hr failed, so nothing is registered and the factories made so
  // far are just released below.
  for (size_t i = 0; SUCCEEDED(hr) && i < factories.size(); ++i) {
    DWORD cookie = 0;
    // Suspended, a class takes no activations until the resume, so no client reaches one class of
    // the group while another is still unregistered.
    hr = calls.register_object(*entries[i]->clsid, factories[i],
                               CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (SUCCEEDED(hr)) {
      cookies.push_back(cookie);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = calls.resume();
  }
  if (FAILED(hr)) {
    LOG(ERROR) << "Registering the class objects of " << group
               << " failed; hr: " << std::hex << hr;
    // Also reached when only the resume failed; then the cookies of the whole group are revoked.
    for (const DWORD cookie : cookies) {
      calls.revoke(cookie);
    }
  } else {
    // Recorded only now, so the module never receives a cookie that was rolled back.
    for (const DWORD cookie : cookies) {
      module.AddRegistration(cookie);
    }
  }
  // The COM runtime holds its own references to the registered factories.
  for (IClassFactory* factory : factories) {
    factory->Release();
  }
  return hr;
}

}  // namespace internal

}  // namespace updater
