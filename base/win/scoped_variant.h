// Ownership of OLE automation values: `OwnedVariant` holds one VARIANT and
// what it refers to; `VariantList` gathers VARIANTs of one type and turns
// them into a SAFEARRAY VARIANT without copying strings or references.
#ifndef BASE_WIN_SCOPED_VARIANT_H_
#define BASE_WIN_SCOPED_VARIANT_H_

#include <windows.h>

#include <oaidl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::win {

class OwnedVariant {
 public:
  // VT_EMPTY.
  OwnedVariant();
  OwnedVariant(OwnedVariant&& other) noexcept;
  // Clears the held value and takes the other's; the other is left empty.
  OwnedVariant& operator=(OwnedVariant&& other) noexcept;
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  ~OwnedVariant();

  // VT_BSTR copies of the text.
  static OwnedVariant FromString(const wchar_t* text);
  static OwnedVariant FromStringWithLength(const wchar_t* text, size_t length);
  // VT_I4.
  static OwnedVariant FromInt32(int32_t value);
  // `value` under the type tag `type`.
  static OwnedVariant FromInteger(int32_t value, VARTYPE type);
  // VT_DISPATCH holding one added reference (none for null).
  static OwnedVariant FromDispatch(IDispatch* object);

  // Clears the held value, then takes `raw` bit for bit: ownership of what
  // it refers to moves in and nothing is copied.
  void Assign(const VARIANT& raw);
  // Gives up the held VARIANT, leaving VT_EMPTY.
  [[nodiscard]] VARIANT Release();

  const VARIANT& Get() const { return variant_; }
  VARTYPE type() const { return variant_.vt; }

 private:
  VARIANT variant_;
};

// VARIANTs of one element type, owned by the list.
class VariantList {
 public:
  VariantList() = default;
  VariantList(const VariantList&) = delete;
  VariantList& operator=(const VariantList&) = delete;
  // Clears every element, last first.
  ~VariantList();

  // The first element sets the list's type; later ones must have it.
  void Append(OwnedVariant element);

  // A VARIANT of VT_ARRAY and the element type whose one-dimensional
  // SAFEARRAY (bounds 0 to size - 1) took over the elements; VT_EMPTY for an
  // empty list. The list is empty afterwards.
  [[nodiscard]] VARIANT ReleaseAsSafearrayVariant();

  VARTYPE element_type() const { return element_type_; }
  size_t size() const { return elements_.size(); }

 private:
  void Clear();

  VARTYPE element_type_ = VT_EMPTY;
  std::vector<VARIANT> elements_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_VARIANT_H_
