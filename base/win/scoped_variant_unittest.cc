/*
 * Tests ownership by counting references and comparing raw pointers: a moved value keeps its
 * pointer and its count, and a freed one lowers the count. The first group covers single values;
 * the second follows them through a list into a SAFEARRAY and out again through `VariantClear`.
 * The `CountingDispatch` objects live on the stack and are declared before the variants that refer
 * to them, since clearing a variant calls back into the object.
 */
#include "base/test/check_death.h"
#include "base/win/scoped_variant.h"

#include <windows.h>

#include <oleauto.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "base/win/scoped_safearray.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// An automation object that only counts its references.
class CountingDispatch : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Reaching zero deletes nothing, because the test's stack frame owns the object.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID,
                                   REFIID,
                                   LCID,
                                   WORD,
                                   DISPPARAMS*,
                                   VARIANT*,
                                   EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  // Starts at 1 for the test itself, so 2 means that one other holder exists and 1 that it has let
  // go.
  ULONG references = 1;
};

std::wstring_view View(BSTR bstr) {
  // The stored length is used rather than a search for a terminator, so embedded nulls survive; a
  // null BSTR has length 0.
  return std::wstring_view(bstr, ::SysStringLen(bstr));
}

TEST(OwnedVariantTest, BuildsStringsAndIntegers) {
  OwnedVariant text = OwnedVariant::FromString(L"text");
  ASSERT_EQ(text.type(), VT_BSTR);
  EXPECT_EQ(View(text.Get().bstrVal), L"text");

  // The length 3 covers `a`, the null and `b`, which leaves `c` out. The expected view needs its
  // length spelled out too, or it would end at the null.
  OwnedVariant counted = OwnedVariant::FromStringWithLength(L"a\0bc", 3);
  ASSERT_EQ(counted.type(), VT_BSTR);
  EXPECT_EQ(View(counted.Get().bstrVal), std::wstring_view(L"a\0b", 3));

  OwnedVariant i4 = OwnedVariant::FromInt32(-5);
  EXPECT_EQ(i4.type(), VT_I4);
  EXPECT_EQ(i4.Get().lVal, -5);

  OwnedVariant ui2 = OwnedVariant::FromInteger(7, VT_UI2);
  EXPECT_EQ(ui2.type(), VT_UI2);
  EXPECT_EQ(ui2.Get().uiVal, 7);

  EXPECT_EQ(OwnedVariant().type(), VT_EMPTY);
}

TEST(OwnedVariantTest, DispatchHoldsOneReference) {
  CountingDispatch object;
  {
    OwnedVariant variant = OwnedVariant::FromDispatch(&object);
    EXPECT_EQ(variant.type(), VT_DISPATCH);
    EXPECT_EQ(variant.Get().pdispVal, &object);
    EXPECT_EQ(object.references, 2u);
  }
  EXPECT_EQ(object.references, 1u);

  // A null object still gives VT_DISPATCH, and clearing it makes no call.
  OwnedVariant null_object = OwnedVariant::FromDispatch(nullptr);
  EXPECT_EQ(null_object.type(), VT_DISPATCH);
  EXPECT_EQ(null_object.Get().pdispVal, nullptr);
}

