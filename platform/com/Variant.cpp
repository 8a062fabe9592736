/*
 * Manages what a VARIANT owns and converts values from one type to another. A conversion first
 * reduces the source to an unowned by-value view, asks an object for its value property where
 * needed, and builds the answer in a separate variant before the destination is touched. A change
 * to a numeric type passes through one intermediate Number, read from a variant or parsed from
 * text, so rounding and range checks sit in one place. Text is produced as ASCII and then widened
 * into a new BSTR. No state is kept between calls, and failures come back as HRESULTs.
 */
#include "platform/com/Variant.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/Dispatch.h"
#include "platform/win/Time.h"

namespace {

// Types that may be held by value, which are also the permitted conversion targets. VT_CY,
// VT_VOID, VT_HRESULT and a bare VT_VARIANT fall to the default and are refused.
bool IsValueType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// Bytes occupied by a value of the type, used to copy it from behind a pointer. Zero also serves
// as a refusal: VT_EMPTY and VT_NULL have no payload, so a by-reference form of them is invalid.
std::size_t ValueSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    default: return 0;
  }
}

// VT_VARIANT is accepted only together with VT_BYREF, and has to be named here because ValueSize
// gives 0 for it.
bool IsValidType(VARTYPE vt) {
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || (ValueSize(base) != 0);
  }
  return IsValueType(vt);
}

// A by-value view of src: by-reference values are read through their pointer (the view does not own them).
HRESULT Deref(const VARIANT& src, VARIANT* out) {
  // This is a shallow copy: a BSTR or interface in the view still belongs to src, so the view must
  // not be cleared and must not be used after src is.
  if (!(src.vt & VT_BYREF)) {
    *out = src;
    return S_OK;
  }
  if (!src.byref) return E_INVALIDARG;
  VARTYPE base = src.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    // Only one level is followed. A referenced VARIANT that is itself by reference, or whose type
    // is unsupported, is refused.
    if (src.pvarVal->vt & VT_BYREF || !IsValueType(src.pvarVal->vt)) return DISP_E_BADVARTYPE;
    *out = *src.pvarVal;
    return S_OK;
  }
  // Every union member starts at the same address, so copying the value's bytes to llVal fills
  // whichever member base selects. Initializing first leaves the bytes beyond a short value zero.
  VariantInit(out);
  out->vt = base;
  std::memcpy(&out->llVal, src.byref, ValueSize(base));
  return S_OK;
}

// ---- numbers ------------------------------------------------------------------------------------------

struct Number {
  // Selects the one field that counts; the other two stay 0. Two integer kinds are needed because
  // values from 2^63 to 2^64-1 fit only u, while negative ones fit only i.
  enum class Kind { Signed, Unsigned, Real } kind = Kind::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;

  static Number Signed(std::int64_t v) { Number n; n.kind = Kind::Signed; n.i = v; return n; }
  static Number Unsigned(std::uint64_t v) { Number n; n.kind = Kind::Unsigned; n.u = v; return n; }
  static Number Real(double v) { Number n; n.kind = Kind::Real; n.d = v; return n; }
  double AsDouble() const {
    return kind == Kind::Signed ? static_cast<double>(i) : kind == Kind::Unsigned ? static_cast<double>(u) : d;
  }
};

// False means the type has no numeric reading: VT_NULL, VT_ERROR and interfaces end up here.
// VT_BSTR does too, which is why Convert parses text before calling this.
bool ReadNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: *n = Number::Signed(0); return true;
    case VT_I1: *n = Number::Signed(v.cVal); return true;
    case VT_I2: *n = Number::Signed(v.iVal); return true;
    case VT_I4: *n = Number::Signed(v.lVal); return true;
    case VT_INT: *n = Number::Signed(v.intVal); return true;
    case VT_I8: *n = Number::Signed(v.llVal); return true;
    // Any nonzero boolVal counts as true, so a stored 1 also reads as -1.
    case VT_BOOL: *n = Number::Signed(v.boolVal ? -1 : 0); return true;
    case VT_UI1: *n = Number::Unsigned(v.bVal); return true;
    case VT_UI2: *n = Number::Unsigned(v.uiVal); return true;
    case VT_UI4: *n = Number::Unsigned(v.ulVal); return true;
    case VT_UINT: *n = Number::Unsigned(v.uintVal); return true;
    case VT_UI8: *n = Number::Unsigned(v.ullVal); return true;
    case VT_R4: *n = Number::Real(v.fltVal); return true;
    case VT_R8: *n = Number::Real(v.dblVal); return true;
    case VT_DATE: *n = Number::Real(v.date); return true;
    default: return false;
  }
}

