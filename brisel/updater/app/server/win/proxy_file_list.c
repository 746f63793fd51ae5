/* The proxy files that widl makes of the updater's IDL files and the class
 * factory over them, linked into the program for its in-process proxy/stub
 * registration under Wine (in_process_proxy_stubs.cc). A proxy DLL gets the
 * same from DLLDATA_ROUTINES; a program defines its own entry points, so
 * only the list and the two release functions the stubs name are kept. */
#include <objbase.h>
#include <rpcproxy.h>

#undef DLLDATA_ROUTINES
#define DLLDATA_ROUTINES(list, clsid)
#include "dlldata.c"

static CStdPSFactoryBuffer g_updater_proxy_stub_factory = {0, 0, 0, 0};

ULONG WINAPI CStdStubBuffer_Release(IRpcStubBuffer* This) {
  return NdrCStdStubBuffer_Release(
      This, (IPSFactoryBuffer*)&g_updater_proxy_stub_factory);
}

/* The interfaces derive from one another (IUpdater2 from IUpdater), whose
 * stubs delegate. */
ULONG WINAPI CStdStubBuffer2_Release(IRpcStubBuffer* This) {
  return NdrCStdStubBuffer2_Release(
      This, (IPSFactoryBuffer*)&g_updater_proxy_stub_factory);
}

/* The interface of `index` across the proxy files, or null past the last. */
const IID* UpdaterProxyStubInterface(size_t index) {
  for (const ProxyFileInfo** file = aProxyFileList; *file; ++file) {
    if (index < (*file)->TableSize) {
      return (*file)->pStubVtblList[index]->header.piid;
    }
    index -= (*file)->TableSize;
  }
  return NULL;
}

/* As for a proxy DLL without a class id of its own: the first interface's
 * id. */
const CLSID* UpdaterProxyStubClsid(void) {
  return aProxyFileList[0]->pStubVtblList[0]->header.piid;
}

HRESULT UpdaterProxyStubGetClassObject(REFIID iid, void** object) {
  return NdrDllGetClassObject(UpdaterProxyStubClsid(), iid, object,
                              aProxyFileList, UpdaterProxyStubClsid(),
                              &g_updater_proxy_stub_factory);
}
