#pragma once
// VARIANT for the types the kit passes, plus by-reference forms for out-parameters of late-bound calls.
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"

struct IDispatch;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DATE = double;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    CHAR cVal;
    SHORT iVal;
    USHORT uiVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SHORT* piVal;
    LONG* plVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    SCODE* pscode;
    void* byref;
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 16);

inline constexpr USHORT VARIANT_NOVALUEPROP = 1;
inline constexpr USHORT VARIANT_ALPHABOOL = 2;

void VariantInit(VARIANT* v);
// Frees a BSTR, releases an interface (by-reference values are not owned) and leaves VT_EMPTY;
// DISP_E_BADVARTYPE for a type it does not know.
HRESULT VariantClear(VARIANT* v);
// Clears dest, then copies deeply: a BSTR is duplicated, an interface gets a reference of its own.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts to dest's new type. Supported: to VT_BSTR from every scalar (numbers as in the C locale whatever the
// process locale, doubles with 15 and floats with 7 significant digits and no trailing zeros, dates as
// "YYYY-MM-DD hh:mm:ss" local text or "YYYY-MM-DD" at midnight, booleans as "True"/"False", VT_ERROR as its
// signed number, VT_EMPTY as ""), and between the numeric types, VT_DATE, VT_BOOL and VT_BSTR (text with
// optional blanks, sign, fraction and exponent; "True"/"False" for VT_BOOL; the date text above for VT_DATE).
// Reals become integers rounded half to even; VT_BOOL is -1 or 0 as a number. A by-reference source is read
// through its pointer; an IDispatch source converts through its value property (DISPID_VALUE) unless flags has
// VARIANT_NOVALUEPROP. Unsupported pairs give DISP_E_TYPEMISMATCH, out of range DISP_E_OVERFLOW, an unknown or
// by-reference target type DISP_E_BADVARTYPE. dest may be src; on failure dest is left as it was.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

namespace kel {
// An owned VARIANT (cleared on destruction).
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  Variant(const Variant& o) { VariantInit(this); VariantCopy(this, &o); }
  Variant(Variant&& o) noexcept { *static_cast<VARIANT*>(this) = o; VariantInit(&o); }
  Variant& operator=(Variant o) noexcept { std::swap(*static_cast<VARIANT*>(this), *static_cast<VARIANT*>(&o)); return *this; }
  ~Variant() { VariantClear(this); }

  static Variant I4(LONG v) { Variant r; r.vt = VT_I4; r.lVal = v; return r; }
  static Variant I2(SHORT v) { Variant r; r.vt = VT_I2; r.iVal = v; return r; }
  static Variant R8(double v) { Variant r; r.vt = VT_R8; r.dblVal = v; return r; }
  static Variant Bool(bool v) { Variant r; r.vt = VT_BOOL; r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return r; }
  static Variant Date(DATE v) { Variant r; r.vt = VT_DATE; r.date = v; return r; }
  static Variant Error(SCODE v) { Variant r; r.vt = VT_ERROR; r.scode = v; return r; }
  static Variant Str(std::u16string_view v) { Variant r; r.vt = VT_BSTR; r.bstrVal = kel::Bstr(v).Detach(); return r; }
  // Takes the caller's reference.
  static Variant Unknown(IUnknown* p) { Variant r; r.vt = VT_UNKNOWN; r.punkVal = p; return r; }

  VARIANT* get() { return this; }
  VARIANT Detach() { VARIANT v = *this; VariantInit(this); return v; }
};
}  // namespace kel