// Text without surrounding blanks, as ASCII; false when it holds anything else.
bool TrimmedAscii(std::u16string_view text, std::string* out) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  out->clear();
  for (char16_t c : text) {
    // An embedded zero is refused as well, so a counted string cannot hide characters behind a
    // terminator. On failure out may hold the part read so far.
    if (c == 0 || c > 0x7F) return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

// C-locale number text: optional sign, digits with an optional fraction and exponent. Whole numbers are
// kept exact so 64-bit targets do not lose digits through a double.
HRESULT ParseNumber(std::u16string_view text, Number* n) {
  std::string s;
  if (!TrimmedAscii(text, &s) || s.empty()) return DISP_E_TYPEMISMATCH;
  bool negative = false;
  std::size_t at = 0;
  // The sign is taken off by hand because from_chars does not accept a leading '+'. A second sign
  // is then not a digit, and the text is refused.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    at = 1;
  }
  const char* begin = s.data() + at;
  const char* end = s.data() + s.size();
  // The syntax is scanned here before any real conversion, since from_chars alone would also
  // accept words such as "inf" and "nan". The digits count spans the integer part and the
  // fraction, so ".5" passes and "." does not.
  std::size_t p = at, digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  bool whole = p == s.size() && digits > 0;
  if (whole) {
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(begin, end, magnitude);
    if (r.ec == std::errc() && r.ptr == end) {
      // The magnitude is negated in unsigned arithmetic because 2^63 has no positive int64 form.
      // For "-9223372036854775808" the magnitude is 2^63, 0 - 2^63 wraps to 2^63 again, and the
      // cast yields the smallest int64.
      if (!negative) {
        *n = Number::Unsigned(magnitude);
      } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        *n = Number::Signed(static_cast<std::int64_t>(0 - magnitude));
      } else {
        *n = Number::Real(-static_cast<double>(magnitude));
      }
      return S_OK;
    }
    // Too long for 64 bits: read it as a real number below.
  }
  // A whole number that was too long arrives with p already at the end, so the fraction and
  // exponent steps are skipped: "99999999999999999999" is read as 1e20.
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  bool negativeExponent = false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negativeExponent = s[p++] == '-';
    std::size_t expDigits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  // Whatever the scan did not consume makes the text invalid: "12abc" stops at 'a', "1,5" at the
  // comma and "0x10" at 'x'.
  if (p != s.size()) return DISP_E_TYPEMISMATCH;
  double value = 0;
  auto r = std::from_chars(begin, end, value, std::chars_format::general);
  // One error code stands for both too large and too small, so the exponent's sign separates them:
  // "1e999" overflows, while "1e-999" becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    if (!negativeExponent) return DISP_E_OVERFLOW;
    value = 0;  // underflow: as close to zero as a double gets
  } else if (r.ec != std::errc() || r.ptr != end) {
    return DISP_E_TYPEMISMATCH;
  }
  *n = Number::Real(negative ? -value : value);
  return S_OK;
}

// Integer targets: reals are rounded half to even, as the original platform's coercions do.
HRESULT ToInteger(const Number& n, __int128* out) {
  switch (n.kind) {
    case Number::Kind::Signed: *out = n.i; return S_OK;
    case Number::Kind::Unsigned: *out = n.u; return S_OK;
    case Number::Kind::Real: break;
  }
  // NaN has no integer value and is reported as out of range.
  if (std::isnan(n.d)) return DISP_E_OVERFLOW;
  double r = std::nearbyint(n.d);  // default rounding mode: to nearest, ties to even
  // Bounds are -2^63 inclusive and 2^64 exclusive, the union of the int64 and uint64 ranges.
  // Without this check the casts below would be undefined for larger reals. The target's own
  // narrower range is checked later, in StoreNumber.
  if (!(r >= -9223372036854775808.0 && r < 18446744073709551616.0)) return DISP_E_OVERFLOW;
  *out = r < 0 ? static_cast<__int128>(static_cast<std::int64_t>(r)) : static_cast<__int128>(static_cast<std::uint64_t>(r));
  return S_OK;
}

