/*
 * Checks variant conversion, copying and clearing against expected values. Scalar cases sit in
 * tables, each row run into a fresh destination, while separate tests cover locale, in-place and
 * by-reference sources, invalid types and ownership. Ownership is observed through a small
 * IDispatch object whose reference count is read after each step. Variants here release what they
 * hold on destruction, so a test that stores a raw pointer in one must first give it a reference.
 */
#include "platform/com/Variant.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "platform/com/Dispatch.h"
#include "platform/com/Object.h"
#include "platform/win/Time.h"

namespace {

using kel::Variant;

// Builds variants for types without a factory of their own. The callback fills in the union member
// that matches vt; nothing checks that the two agree.
Variant Make(VARTYPE vt, auto set) {
  Variant v;
  v.vt = vt;
  set(v);
  return v;
}

// Takes the length from the BSTR, so embedded zeros survive, and reads a null string as empty. The
// caller must already know that v holds a BSTR.
std::u16string Text(const VARIANT& v) { return v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u""; }

// The literal 0 fills the day of the week, which comes between month and day in SYSTEMTIME. A
// failed conversion is recorded without stopping the test, and 0 is returned.
DATE DateOf(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  DATE out = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &out));
  return out;
}

// For negative dates the fraction still counts forward from midnight: -1.25 is one day before
// 1899-12-30, at a quarter of the day, hence 06:00 on the 29th. E_FAIL is 0x80004005, which as a
// signed number is -2147467259.
TEST(VariantToText, EveryScalarType) {
  struct Case {
    Variant v;
    std::u16string text;
  } cases[] = {
      {Variant(), u""},
      {Variant::I2(-12), u"-12"},
      {Variant::I4(2147483647), u"2147483647"},
      {Make(VT_I1, [](VARIANT& v) { v.cVal = -5; }), u"-5"},
      {Make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), u"200"},
      {Make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), u"65535"},
      {Make(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }), u"4000000000"},
      {Make(VT_I8, [](VARIANT& v) { v.llVal = -9223372036854775807LL - 1; }), u"-9223372036854775808"},
      {Make(VT_UI8, [](VARIANT& v) { v.ullVal = 18446744073709551615ull; }), u"18446744073709551615"},
      {Make(VT_INT, [](VARIANT& v) { v.intVal = -7; }), u"-7"},
      {Make(VT_UINT, [](VARIANT& v) { v.uintVal = 7; }), u"7"},
      {Variant::R8(1.5), u"1.5"},
      {Variant::R8(100000), u"100000"},
      {Variant::R8(0.1 + 0.2), u"0.3"},  // 15 significant digits
      {Variant::R8(-0.0), u"0"},
      {Variant::R8(1e20), u"1E+20"},
      {Variant::R8(0.000015), u"1.5E-05"},
      {Make(VT_R4, [](VARIANT& v) { v.fltVal = 0.1f; }), u"0.1"},
      {Variant::Bool(true), u"True"},
      {Variant::Bool(false), u"False"},
      {Variant::Error(E_FAIL), u"-2147467259"},
      {Variant::Date(DateOf(2024, 2, 29, 13, 5, 9)), u"2024-02-29 13:05:09"},
      {Variant::Date(DateOf(2024, 2, 29)), u"2024-02-29"},  // midnight: the date alone
      {Variant::Date(0), u"1899-12-30"},
      {Variant::Date(-1.25), u"1899-12-29 06:00:00"},
      {Variant::Str(u"as is"), u"as is"},
  };
  for (const Case& c : cases) {
    Variant out;
    // A failed conversion ends the whole test, since the text could not be read; a wrong text only
    // marks its row and the loop goes on.
    ASSERT_EQ(VariantChangeType(&out, &c.v, 0, VT_BSTR), S_OK) << "vt " << c.v.vt;
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(Text(out), c.text) << "vt " << c.v.vt;
  }
}

TEST(VariantToText, IgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once because a later setlocale call may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  // The second locale is tried only if the first is missing. A failed setlocale changes nothing,
  // so skipping needs no restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  Variant text;
  Variant r8 = Variant::R8(2.25);
  // Both results are stored and checked only after the locale is restored. A failing ASSERT
  // returns immediately and would leave the decimal comma active for later tests.
  HRESULT toText = VariantChangeType(&text, &r8, 0, VT_BSTR);
  Variant back;
  HRESULT fromText = VariantChangeType(&back, &text, 0, VT_R8);
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(toText, S_OK);
  EXPECT_EQ(Text(text), u"2.25");
  ASSERT_EQ(fromText, S_OK);
  EXPECT_EQ(back.dblVal, 2.25);
}

