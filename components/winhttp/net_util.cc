#include "components/winhttp/net_util.h"

namespace winhttp {

HRESULT HResultFromLastError() {
  const DWORD error = ::GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace winhttp
