/* The proxy/stub DLL of the update service's interfaces, made by widl for
 * the COM server's tests under Wine, whose type-library marshaller cannot
 * carry LPWSTR parameters. Its class id is the user-scope IUpdater id. */
#define PROXY_CLSID_IS                               \
  {                                                  \
    0xe655c15d, 0xfb48, 0x526a, {                    \
      0x88, 0x75, 0xf8, 0x1a, 0xac, 0xea, 0xf3, 0x1a \
    }                                                \
  }
/* The interfaces derive from one another (IUpdater2 from IUpdater). */
#define PROXY_DELEGATION
#include "dlldata.c"
