/* The IUnknown proxies of rpcrt4 that widl's proxy code names; the C half
 * of mingw-w64's unknwn.h leaves them undeclared. */
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_PROXY_DECLARATIONS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_PROXY_DECLARATIONS_H_

#include <unknwn.h>

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This,
                                                        REFIID riid,
                                                        void** object);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);

#endif /* BRISEL_UPDATER_APP_SERVER_WIN_TEST_PROXY_DECLARATIONS_H_ */