// 0100-01-01 00:00 up to the end of 9999-12-31, both bounds exclusive (the day -657434 runs down to -657435).
constexpr DATE kMinDate = -657435.0;
// Any time on the last day still passes, for example 2958465.99.
constexpr DATE kMaxDate = 2958466.0;

// Writes n into out as type vt. The type tag is set only after the value has passed its checks, so
// out->vt is unchanged on failure. Nothing held by out is released, so it must own nothing on
// entry.
HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  // Shared path for integer targets: round, compare with the target's bounds, then store. __int128
  // holds both the smallest int64 and the largest uint64, so a single signed comparison works for
  // all of them. True to VT_UI1 is -1, below 0, and overflows.
  auto integer = [&](__int128 lo, __int128 hi, auto store) -> HRESULT {
    __int128 v = 0;
    HRESULT hr = ToInteger(n, &v);
    if (FAILED(hr)) return hr;
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    store(v);
    out->vt = vt;
    return S_OK;
  };
  using I = std::int64_t;
  switch (vt) {
    case VT_I1: return integer(-128, 127, [&](__int128 v) { out->cVal = static_cast<CHAR>(v); });
    case VT_UI1: return integer(0, 255, [&](__int128 v) { out->bVal = static_cast<BYTE>(v); });
    case VT_I2: return integer(-32768, 32767, [&](__int128 v) { out->iVal = static_cast<SHORT>(v); });
    case VT_UI2: return integer(0, 65535, [&](__int128 v) { out->uiVal = static_cast<USHORT>(v); });
    case VT_I4:
    case VT_INT:
      return integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                     [&](__int128 v) { out->lVal = static_cast<LONG>(v); });
    case VT_UI4:
    case VT_UINT:
      return integer(0, std::numeric_limits<std::uint32_t>::max(), [&](__int128 v) { out->ulVal = static_cast<ULONG>(v); });
    case VT_I8:
      return integer(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                     [&](__int128 v) { out->llVal = static_cast<LONGLONG>(v); });
    case VT_UI8:
      return integer(0, std::numeric_limits<std::uint64_t>::max(), [&](__int128 v) { out->ullVal = static_cast<ULONGLONG>(v); });
    case VT_R4: {
      double d = n.AsDouble();
      // Only finite values can overflow here; infinities and NaN are carried over into the float.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      out->vt = vt;
      return S_OK;
    }
    case VT_R8:
      // Integers beyond 2^53 may lose low digits here: 9007199254740993 becomes 9007199254740992.
      out->dblVal = n.AsDouble();
      out->vt = vt;
      return S_OK;
    case VT_DATE: {
      double d = n.AsDouble();
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      if (!(d > kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
      out->date = d;
      out->vt = vt;
      return S_OK;
    }
    case VT_BOOL: {
      // Tested without rounding, so 0.25 is true although it would become 0 as an integer.
      bool truth = n.kind == Number::Kind::Signed ? n.i != 0 : n.kind == Number::Kind::Unsigned ? n.u != 0 : n.d != 0;
      out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      out->vt = vt;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// ---- dates ----------------------------------------------------------------------------------------------
// Text shows whole seconds; milliseconds (after the conversion's rounding) are dropped.

HRESULT FormatDate(DATE d, std::string* out) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(d, &st)) return DISP_E_OVERFLOW;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
  // The time is left out when hour, minute and second are all zero, which makes midnight print as
  // the date alone.
  if (st.wHour || st.wMinute || st.wSecond) {
    len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), " %02u:%02u:%02u", st.wHour,
                         st.wMinute, st.wSecond);
  }
  out->assign(text, static_cast<std::size_t>(len));
  return S_OK;
}

