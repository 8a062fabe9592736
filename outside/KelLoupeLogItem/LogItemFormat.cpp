#include "outside/KelLoupeLogItem/LogItemFormat.h"

#include <bit>
#include <cstring>

#include "interfaces/KelLoupeLogItem.h"

namespace kel::logitem {

// The layout is little-endian; fields are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// Payload size of a fixed-size storable type; 0 for the types without payload, -1 for strings.
int PayloadSize(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return 0;
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return -1;
    default:
      // Below the -1 for strings, so IsStorableType can test for -1 and up.
      return -2;
  }
}

}  // namespace

OptionalText TextFromBstr(BSTR text) {
  if (!text) return std::nullopt;
  return std::u16string(BstrView(text));
}

BSTR BstrFromText(TextView text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
}

bool IsStorableType(VARTYPE vt) { return PayloadSize(vt) >= -1; }

// Builds the copy in a local first and clears *out only once that has worked, so a failure leaves
// the old value in place.
HRESULT CopyStorableValue(const VARIANT& value, VARIANT* out) {
  const VARIANT* source = &value;
  VARIANT deref;
  if (value.vt & VT_BYREF) {
    VARTYPE base = static_cast<VARTYPE>(value.vt & ~VT_BYREF);
    if (!value.byref) return E_POINTER;
    if (base == VT_VARIANT) {
      source = value.pvarVal;
      // Just one level of reference is followed; a reference to another reference is refused.
      if (source->vt & VT_BYREF) return DISP_E_BADVARTYPE;
    } else {
      int size = PayloadSize(base);
      if (size < -1) return DISP_E_BADVARTYPE;
      std::memset(&deref, 0, sizeof deref);
      deref.vt = base;
      // deref only borrows the string or bytes it refers to. VariantCopy below makes the owned
      // copy, so deref must not be cleared.
      if (size == -1)
        deref.bstrVal = *value.pbstrVal;
      else
        std::memcpy(&deref.llVal, value.byref, static_cast<std::size_t>(size));
      source = &deref;
    }
  }
  if (!IsStorableType(source->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, source);
  if (FAILED(hr)) return hr;
  VariantClear(out);
  *out = copy;
  return S_OK;
}

// A field that does not fit is left out whole, but still counted: with 10 bytes of room and 8
// used, a four-byte field writes nothing and needed_ becomes 12. As needed_ never shrinks, a later
// field cannot slip into the gap.
void Writer::Put(const void* bytes, std::size_t count) {
  if (needed_ + count <= buffer_.size()) std::memcpy(buffer_.data() + needed_, bytes, count);
  needed_ += count;
}

void Writer::Guid(const GUID& g) {
  U32(g.Data1);
  U16(g.Data2);
  U16(g.Data3);
  Put(g.Data4, 8);
}

void Writer::Text(TextView text) {
  if (!text) {
    U32(kNullStringCount);
    return;
  }
  Text(*text);
}

void Writer::Text(std::u16string_view text) {
  // The count is in bytes and includes the terminator: "ab" gives 6.
  U32(static_cast<std::uint32_t>(text.size() * 2 + 2));
  Put(text.data(), text.size() * 2);
  U16(0);
}

void Writer::Value(const VARIANT& value) {
  U16(value.vt);
  int size = PayloadSize(value.vt);
  if (size == -1) {
    Text(TextFromBstr(value.bstrVal));
  } else if (size > 0) {
    Put(&value.llVal, static_cast<std::size_t>(size));
  }
}

HRESULT Reader::ReadAhead() {
  ULARGE_INTEGER at{};
  if (FAILED(stream_->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &at))) return S_OK;  // field by field
  std::size_t got = 0;
  HRESULT hr = S_OK;
  while (got < sizeof buffer_) {
    ULONG n = 0;
    hr = stream_->Read(buffer_ + got, static_cast<ULONG>(sizeof buffer_ - got), &n);
    if (FAILED(hr)) break;
    got += n;
    if (hr != S_OK || n == 0) break;  // the end of the stream
  }
  if (FAILED(hr)) {
    // Some streams refuse a read past their end: back to where it stood, field by field.
    LARGE_INTEGER back;
    back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    return stream_->Seek(back, STREAM_SEEK_SET, nullptr);
  }
  ahead_ = true;
  start_ = at.QuadPart;
  size_ = got;
  return S_OK;
}

HRESULT Reader::Finish() {
  if (!ahead_) return S_OK;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(start_ + used_);
  return stream_->Seek(end, STREAM_SEEK_SET, nullptr);
}

HRESULT Reader::Bytes(void* out, std::size_t count) {
  if (ahead_) {
    if (count > size_ - used_) return STG_E_READFAULT;
    std::memcpy(out, buffer_ + used_, count);
    used_ += count;
    return S_OK;
  }
  ULONG got = 0;
  HRESULT hr = stream_->Read(out, static_cast<ULONG>(count), &got);
  if (FAILED(hr)) return hr;
  return got == count ? S_OK : STG_E_READFAULT;
}

HRESULT Reader::Text(std::span<char16_t, kMaxTextChars> into, std::uint32_t* length) {
  std::uint32_t count = 0;
  HRESULT hr = U32(&count);
  if (FAILED(hr)) return hr;
  if (count == kNullStringCount) {
    *length = kNullTextLength;
    return S_OK;
  }
  if (count == 0) {  // as the error object reads it: empty, no bytes follow
    *length = 0;
    return S_OK;
  }
  // No valid item holds a longer string, so a larger count is damage, not something to read.
  if (count < 2 || count % 2 != 0 || count > loupe::kMaxItemDataBytes) return KEL_E_LOGITEM_FORMAT;
  if (FAILED(hr = Bytes(into.data(), count))) return hr;
  *length = count / 2 - 1;
  return into[*length] == u'\0' ? S_OK : KEL_E_LOGITEM_FORMAT;
}

HRESULT Reader::Text(OptionalText* text) {
  char16_t chars[kMaxTextChars];
  std::uint32_t length = 0;
  HRESULT hr = Text(chars, &length);
  if (FAILED(hr)) return hr;
  if (length == kNullTextLength) {
    text->reset();
  } else {
    text->emplace(chars, length);
  }
  return S_OK;
}

HRESULT Reader::Value(VARIANT* value) {
  VariantClear(value);
  std::uint16_t vt = 0;
  HRESULT hr = U16(&vt);
  if (FAILED(hr)) return hr;
  int size = PayloadSize(vt);
  if (size < -1) return KEL_E_LOGITEM_FORMAT;
  VARIANT v;
  // Payloads can be shorter than the union, so the rest is zeroed and not left undefined.
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  if (size == -1) {
    OptionalText text;
    if (FAILED(hr = Text(&text))) return hr;
    v.bstrVal = BstrFromText(text);
    // A null string rightly gives a null BSTR, so only a string that was present signals lack of
    // memory.
    if (text && !v.bstrVal) return E_OUTOFMEMORY;
  } else if (size > 0) {
    if (FAILED(hr = Bytes(&v.llVal, static_cast<std::size_t>(size)))) return hr;
  }
  *value = v;
  return S_OK;
}

}  // namespace kel::logitem