// Rows cover range limits, rounding and text syntax. 2147483647.5 lies halfway between two
// integers, goes to the even 2147483648 and so overflows VT_I4, while .4 rounds down and fits.
// True fails for VT_UI1 because it counts as -1.
TEST(VariantCoercion, BetweenNumbersBooleansAndText) {
  struct Case {
    Variant from;
    VARTYPE to;
    HRESULT hr;
    double value;  // read back as a double when hr is S_OK
  } cases[] = {
      {Variant::I4(32767), VT_I2, S_OK, 32767},
      {Variant::I4(32768), VT_I2, DISP_E_OVERFLOW, 0},
      {Variant::I4(-1), VT_UI1, DISP_E_OVERFLOW, 0},
      {Variant::I4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {Variant::R8(2.5), VT_I4, S_OK, 2},  // half to even
      {Variant::R8(3.5), VT_I4, S_OK, 4},
      {Variant::R8(-2.5), VT_I2, S_OK, -2},
      {Variant::R8(2147483647.4), VT_I4, S_OK, 2147483647},
      {Variant::R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, 0},
      {Variant::R8(NAN), VT_I4, DISP_E_OVERFLOW, 0},
      {Variant::R8(1e39), VT_R4, DISP_E_OVERFLOW, 0},
      {Variant::R8(1e300), VT_DATE, DISP_E_OVERFLOW, 0},
      {Variant::Bool(true), VT_I4, S_OK, -1},
      {Variant::Bool(true), VT_UI1, DISP_E_OVERFLOW, 0},
      {Variant::I2(0), VT_BOOL, S_OK, 0},
      {Variant::R8(0.25), VT_BOOL, S_OK, -1},
      {Variant(), VT_I4, S_OK, 0},
      {Variant::Date(45000.75), VT_R8, S_OK, 45000.75},
      {Variant::I4(45000), VT_DATE, S_OK, 45000},
      {Variant::Str(u" 42 "), VT_I4, S_OK, 42},
      {Variant::Str(u"-32768"), VT_I2, S_OK, -32768},
      {Variant::Str(u"-32769"), VT_I2, DISP_E_OVERFLOW, 0},
      {Variant::Str(u"+7"), VT_UI1, S_OK, 7},
      {Variant::Str(u"1.5"), VT_R8, S_OK, 1.5},
      {Variant::Str(u"1.5e3"), VT_I4, S_OK, 1500},
      {Variant::Str(u"2.5"), VT_I4, S_OK, 2},
      {Variant::Str(u".5"), VT_R8, S_OK, 0.5},
      {Variant::Str(u"1e999"), VT_R8, DISP_E_OVERFLOW, 0},
      {Variant::Str(u"99999999999999999999"), VT_I8, DISP_E_OVERFLOW, 0},
      {Variant::Str(u"99999999999999999999"), VT_R8, S_OK, 1e20},
      {Variant::Str(u""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"1,5"), VT_R8, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"0x10"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"-"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"1e"), VT_R8, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"TRUE"), VT_BOOL, S_OK, -1},
      {Variant::Str(u" false"), VT_BOOL, S_OK, 0},
      {Variant::Str(u"2"), VT_BOOL, S_OK, -1},
      {Variant::Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"2024-02-29 13:05"), VT_DATE, S_OK, DateOf(2024, 2, 29, 13, 5)},
      {Variant::Str(u"2023-02-29"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {Variant::Error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::I4(1), VT_ERROR, DISP_E_TYPEMISMATCH, 0},
      {Variant::I4(1), VT_UNKNOWN, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    Variant out;
    HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
    ASSERT_EQ(hr, c.hr) << "from vt " << c.from.vt << " to " << c.to << " (" << Variant(c.from).vt << ")";
    // The destination keeps the empty state it was constructed with, which shows that a failed
    // conversion does not touch it.
    if (FAILED(hr)) {
      EXPECT_EQ(out.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(out.vt, c.to);
    // Converting the result once more to VT_R8 lets one double column serve integer, boolean, date
    // and real targets alike.
    Variant asDouble;
    ASSERT_EQ(VariantChangeType(&asDouble, &out, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(asDouble.dblVal, c.value) << "from vt " << c.from.vt << " to " << c.to;
  }
}

// Through a double the first text would come back ending in 992. The second is the smallest int64,
// written in the code as a subtraction because its magnitude does not fit a long long literal.
TEST(VariantCoercion, SixtyFourBitTextKeepsEveryDigit) {
  Variant text = Variant::Str(u"9007199254740993");  // 2^53 + 1: not a double
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, &text, 0, VT_I8), S_OK);
  EXPECT_EQ(out.llVal, 9007199254740993LL);
  text = Variant::Str(u"-9223372036854775808");
  ASSERT_EQ(VariantChangeType(&out, &text, 0, VT_I8), S_OK);
  EXPECT_EQ(out.llVal, -9223372036854775807LL - 1);
}

// In the first case source and destination are the same variant, so the string must stay readable
// until the number has been parsed from it.
TEST(VariantCoercion, InPlaceAndByReference) {
  Variant v = Variant::Str(u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is freed (ASan checks the rest)
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  LONG target = 77;
  Variant byRef;
  byRef.vt = VT_BYREF | VT_I4;
  byRef.plVal = &target;
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, &byRef, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"77");
  // After dereferencing, the source type equals the target, so this takes the plain copy path and
  // must still drop the VT_BYREF bit.
  ASSERT_EQ(VariantChangeType(&out, &byRef, 0, VT_I4), S_OK);  // by value now
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 77);

  // Reads through a pointer to a whole VARIANT, so the type comes from inner and not from the
  // outer tag.
  Variant inner = Variant::R8(0.5);
  Variant byVariant;
  byVariant.vt = VT_BYREF | VT_VARIANT;
  byVariant.pvarVal = &inner;
  ASSERT_EQ(VariantChangeType(&out, &byVariant, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"0.5");
  byRef.Detach();  // by-reference values are not owned
  byVariant.Detach();
}

// VT_VARIANT is refused as a target without VT_BYREF, and 0x7F matches no listed type. VT_NULL is
// a valid source type with no number or text to give, so it yields a mismatch instead of a bad
// type.
TEST(VariantCoercion, RejectsBadTypes) {
  Variant v = Variant::I4(1), out;
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_VARIANT), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &v, 0, 0x7F), DISP_E_BADVARTYPE);
  Variant null;
  null.vt = VT_NULL;
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

// An object whose value property is a number, and which counts its references.
struct IValue : IDispatch {
  using BaseInterface = IDispatch;
  // A separate IID; requests for IDispatch and IUnknown are answered through BaseInterface.
  KEL_INTERFACE_ID("{7A1E0002-0000-4000-8000-000000000002}");
};

// Invoke is the one IDispatch method that does real work here; type information and name lookup
// are stubs, as conversion calls by DISPID.
class CoValue final : public kel::com::Object<CoValue, IValue> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    // Accepts just the request a conversion makes: the value property, read as a property, with no
    // arguments.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = 41;
    return S_OK;
  }
};