TEST(OwnedVariantTest, AssignFreesTheOldValueAndTakesTheNewWithoutCopy) {
  CountingDispatch old_object;
  OwnedVariant variant = OwnedVariant::FromDispatch(&old_object);
  ASSERT_EQ(old_object.references, 2u);

  VARIANT raw;
  ::VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = ::SysAllocString(L"taken");
  // `raw` keeps its bits after the call but no longer owns the string; clearing it here would free
  // the string twice.
  variant.Assign(raw);
  EXPECT_EQ(old_object.references, 1u);
  ASSERT_EQ(variant.type(), VT_BSTR);
  // Equal pointers prove that the string changed hands without a copy; comparing the text could
  // not tell.
  EXPECT_EQ(variant.Get().bstrVal, raw.bstrVal);

  // A BSTR replacing a BSTR: the held one goes, the new one is not copied.
  VARIANT second;
  ::VariantInit(&second);
  second.vt = VT_BSTR;
  second.bstrVal = ::SysAllocString(L"second");
  variant.Assign(second);
  EXPECT_EQ(variant.Get().bstrVal, second.bstrVal);
  EXPECT_EQ(View(variant.Get().bstrVal), L"second");

  // Self-assignment has to leave the string alive, so its text is read once more.
  variant.Assign(variant.Get());
  EXPECT_EQ(variant.Get().bstrVal, second.bstrVal);
  EXPECT_EQ(View(variant.Get().bstrVal), L"second");
}

TEST(OwnedVariantTest, MoveAndReleaseLeaveTheSourceEmpty) {
  CountingDispatch first;
  CountingDispatch second;
  OwnedVariant a = OwnedVariant::FromDispatch(&first);
  OwnedVariant b = OwnedVariant::FromDispatch(&second);
  a = std::move(b);
  EXPECT_EQ(first.references, 1u);
  EXPECT_EQ(second.references, 2u);
  EXPECT_EQ(b.type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Get().pdispVal, &second);

  VARIANT released = a.Release();
  EXPECT_EQ(a.type(), VT_EMPTY);
  // Still 2: the reference left the variant with `released` and is now the test's to clear.
  EXPECT_EQ(second.references, 2u);
  ::VariantClear(&released);
  EXPECT_EQ(second.references, 1u);
}

TEST(VariantListTest, EmptyListGivesAnEmptyVariant) {
  VariantList list;
  VARIANT variant = list.ReleaseAsSafearrayVariant();
  EXPECT_EQ(variant.vt, VT_EMPTY);
}

TEST(VariantListTest, StringsMoveIntoTheArrayAndAreFreedWithIt) {
  VariantList list;
  std::vector<BSTR> strings;
  for (const wchar_t* text : {L"one", L"two", L"three"}) {
    OwnedVariant element = OwnedVariant::FromString(text);
    // Noted before the move so that the array slots can be compared with the original pointers.
    strings.push_back(element.Get().bstrVal);
    list.Append(std::move(element));
  }
  EXPECT_EQ(list.element_type(), VT_BSTR);

  VARIANT variant = list.ReleaseAsSafearrayVariant();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.element_type(), VT_EMPTY);
  ASSERT_EQ(variant.vt, VT_ARRAY | VT_BSTR);
  LONG lower = -1;
  LONG upper = -1;
  ASSERT_EQ(::SafeArrayGetLBound(variant.parray, 1, &lower), S_OK);
  ASSERT_EQ(::SafeArrayGetUBound(variant.parray, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 2);
  {
    std::optional<SafeArrayLockScope> lock =
        SafeArrayLockScope::Lock(variant.parray, VT_BSTR);
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->size(), 3u);
    const BSTR* slots = static_cast<const BSTR*>(lock->data());
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(slots[i], strings[i]) << "copied instead of moved";
    EXPECT_EQ(View(slots[2]), L"three");
  }
  // Clearing a VT_ARRAY variant destroys the array and the BSTRs in it, which works only once the
  // lock above has ended.
  EXPECT_EQ(::VariantClear(&variant), S_OK);
}

TEST(VariantListTest, ReferencesMoveWithoutAddRefAndAreReleasedOnce) {
  CountingDispatch objects[2];
  VariantList list;
  for (CountingDispatch& object : objects)
    list.Append(OwnedVariant::FromDispatch(&object));
  // One for the test and one that passed from the variant to the list.
  EXPECT_EQ(objects[0].references, 2u);
  VARIANT variant = list.ReleaseAsSafearrayVariant();
  ASSERT_EQ(variant.vt, VT_ARRAY | VT_DISPATCH);
  // An added reference without a matching release would show as 3.
  EXPECT_EQ(objects[0].references, 2u);
  EXPECT_EQ(objects[1].references, 2u);
  ::VariantClear(&variant);
  EXPECT_EQ(objects[0].references, 1u);
  EXPECT_EQ(objects[1].references, 1u);
}