// "YYYY-MM-DD", optionally followed by " hh:mm" or " hh:mm:ss" (a "T" separator is accepted too).
HRESULT ParseDate(std::u16string_view text, DATE* out) {
  std::string s;
  if (!TrimmedAscii(text, &s)) return DISP_E_TYPEMISMATCH;
  // Reads exactly the given number of digits at a fixed position. It fails rather than reading
  // past the end, and four digits at most are asked for, so the value fits a WORD.
  auto number = [&](std::size_t at, std::size_t digits, WORD* value) {
    if (at + digits > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *value = static_cast<WORD>(v);
    return true;
  };
  SYSTEMTIME st{};
  if (s.size() < 10 || !number(0, 4, &st.wYear) || s[4] != '-' || !number(5, 2, &st.wMonth) || s[7] != '-' ||
      !number(8, 2, &st.wDay)) {
    return DISP_E_TYPEMISMATCH;
  }
  // Accepted lengths are 10, 16 and 19, for a date, minutes and seconds. Fields not given stay
  // zero from the initializer.
  if (s.size() > 10) {
    if (s.size() < 16 || (s[10] != ' ' && s[10] != 'T') || !number(11, 2, &st.wHour) || s[13] != ':' ||
        !number(14, 2, &st.wMinute)) {
      return DISP_E_TYPEMISMATCH;
    }
    if (s.size() > 16 && (s.size() != 19 || s[16] != ':' || !number(17, 2, &st.wSecond))) return DISP_E_TYPEMISMATCH;
  }
  return SystemTimeToVariantTime(&st, out) ? S_OK : DISP_E_TYPEMISMATCH;  // it checks every field's range
}

// ---- text -----------------------------------------------------------------------------------------------

template <class T>
void AppendInteger(T v, std::string* out) {
  // The longest 64-bit results, such as "-9223372036854775808", take 20 characters. The previous
  // contents of out are replaced.
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out->assign(buffer, r.ptr);
}

// The original platform shows 15 significant digits of a double and 7 of a float, in the shorter of fixed and
// exponent notation, without trailing zeros; C-locale text whatever the process locale is.
template <class T>
void AppendReal(T v, int precision, std::string* out) {
  // Negative zero compares equal to 0, so the assignment removes its sign.
  if (v == 0) v = 0;  // no "-0"
  char buffer[48];
  // Exponent form is used when the decimal exponent is below -4 or reaches the precision. With 15
  // digits, 100000 stays "100000", 0.000015 gives "1.5e-05" and 1e20 gives "1e+20"; the loop then
  // raises the 'e'.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, precision);
  out->assign(buffer, r.ptr);
  for (char& c : *out) {
    if (c == 'e') c = 'E';
  }
}

HRESULT ToText(const VARIANT& v, std::string* out) {
  switch (v.vt) {
    case VT_EMPTY: out->clear(); return S_OK;
    case VT_I1: AppendInteger(static_cast<int>(v.cVal), out); return S_OK;
    case VT_I2: AppendInteger(v.iVal, out); return S_OK;
    case VT_I4: AppendInteger(v.lVal, out); return S_OK;
    case VT_INT: AppendInteger(v.intVal, out); return S_OK;
    case VT_I8: AppendInteger(v.llVal, out); return S_OK;
    case VT_UI1: AppendInteger(static_cast<unsigned>(v.bVal), out); return S_OK;
    case VT_UI2: AppendInteger(v.uiVal, out); return S_OK;
    case VT_UI4: AppendInteger(v.ulVal, out); return S_OK;
    case VT_UINT: AppendInteger(v.uintVal, out); return S_OK;
    case VT_UI8: AppendInteger(v.ullVal, out); return S_OK;
    case VT_ERROR: AppendInteger(v.scode, out); return S_OK;
    case VT_R4: AppendReal(v.fltVal, 7, out); return S_OK;
    case VT_R8: AppendReal(v.dblVal, 15, out); return S_OK;
    case VT_DATE: return FormatDate(v.date, out);
    case VT_BOOL: *out = v.boolVal ? "True" : "False"; return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Tries the two words first, ignoring ASCII case, and then any number, so "TRUE" and "2" are both
// true while "yes" is a type mismatch.
HRESULT ParseBool(std::u16string_view text, VARIANT* out) {
  std::string s;
  if (TrimmedAscii(text, &s)) {
    auto is = [&](const char* word) {
      std::size_t n = std::strlen(word);
      if (s.size() != n) return false;
      for (std::size_t i = 0; i < n; ++i) {
        char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != word[i]) return false;
      }
      return true;
    };
    if (is("true") || is("false")) {
      out->vt = VT_BOOL;
      out->boolVal = is("true") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  HRESULT hr = ParseNumber(text, &n);
  return FAILED(hr) ? hr : StoreNumber(n, VT_BOOL, out);
}

// Converts a by-value source that is not a dispatch value-property case.
HRESULT Convert(const VARIANT& in, VARTYPE vt, VARIANT* out) {
  // An unchanged type still needs a deep copy, because in is only a view of someone else's value.
  // This also lets VT_NULL, VT_EMPTY and VT_ERROR convert to themselves, though no other type
  // converts to them.
  if (in.vt == vt) return VariantCopy(out, &in);
  switch (vt) {
    case VT_BSTR: {
      std::string text;
      HRESULT hr = ToText(in, &text);
      if (FAILED(hr)) return hr;
      // Allocates by length with no source text; the loop then widens each ASCII character into
      // place.
      BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
      if (!b) return E_OUTOFMEMORY;
      for (std::size_t i = 0; i < text.size(); ++i) b[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      void* p = nullptr;
      // A null interface converts to a null of the other type. Otherwise the reference obtained
      // from QueryInterface passes to out, and its failure code is returned unchanged.
      if (in.punkVal) {
        HRESULT hr = in.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
        if (FAILED(hr)) return hr;
      }
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      break;
  }
  if (in.vt == VT_BSTR) {
    if (vt == VT_BOOL) return ParseBool(kel::BstrView(in.bstrVal), out);
    if (vt == VT_DATE) {
      DATE d;
      HRESULT hr = ParseDate(kel::BstrView(in.bstrVal), &d);
      if (FAILED(hr)) return hr;
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    Number n;
    HRESULT hr = ParseNumber(kel::BstrView(in.bstrVal), &n);
    return FAILED(hr) ? hr : StoreNumber(n, vt, out);
  }
  Number n;
  if (!ReadNumber(in, &n)) return DISP_E_TYPEMISMATCH;
  return StoreNumber(n, vt, out);
}

}  // namespace

// Overwrites without freeing, so it suits raw storage or a variant whose contents have moved
// elsewhere. On one that still owns a value it would leak.
void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

// An unknown type is left untouched. By-reference types carry the VT_BYREF bit, so they match
// neither release branch and are simply reset.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
  VARIANT old = *v;
  VariantInit(v);  // before releasing, so a re-entrant call sees an empty variant
  if (old.vt == VT_BSTR) {
    SysFreeString(old.bstrVal);
  } else if ((old.vt == VT_UNKNOWN || old.vt == VT_DISPATCH) && old.punkVal) {
    old.punkVal->Release();
  }
  return S_OK;
}

// Takes its own string or reference before clearing dest. If dest holds the last reference to
// something src depends on, the copy is already secured.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy = *src;
  // A null BSTR is kept null rather than turned into an empty allocation.
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  HRESULT hr = VariantClear(dest);
  // Clearing fails when dest has an unknown type; the new copy must then be given up or it would
  // leak.
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidType(src->vt) || !IsValueType(vt)) return DISP_E_BADVARTYPE;
  VARIANT in;
  HRESULT hr = Deref(*src, &in);
  if (FAILED(hr)) return hr;

  // An object converts through its value property unless the caller says not to.
  kel::Variant value;
  // Only targets other than interfaces need the value property; between VT_DISPATCH and
  // VT_UNKNOWN, Convert queries the object itself. The variant called value is declared outside
  // this block because in may point into its contents until Convert has finished.
  if (in.vt == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    if ((flags & VARIANT_NOVALUEPROP) || !in.pdispVal) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{};
    hr = in.pdispVal->Invoke(DISPID_VALUE, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value,
                             nullptr, nullptr);
    // The object's own error is replaced, so callers see a plain type mismatch.
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    if (value.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;  // no chains of value properties
    hr = Deref(value, &in);
    if (FAILED(hr)) return hr;
  }

  // The result is complete before dest is cleared. When dest is src, clearing frees the string
  // that in still refers to, so in must not be used after that point.
  VARIANT result;
  VariantInit(&result);
  hr = Convert(in, vt, &result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}