TEST(VariantObjects, CopyAddsAReferenceAndClearReleasesIt) {
  kel::com::ComPtr<CoValue> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  Variant a;
  a.vt = VT_DISPATCH;
  a.pdispVal = object.get();
  // The pointer was stored raw, and clearing a will release it, so a needs this reference of its
  // own. The count is then 2: one for object, one for a.
  object->AddRef();
  EXPECT_EQ(object->RefCount(), 2u);
  {
    Variant b;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(b.pdispVal, a.pdispVal);
    EXPECT_EQ(object->RefCount(), 3u);

    Variant s = Variant::Str(u"text");
    ASSERT_EQ(VariantCopy(&b, &s), S_OK);  // releases what b held
    EXPECT_EQ(object->RefCount(), 2u);
    // Different pointers prove the string was duplicated; sharing one would free it twice when b
    // and s are destroyed.
    EXPECT_NE(b.bstrVal, s.bstrVal);
    EXPECT_EQ(Text(b), u"text");
  }
  ASSERT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(object->RefCount(), 1u);
}

// With the flag set, a number cannot be obtained but an interface still can, because that path
// queries the object and never reads its value.
TEST(VariantObjects, ConvertsThroughTheValuePropertyUnlessAskedNotTo) {
  kel::com::ComPtr<CoValue> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  Variant v;
  v.vt = VT_DISPATCH;
  v.pdispVal = object.get();
  object->AddRef();
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"41");
  EXPECT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_UNKNOWN), S_OK);
  // The holders are object, v and the VT_UNKNOWN result in out.
  EXPECT_EQ(object->RefCount(), 3u);
  // Assignment swaps the old contents into its by-value parameter, whose destruction releases the
  // reference and brings the count back to 2.
  out = Variant();
  EXPECT_EQ(object->RefCount(), 2u);
}

TEST(VariantBasics, ClearRejectsUnknownTypesAndCopyKeepsEmbeddedZeros) {
  // A plain VARIANT, since no destructor should try to clear the invalid type.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  Variant s;
  s.vt = VT_BSTR;
  // The explicit length keeps the zero in the middle; a search for a terminator would stop after
  // "a".
  s.bstrVal = SysAllocStringLen(u"a\0b", 3);
  Variant copy;
  ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
  EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
  EXPECT_EQ(Text(copy), std::u16string(u"a\0b", 3));
  Variant nullString;
  nullString.vt = VT_BSTR;
  nullString.bstrVal = nullptr;
  // The destination still holds the earlier string, which is released before the null takes its
  // place.
  ASSERT_EQ(VariantCopy(&copy, &nullString), S_OK);
  EXPECT_EQ(copy.bstrVal, nullptr);
}

}  // namespace
