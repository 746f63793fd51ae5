#include "base/win/com_apartment_scope.h"

#include <objbase.h>

namespace base::win {

namespace {

DWORD InitFlags(ComApartmentScope::Apartment apartment) {
  DWORD flags = COINIT_DISABLE_OLE1DDE;
  if (apartment == ComApartmentScope::Apartment::kSingleThreaded)
    flags |= COINIT_APARTMENTTHREADED;
  return flags;
}

}  // namespace

ComApartmentScope::ComApartmentScope(Apartment apartment)
    : hr_(::CoInitializeEx(nullptr, InitFlags(apartment))) {}

ComApartmentScope::~ComApartmentScope() {
  if (Succeeded())
    ::CoUninitialize();
}

}  // namespace base::win