TEST(VariantListTest, EveryNumericTypeKeepsItsValues) {
  struct TypeCase {
    VARTYPE type;
    size_t width;
  };
  const TypeCase kTypes[] = {
      {VT_I2, 2},   {VT_I4, 4},   {VT_R4, 4}, {VT_R8, 8},
      {VT_DATE, 8}, {VT_BOOL, 2}, {VT_I1, 1}, {VT_UI1, 1},
      {VT_UI2, 2},  {VT_UI4, 4},  {VT_I8, 8}, {VT_UI8, 8},
  };
  for (const TypeCase& c : kTypes) {
    VariantList list;
    std::vector<VARIANT> expected;
    // All three values fit VT_I1, whose top is 127. For VT_BOOL the conversion turns 1 and 100
    // into -1, the automation value of true.
    for (int value : {1, 0, 100}) {
      VARIANT source;
      ::VariantInit(&source);
      source.vt = VT_I4;
      source.lVal = value;
      VARIANT converted;
      ::VariantInit(&converted);
      ASSERT_EQ(::VariantChangeType(&converted, &source, 0, c.type), S_OK)
          << c.type;
      // A plain bit copy is enough, since the numeric types own nothing that `element` could free.
      expected.push_back(converted);
      OwnedVariant element;
      element.Assign(converted);
      list.Append(std::move(element));
    }
    VARIANT variant = list.ReleaseAsSafearrayVariant();
    ASSERT_EQ(variant.vt, VT_ARRAY | c.type);
    UINT element_size = ::SafeArrayGetElemsize(variant.parray);
    EXPECT_EQ(element_size, c.width) << c.type;
    for (LONG i = 0; i < 3; ++i) {
      // Eight bytes hold the widest listed type; for a narrower one only the first `c.width` bytes
      // are compared.
      LONGLONG slot = 0;
      ASSERT_EQ(::SafeArrayGetElement(variant.parray, &i, &slot), S_OK);
      EXPECT_EQ(std::memcmp(&slot, &expected[i].llVal, c.width), 0)
          << "type " << c.type << " element " << i;
    }
    ::VariantClear(&variant);
  }
}

TEST(VariantListTest, ListCanBeRefilledAfterConversion) {
  VariantList list;
  list.Append(OwnedVariant::FromInt32(1));
  VARIANT first = list.ReleaseAsSafearrayVariant();
  list.Append(OwnedVariant::FromString(L"again"));
  // A string is accepted after an integer only because the conversion reset the list's type.
  EXPECT_EQ(list.element_type(), VT_BSTR);
  VARIANT second = list.ReleaseAsSafearrayVariant();
  EXPECT_EQ(first.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(second.vt, VT_ARRAY | VT_BSTR);
  ::VariantClear(&first);
  ::VariantClear(&second);
}

TEST(VariantListTest, MixedOrUnsupportedTypesAreFatal) {
  VariantList mixed;
  mixed.Append(OwnedVariant::FromInt32(1));
  // `EXPECT_DEATH` runs the statement in a child process, so the failed CHECK does not end the
  // test.
  EXPECT_DEATH(mixed.Append(OwnedVariant::FromString(L"x")),
               "Check failed: element\\.type\\(\\) == element_type_");

  VariantList unsupported;
  // `Append` takes VT_ERROR like any first type; the conversion is what dies, since `ElementWidth`
  // gives 0 for it.
  unsupported.Append(OwnedVariant::FromInteger(0, VT_ERROR));
  EXPECT_CHECK_DEATH(std::ignore = unsupported.ReleaseAsSafearrayVariant());
}

}  // namespace
}  // namespace base::win
