/*
 * Pairs CoInitializeEx with CoUninitialize, so the scope must be destroyed on the thread that made
 * it.
 */
#include "base/win/com_apartment_scope.h"

#include <objbase.h>

#include "base/process/memory.h"

namespace base::win {

namespace {

DWORD InitFlags(ComApartmentScope::Apartment apartment) {
  DWORD flags = COINIT_DISABLE_OLE1DDE;
  // COINIT_MULTITHREADED is zero, so the other apartment adds no flag.
  if (apartment == ComApartmentScope::Apartment::kSingleThreaded)
    flags |= COINIT_APARTMENTTHREADED;
  return flags;
}

}  // namespace

ComApartmentScope::ComApartmentScope(Apartment apartment)
    : hr_(::CoInitializeEx(nullptr, InitFlags(apartment))) {
  // A thread that cannot get its apartment cannot do its work.
  if (apartment == Apartment::kSingleThreaded &&
      hr_ == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)) {
    ResourceExhaustedHandler();
  }
}

ComApartmentScope::~ComApartmentScope() {
  // S_FALSE, for a thread already initialised, is a success and needs its balancing call too.
  if (Succeeded())
    ::CoUninitialize();
}

}  // namespace base::win
