/*
 * Moves OLE automation values between owners by copying the VARIANT's bits and resetting the
 * source to VT_EMPTY, so that one `VariantClear` frees each string or reference. Factories build a
 * value in an `OwnedVariant`; `Append` takes it over into the list, and
 * `ReleaseAsSafearrayVariant` shifts the raw values into a new array that the caller must clear.
 * Type rules are enforced with CHECK, and failed allocations go to `OnResourceExhausted`.
 */
#include "base/win/scoped_variant.h"

#include <oleauto.h>

#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "base/process/memory.h"
#include "base/win/scoped_safearray.h"

namespace base::win {

namespace {

// A string allocation that fails for real text is out of memory.
BSTR CheckedBstr(BSTR bstr, const wchar_t* text, size_t length) {
  // `SysAllocString` returns null for null text as well, and a null BSTR is a valid empty string,
  // so only a null result for real text counts as a failure.
  if (!bstr && text)
    OnResourceExhausted((length + 1) * sizeof(wchar_t));
  return bstr;
}

// The bytes of one SAFEARRAY element of `type`; 0 for a type the list cannot
// convert.
size_t ElementWidth(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      return 4;
    case VT_R8:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

OwnedVariant::OwnedVariant() {
  ::VariantInit(&variant_);
}

OwnedVariant::OwnedVariant(OwnedVariant&& other) noexcept
    : variant_(other.variant_) {
  ::VariantInit(&other.variant_);
}

OwnedVariant& OwnedVariant::operator=(OwnedVariant&& other) noexcept {
  // Without this test a self-move would clear the very value it is meant to keep.
  if (this != &other) {
    ::VariantClear(&variant_);
    variant_ = other.variant_;
    ::VariantInit(&other.variant_);
  }
  return *this;
}

OwnedVariant::~OwnedVariant() {
  ::VariantClear(&variant_);
}

OwnedVariant OwnedVariant::FromString(const wchar_t* text) {
  OwnedVariant result;
  result.variant_.vt = VT_BSTR;
  result.variant_.bstrVal =
      CheckedBstr(::SysAllocString(text), text, text ? ::wcslen(text) : 0);
  return result;
}

OwnedVariant OwnedVariant::FromStringWithLength(const wchar_t* text,
                                                size_t length) {
  CHECK_LE(length, std::numeric_limits<UINT>::max());
  OwnedVariant result;
  result.variant_.vt = VT_BSTR;
  result.variant_.bstrVal = CheckedBstr(
      ::SysAllocStringLen(text, static_cast<UINT>(length)), text, length);
  return result;
}

OwnedVariant OwnedVariant::FromInt32(int32_t value) {
  return FromInteger(value, VT_I4);
}

OwnedVariant OwnedVariant::FromInteger(int32_t value, VARTYPE type) {
  OwnedVariant result;
  result.variant_.vt = type;
  // Narrower types share the first bytes of the union, so 7 stored here as four bytes reads back
  // as 7 through `uiVal` for VT_UI2.
  result.variant_.lVal = value;
  return result;
}

OwnedVariant OwnedVariant::FromDispatch(IDispatch* object) {
  OwnedVariant result;
  result.variant_.vt = VT_DISPATCH;
  result.variant_.pdispVal = object;
  // This reference is the one that `VariantClear` later releases.
  if (object)
    object->AddRef();
  return result;
}

void OwnedVariant::Assign(const VARIANT& raw) {
  // `Assign(v.Get())` on `v` itself would otherwise free the value before taking it back.
  if (&raw == &variant_)
    return;
  ::VariantClear(&variant_);
  variant_ = raw;
}

VARIANT OwnedVariant::Release() {
  VARIANT released = variant_;
  ::VariantInit(&variant_);
  return released;
}

VariantList::~VariantList() {
  Clear();
}

void VariantList::Append(OwnedVariant element) {
  if (elements_.empty())
    element_type_ = element.type();
  CHECK_EQ(element.type(), element_type_);
  elements_.push_back(element.Release());
}

VARIANT VariantList::ReleaseAsSafearrayVariant() {
  VARIANT result;
  ::VariantInit(&result);
  if (element_type_ == VT_EMPTY)
    return result;

  const size_t width = ElementWidth(element_type_);
  CHECK(width != 0) << "no SAFEARRAY of VARTYPE " << element_type_;
  CHECK_LE(elements_.size(), std::numeric_limits<ULONG>::max());
  const auto count = static_cast<ULONG>(elements_.size());
  SAFEARRAY* array = ::SafeArrayCreateVector(element_type_, 0, count);
  if (!array)
    OnResourceExhausted(static_cast<size_t>(count) * width + 32);
  {
    // The lock ends with this block, before the path below that may destroy the array:
    // `SafeArrayDestroy` refuses a locked one.
    std::optional<SafeArrayLockScope> lock =
        SafeArrayLockScope::Lock(array, element_type_);
    CHECK(lock);
    auto* slots = static_cast<BYTE*>(lock->data());
    for (size_t i = 0; i < elements_.size(); ++i) {
      // The value member of every type starts at the union; strings and
      // references move into the array as they are.
      std::memcpy(slots + i * width, &elements_[i].llVal, width);
      ::VariantInit(&elements_[i]);
    }
  }
  // The elements are VT_EMPTY by now, so this frees nothing the array took over; it drops the
  // entries and resets the type for reuse.
  Clear();

  // `Clear` has reset `element_type_`, so the tag comes from the array itself.
  VARTYPE array_type = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(array, &array_type))) {
    ::SafeArrayDestroy(array);
    return result;
  }
  result.vt = VT_ARRAY | array_type;
  result.parray = array;
  return result;
}

void VariantList::Clear() {
  // `elements_.clear()` alone would drop the VARIANTs without freeing what they refer to.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it)
    ::VariantClear(&*it);
  elements_.clear();
  element_type_ = VT_EMPTY;
}

}  // namespace base::win
