/*
 * Implements an error object that collects call-site entries and named properties, answers queries
 * about them through several COM interfaces, and saves itself to and loads itself from a stream.
 * Entries arrive through AppendEntry or LoadFrom; GetGUID, GetSource and GetDescription read entry
 * 0, while GetEntry reaches the whole list. Properties are held in two members, names_ for the
 * order and properties_ for the values, which have to change together. LoadFrom and SaveTo must
 * keep the same field order, and the stream helpers they use report failures by throwing.
 */
#include "common/CoKelErrorInfo.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/com/Activation.h"
#include "platform/com/TaskMem.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "common/internal/ModuleVersion.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

// Fixed fields go to the stream as their bytes in memory, so changing the type or size of a
// persisted member changes the format as well.
static_assert(std::endian::native == std::endian::little, "the persisted layout is written from memory");

namespace kel {

namespace {

// Returned strings replace what the caller's variable holds.
HRESULT PutString(BSTR* out, std::u16string_view text) {
  // The variable must hold null or a valid BSTR on entry, because its old value is freed. If the
  // allocation fails it is left null, not dangling.
  SysFreeString(*out);
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}


// Only backslashes separate: "src\a.cpp" gives "a.cpp", "src/a.cpp" stays whole, and a path ending
// in a backslash gives an empty name.
std::u16string_view FileNameOf(std::u16string_view path) {
  std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// No string of the kit comes near this; a larger count is corrupt data, refused before allocating.
constexpr ULONG kMaxStringBytes = 16u << 20;

// The persisted layout's reads. They throw ComError, which the frame of Load turns into its result: a fixed
// field fails only on a failure HRESULT (a short read keeps what arrived); a string on anything but S_OK.
class LayoutReader {
 public:
  explicit LayoutReader(IStream* stream) : stream_(stream) {}

  void Fixed(void* field, ULONG size) {
    ULONG read = 0;
    if (HRESULT hr = stream_->Read(field, size, &read); FAILED(hr)) KelThrowHResult(hr);
  }

  // Reads a byte count that includes the terminator, then that many bytes. "abc" is stored as the
  // count 8 followed by 8 bytes, and 8 / 2 - 1 gives back 3 characters. A count of 0 means an
  // empty string with nothing after it.
  std::u16string String() {
    ULONG bytes = 0;
    ULONG read = 0;
    HRESULT hr = stream_->Read(&bytes, sizeof bytes, &read);
    // S_FALSE is a success code, so it is replaced by E_FAIL; thrown as it is, it would make a
    // truncated stream look like a successful load.
    if (hr != S_OK) KelThrowHResult(hr == S_FALSE ? E_FAIL : hr);
    if (bytes == 0) return {};
    std::unique_ptr<char16_t[]> text;
    // A count of 1 is refused because 1 / 2 - 1 would wrap around below. Rounding up makes room
    // for an odd count: 5 bytes get 3 characters, 6 bytes of space.
    if (bytes >= 2 && bytes <= kMaxStringBytes) text.reset(new (std::nothrow) char16_t[(bytes + 1) / 2]);
    if (!text) {
      // Puts the stream back at the start of the count, so a refused string is left unread.
      MoveBack(sizeof bytes);
      KelThrowHResult(E_OUTOFMEMORY);
    }
    read = 0;
    hr = stream_->Read(text.get(), bytes, &read);
    if (hr != S_OK || read != bytes) {
      // Only the bytes that really arrived are undone, together with the count in front of them.
      MoveBack(sizeof bytes + read);
      KelThrowHResult(FAILED(hr) ? hr : E_FAIL);
    }
    return std::u16string(text.get(), bytes / 2 - 1);  // without the terminator
  }

 private:
  void MoveBack(ULONG bytes) {
    LARGE_INTEGER move;
    // The widening has to come before the minus sign: negating the unsigned 4 directly would give
    // 4294967292 and move the stream forward.
    move.QuadPart = -static_cast<LONGLONG>(bytes);
    stream_->Seek(move, STREAM_SEEK_CUR, nullptr);
  }

  IStream* stream_;
};

// One stream write per field; a failure HRESULT ends Save with it.
class LayoutWriter {
 public:
  explicit LayoutWriter(IStream* stream) : stream_(stream) {}

  void Fixed(const void* field, ULONG size) {
    ULONG written = 0;
    if (HRESULT hr = stream_->Write(field, size, &written); FAILED(hr)) KelThrowHResult(hr);
  }

  void String(std::u16string_view text) {
    // Two bytes per character plus two for the terminator, so "abc" writes 8, and an empty text
    // writes 2 followed by the terminator alone.
    auto bytes = static_cast<ULONG>(text.size() * 2 + 2);
    Fixed(&bytes, sizeof bytes);
    std::u16string terminated(text);  // c_str() supplies the terminator
    Fixed(terminated.c_str(), bytes);
  }

 private:
  IStream* stream_;
};

}  // namespace

HRESULT CoKelErrorInfo::Create(ComPtr<CoKelErrorInfo>* out) { return com::MakeObject(out); }

// The creation time is set here, but LoadFrom overwrites it with the stored one, so a loaded
// object keeps the time of the original error.
CoKelErrorInfo::CoKelErrorInfo() : time_(win::CurrentFileTime()) { ThisModuleVersion(); }

// The marshaler is aggregated with this object as its outer unknown, so the IMarshal it gives out
// shares this object's identity and reference count.
HRESULT CoKelErrorInfo::FinalConstruct() { return CoCreateFreeThreadedMarshaler(Identity(), marshaler_.Put()); }

HRESULT CoKelErrorInfo::QueryExtraInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
  return E_NOINTERFACE;
}

// --- IErrorInfo ---------------------------------------------------------------------------------------

HRESULT CoKelErrorInfo::GetGUID(GUID* pGUID) {
  if (!pGUID) return E_POINTER;
  if (entries_.empty()) return E_FAIL;
  *pGUID = entries_.front().classId;
  return S_OK;
}

HRESULT CoKelErrorInfo::GetSource(BSTR* pbstrSource) {
  if (!pbstrSource) return E_POINTER;
  // Without entries there is no origin to describe, so the call fails and leaves the caller's
  // variable as it was.
  if (entries_.empty()) return E_FAIL;
  try {
    return PutString(pbstrSource, SourceText(entries_.front()));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CoKelErrorInfo::GetDescription(BSTR* pbstrDescription) {
  if (!pbstrDescription) return E_POINTER;
  if (entries_.empty()) return E_FAIL;
  return PutString(pbstrDescription, entries_.front().description);
}

HRESULT CoKelErrorInfo::GetHelpFile(BSTR* pbstrHelpFile) {
  if (!pbstrHelpFile) return E_POINTER;
  return PutString(pbstrHelpFile, u"");
}

HRESULT CoKelErrorInfo::GetHelpContext(DWORD* pdwHelpContext) {
  if (!pdwHelpContext) return E_INVALIDARG;
  *pdwHelpContext = 0;
  return S_OK;
}

std::u16string CoKelErrorInfo::SourceText(const Entry& entry) const {
  std::u16string text;
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(entry.classId, &progId)) && progId) {
    text = progId;
    CoTaskMemFree(progId);
  }
  text.append(u"(").append(entry.file).append(u") Line ").append(ToUtf16(std::to_string(entry.line)));
  text.append(u" - ").append(entry.description);
  return text;
}

// --- IKelErrorInfo ------------------------------------------------------------------------------------

HRESULT CoKelErrorInfo::AddEntry(const GUID* pClassID, const GUID* pInterfaceID, BSTR bstrFunction, BSTR bstrFile,
                                 LONG lLine, BSTR bstrDescription) {
  // No exception may cross the COM boundary, so running out of memory also ends as E_FAIL. Null
  // GUID pointers are accepted and stored as GUID_NULL.
  try {
    AppendEntry(pClassID ? *pClassID : GUID_NULL, pInterfaceID ? *pInterfaceID : GUID_NULL, BstrView(bstrFunction),
                BstrView(bstrFile), lLine, BstrView(bstrDescription));
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CoKelErrorInfo::GetInfo(FILETIME* pTime, LONG* plCategory, DWORD* pdwCode, HRESULT* phrResult) {
  if (!pTime || !plCategory || !pdwCode || !phrResult) return E_INVALIDARG;
  *pTime = time_;
  *plCategory = category_;
  *pdwCode = code_;
  *phrResult = result_;
  return S_OK;
}

HRESULT CoKelErrorInfo::GetProperty(LONG lIndex, BSTR* pbstrName, BSTR* pbstrValue) {
  if (lIndex < 0 || !pbstrName || !pbstrValue) return E_INVALIDARG;
  // S_FALSE marks the end of the list and is a success code, so a loop over the properties has to
  // test for S_OK; SUCCEEDED would never stop it.
  if (static_cast<std::size_t>(lIndex) >= names_.size()) return S_FALSE;
  const std::u16string& name = names_[static_cast<std::size_t>(lIndex)];
  // The value is looked up by name, so a name added twice shows its latest value at both
  // positions: after A=1 and A=2, indexes 0 and 1 both return 2.
  auto value = properties_.find(name);
  if (HRESULT hr = PutString(pbstrName, name); FAILED(hr)) return hr;
  return PutString(pbstrValue, value == properties_.end() ? std::u16string_view() : value->second);
}

HRESULT CoKelErrorInfo::GetEntry(LONG lIndex, GUID* pClassID, GUID* pInterfaceID, BSTR* pbstrFunction,
                                 BSTR* pbstrFile, LONG* plLine, BSTR* pbstrDescription) {
  if (lIndex < 0 || !pClassID || !pInterfaceID || !pbstrFunction || !pbstrFile || !plLine || !pbstrDescription)
    return E_INVALIDARG;
  if (static_cast<std::size_t>(lIndex) >= entries_.size()) return S_FALSE;
  const Entry& entry = entries_[static_cast<std::size_t>(lIndex)];
  *pClassID = entry.classId;
  *pInterfaceID = entry.interfaceId;
  *plLine = entry.line;
  // The strings are filled one after another; if one allocation fails, the outputs set before it
  // keep their new values.
  if (HRESULT hr = PutString(pbstrFunction, entry.function); FAILED(hr)) return hr;
  if (HRESULT hr = PutString(pbstrFile, entry.file); FAILED(hr)) return hr;
  return PutString(pbstrDescription, entry.description);
}

HRESULT CoKelErrorInfo::GetResultCode(HRESULT* phrResult) {
  if (!phrResult) return E_INVALIDARG;
  *phrResult = result_;
  return S_OK;
}

// --- IKelErrorInfo2 and the plain member functions ------------------------------------------------------

HRESULT CoKelErrorInfo::SetInfo(LONG lCategory, DWORD dwCode, HRESULT hrResult) {
  category_ = lCategory;
  code_ = dwCode;
  result_ = hrResult;
  return S_OK;
}

HRESULT CoKelErrorInfo::AddProperty(BSTR bstrName, BSTR bstrValue) {
  try {
    // The views select the string_view overload; passing the BSTRs on unchanged would call this
    // method again without end.
    AddProperty(BstrView(bstrName), BstrView(bstrValue));
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

void CoKelErrorInfo::AddProperty(std::u16string_view name, std::u16string_view value) {
  std::u16string key(name);
  names_.push_back(key);
  // If the map insertion throws, the name just added is removed again, so names_ never lists a
  // property that was not stored.
  try {
    properties_.insert_or_assign(std::move(key), std::u16string(value));
  } catch (...) {
    names_.pop_back();
    throw;
  }
}

void CoKelErrorInfo::AddProperty(std::u16string_view name, REFGUID value) { AddProperty(name, GuidToString(value)); }

void CoKelErrorInfo::ResetAndAddEntry(REFGUID classId, REFGUID interfaceId, std::u16string_view function,
                                      std::u16string_view file, LONG line, std::u16string_view description) {
  // The string arguments must not be views into an existing entry, since its text is destroyed
  // here before AppendEntry copies them. Properties, codes and time are kept.
  entries_.clear();
  AppendEntry(classId, interfaceId, function, file, line, description);
}

void CoKelErrorInfo::AppendEntry(REFGUID classId, REFGUID interfaceId, std::u16string_view function,
                                 std::u16string_view file, LONG line, std::u16string_view description) {
  // The path is shortened here for entries added by callers; LoadFrom bypasses this function and
  // keeps the file text as stored.
  entries_.push_back(Entry{classId, interfaceId, std::u16string(function), std::u16string(FileNameOf(file)), line,
                           std::u16string(description)});
}

// --- IKelErrorRecord ----------------------------------------------------------------------------------

HRESULT CoKelErrorInfo::GetFileVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild, WORD* pwRevision) {
  if (!pwMajor || !pwMinor || !pwBuild || !pwRevision) return E_POINTER;
  // The version is not part of the persisted data, so an object loaded from a stream reports the
  // module it now lives in, not the one that saved it.
  const ModuleVersion& v = ThisModuleVersion();
  SplitVersion(v.fileVersionMS, v.fileVersionLS, pwMajor, pwMinor, pwBuild, pwRevision);
  return S_OK;
}

HRESULT CoKelErrorInfo::GetProductVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild, WORD* pwRevision) {
  if (!pwMajor || !pwMinor || !pwBuild || !pwRevision) return E_POINTER;
  const ModuleVersion& v = ThisModuleVersion();
  SplitVersion(v.productVersionMS, v.productVersionLS, pwMajor, pwMinor, pwBuild, pwRevision);
  return S_OK;
}

// --- IPersistStream -----------------------------------------------------------------------------------

HRESULT CoKelErrorInfo::GetClassID(CLSID* pClassID) {
  KelErrorContext ctx(CLSID_KelErrorInfo, IID_IPersistStream, u"GetClassID");
  return KelDiscardingMethod(ctx, [&] {
    KEL_CHECK_POINTER(ctx, pClassID);
    *pClassID = CLSID_KelErrorInfo;
    return S_OK;
  });
}

HRESULT CoKelErrorInfo::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT CoKelErrorInfo::Load(IStream* pStream) {
  KelErrorContext ctx(CLSID_KelErrorInfo, IID_IPersistStream, u"Load");
  return KelDiscardingMethod(ctx, [&] {
    KEL_CHECK_PARAM(ctx, pStream);
    LoadFrom(pStream);
    // Reached only when everything was read; a failed load throws past this line and leaves the
    // flag as it was.
    dirty_ = false;
    return S_OK;
  });
}

HRESULT CoKelErrorInfo::Save(IStream* pStream, BOOL fClearDirty) {
  KelErrorContext ctx(CLSID_KelErrorInfo, IID_IPersistStream, u"Save");
  return KelDiscardingMethod(ctx, [&] {
    KEL_CHECK_PARAM(ctx, pStream);
    SaveTo(pStream);
    // A caller that passes FALSE is writing a copy, and the object goes on counting as unsaved.
    if (fClearDirty) dirty_ = false;
    return S_OK;
  });
}

HRESULT CoKelErrorInfo::GetSizeMax(ULARGE_INTEGER* pcbSize) { return E_NOTIMPL; }

// Appends what it reads; whatever was read before a failure stays.
void CoKelErrorInfo::LoadFrom(IStream* stream) {
  // On an object that already has entries the loaded ones follow them, so entry 0, and with it the
  // reported origin, stays the old one.
  LayoutReader in(stream);
  in.Fixed(&result_, sizeof result_);
  in.Fixed(&category_, sizeof category_);
  in.Fixed(&code_, sizeof code_);
  in.Fixed(&time_, sizeof time_);
  // The zero matters: Fixed accepts a short read, and an untouched count then means no entries. A
  // negative count skips the loop too.
  LONG entryCount = 0;
  in.Fixed(&entryCount, sizeof entryCount);
  for (LONG i = 0; i < entryCount; ++i) {
    // Each entry is completed in a local before it is added, so a failure midway never leaves a
    // half-filled entry in the list.
    Entry entry;
    in.Fixed(&entry.classId, sizeof entry.classId);
    in.Fixed(&entry.interfaceId, sizeof entry.interfaceId);
    entry.function = in.String();
    entry.file = in.String();
    in.Fixed(&entry.line, sizeof entry.line);
    entry.description = in.String();
    entries_.push_back(std::move(entry));
  }
  LONG propertyCount = 0;
  in.Fixed(&propertyCount, sizeof propertyCount);
  for (LONG i = 0; i < propertyCount; ++i) {
    std::u16string name = in.String();
    std::u16string value = in.String();
    // Going through AddProperty fills the name list and the map together and restores the saved
    // order.
    AddProperty(name, value);
  }
}

void CoKelErrorInfo::SaveTo(IStream* stream) const {
  LayoutWriter out(stream);
  out.Fixed(&result_, sizeof result_);
  out.Fixed(&category_, sizeof category_);
  out.Fixed(&code_, sizeof code_);
  out.Fixed(&time_, sizeof time_);
  auto entryCount = static_cast<LONG>(entries_.size());
  out.Fixed(&entryCount, sizeof entryCount);
  for (const Entry& entry : entries_) {
    out.Fixed(&entry.classId, sizeof entry.classId);
    out.Fixed(&entry.interfaceId, sizeof entry.interfaceId);
    out.String(entry.function);
    out.String(entry.file);
    out.Fixed(&entry.line, sizeof entry.line);
    out.String(entry.description);
  }
  auto propertyCount = static_cast<LONG>(names_.size());
  out.Fixed(&propertyCount, sizeof propertyCount);
  // Walks the names, not the map, to keep the order added. A duplicate name is written twice with
  // its latest value, so the loaded object has the same indexes and count.
  for (const std::u16string& name : names_) {
    auto value = properties_.find(name);
    out.String(name);
    out.String(value == properties_.end() ? std::u16string_view() : std::u16string_view(value->second));
  }
}

}  // namespace kel
