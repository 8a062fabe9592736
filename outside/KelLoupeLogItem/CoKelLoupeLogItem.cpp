/*
 * Keeps one log item's fields in memory and moves them to and from a flat byte layout. Setters
 * change a field and take a new change stamp, and the dirty check compares the newest stamp with
 * the one remembered at the last save or load. Serialize and ReadItem are mirror images: a field
 * added to one must be added to the other at the same place. Load builds everything in locals
 * first and touches the item only after the read has succeeded.
 */
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/win/Text.h"

namespace kel::logitem {
namespace {

// Raises a plain error object on the thread for the caller that wants to know more than the HRESULT.
void RaiseError(REFIID iid, const std::u16string& description) {
  // If no error object can be made, the function gives up quietly: the caller still returns its
  // HRESULT, and only the explanation is lost.
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put()))) return;
  create->SetGUID(iid);
  std::u16string source = u"KelLoupe.LogItem";
  create->SetSource(source.data());
  std::u16string text = description;
  create->SetDescription(text.data());
  if (auto info = create.As<IErrorInfo>()) SetErrorInfo(0, info.get());
}

// The item's data as FORMAT.md lays it out.
HRESULT ReadItem(Reader& r, Fields* f, std::vector<ComPtr<CoKelLoupeLogParam>>* params) {
  std::uint16_t version = 0;
  HRESULT hr = r.U16(&version);
  if (FAILED(hr)) return hr;
  if (version != kFormatVersion) {
    RaiseError(IID_IPersistStream, FormatW(u"Log item layout version %u is not known (this class reads %u)",
                                           static_cast<unsigned>(version), static_cast<unsigned>(kFormatVersion)));
    return KEL_E_LOGITEM_FORMAT;
  }
  // The fixed-size fields after the version come in one read; they lie in the buffer as they do in memory.
  static_assert(3 * sizeof(SHORT) + 3 * sizeof(LONG) + sizeof(DATE) + 2 * sizeof(GUID) == kFixedFieldBytes);
  BYTE fixed[kFixedFieldBytes];
  if (FAILED(hr = r.Bytes(fixed, sizeof fixed))) return hr;
  const BYTE* at = fixed;
  // Copies by memcpy because the packed fields are not aligned: three SHORTs put code32 at offset
  // 6. The calls below must follow the order Serialize writes, ending at offset 58.
  auto take = [&at](auto* field) {
    std::memcpy(field, at, sizeof *field);
    at += sizeof *field;
  };
  take(&f->category);
  take(&f->severity);
  take(&f->code);
  take(&f->code32);
  take(&f->resultCode);
  take(&f->time);
  take(&f->lineNumber);
  take(&f->iid);
  take(&f->clsid);
  // The strings are gathered here and kept in one allocation.
  char16_t chars[ItemTexts::kSlots * Reader::kMaxTextChars];
  std::size_t used = 0;
  std::array<std::uint32_t, ItemTexts::kSlots> lengths;
  for (unsigned slot = 0; slot < ItemTexts::kSlots; ++slot) {
    // Each read gets a full window of kMaxTextChars starting where the last string ended, so the
    // buffer suffices even when all slots are full. A null string adds nothing: with a null first
    // string and "ab" second, used goes 0, 0, 2.
    if (FAILED(hr = r.Text(std::span<char16_t, Reader::kMaxTextChars>(chars + used, Reader::kMaxTextChars),
                           &lengths[slot])))
      return hr;
    if (lengths[slot] != kNullTextLength) used += lengths[slot];
  }
  f->texts.Assign(std::u16string_view(chars, used), lengths);
  std::uint16_t paramCount = 0;
  if (FAILED(hr = r.U16(&paramCount))) return hr;
  // Each parameter takes at least 6 bytes, so a count beyond that is damage, not a reason to allocate.
  if (paramCount > loupe::kMaxItemDataBytes / 6) return KEL_E_LOGITEM_FORMAT;
  params->reserve(paramCount);
  for (std::uint16_t i = 0; i < paramCount; ++i) {
    // Name and value are read before the parameter object is made, and ownership of both moves
    // into it. An early return releases the parameters gathered so far with the caller's vector.
    OptionalText name;
    kel::Variant value;
    if (FAILED(hr = r.Text(&name)) || FAILED(hr = r.Value(&value))) return hr;
    ComPtr<CoKelLoupeLogParam> param;
    if (FAILED(hr = com::MakeObject(&param))) return hr;
    param->SetName(std::move(name));
    param->AdoptValue(value.Detach());
    params->push_back(std::move(param));
  }
  return S_OK;
}

}  // namespace

// While created_ is set it takes precedence over fields_.time; put_Time and Load reset it so that
// their own time counts.
HRESULT CoKelLoupeLogItem::FinalConstruct() {
  created_ = win::CurrentFileTime();
  return S_OK;
}

HRESULT CoKelLoupeLogItem::MakeParams() {
  // Made on first use with the stamp of an unchanged collection: asking for the parameters changes nothing.
  return params_ ? S_OK : com::MakeObject(&params_, std::uint64_t{0});
}

CoKelLoupeLogParams& CoKelLoupeLogItem::Params() {
  if (FAILED(MakeParams())) throw std::bad_alloc();
  return *params_;
}

HRESULT CoKelLoupeLogItem::GetText(ItemTexts::Slot slot, BSTR* out) const {
  if (!out) return E_POINTER;
  TextView value = fields_.texts.Get(slot);
  *out = BstrFromText(value);
  // A null result is an error only when the slot holds a text. A null slot yields a null string
  // and S_OK, which lets callers tell it from an empty one.
  return value && !*out ? E_OUTOFMEMORY : S_OK;
}

HRESULT CoKelLoupeLogItem::PutText(ItemTexts::Slot slot, BSTR value) {
  fields_.texts.Set(slot, value ? TextView(BstrView(value)) : std::nullopt);
  stamp_ = NextChangeStamp();
  return S_OK;
}

HRESULT CoKelLoupeLogItem::GetGuid(const GUID& value, BSTR* out) {
  if (!out) return E_POINTER;
  std::u16string text = GuidToString(value);
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CoKelLoupeLogItem::PutGuid(GUID* field, BSTR value) {
  GUID parsed{};
  // Null and empty input skip the parse and store the all-zero GUID. Text that does not parse
  // returns before the field or the stamp changes.
  if (value && SysStringLen(value) != 0 && !GuidFromString(BstrView(value), &parsed))
    return E_INVALIDARG;
  *field = parsed;
  stamp_ = NextChangeStamp();
  return S_OK;
}

HRESULT CoKelLoupeLogItem::get_Parameters(IKelLoupeLogParams** ppParams) {
  if (!ppParams) return E_POINTER;
  *ppParams = nullptr;
  // The caller gets its own reference to the item's live collection, not a copy, so parameters
  // added through it are saved with the item.
  if (HRESULT hr = MakeParams(); FAILED(hr)) return hr;
  *ppParams = ComPtr<IKelLoupeLogParams>::Share(params_.get()).Detach();
  return S_OK;
}

std::size_t CoKelLoupeLogItem::Serialize(std::span<BYTE> buffer) const {
  Writer w(buffer);
  w.U16(kFormatVersion);
  w.U16(static_cast<std::uint16_t>(fields_.category));
  w.U16(static_cast<std::uint16_t>(fields_.severity));
  w.U16(static_cast<std::uint16_t>(fields_.code));
  w.U32(static_cast<std::uint32_t>(fields_.code32));
  w.U32(static_cast<std::uint32_t>(fields_.resultCode));
  w.F64(Time());
  w.U32(static_cast<std::uint32_t>(fields_.lineNumber));
  w.Guid(fields_.iid);
  w.Guid(fields_.clsid);
  for (unsigned slot = 0; slot < ItemTexts::kSlots; ++slot)
    w.Text(fields_.texts.Get(static_cast<ItemTexts::Slot>(slot)));
  static const std::vector<ComPtr<CoKelLoupeLogParam>> kNone;
  const auto& items = params_ ? params_->Items() : kNone;
  // More parameters than the count field holds cannot fit a message anyway; make the size say so.
  w.U16(static_cast<std::uint16_t>(std::min<std::size_t>(items.size(), 0xFFFF)));
  for (const auto& p : items) {
    w.Text(p->Name());
    w.Value(p->Value());
  }
  std::size_t needed = w.Needed();
  // The count is clipped at 65535, so data for 65536 parameters would be inconsistent; the
  // returned size is forced over the limit to make Save refuse it.
  return items.size() > 0xFFFF ? std::max(needed, loupe::kMaxItemDataBytes + 1) : needed;
}

HRESULT CoKelLoupeLogItem::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_KelLoupeLogItem;
  return S_OK;
}

HRESULT CoKelLoupeLogItem::IsDirty() {
  return std::max(stamp_, params_ ? params_->Stamp() : 0) > savedStamp_ ? S_OK : S_FALSE;
}

HRESULT CoKelLoupeLogItem::Save(IStream* pStm, BOOL fClearDirty) {
  if (!pStm) return E_POINTER;
  // The stamp is taken before the data is gathered, so a change stamped later still counts as
  // unsaved.
  std::uint64_t stamp = NextChangeStamp();
  std::array<BYTE, loupe::kMaxItemDataBytes> buffer;
  std::size_t size = Serialize(buffer);
  if (size > buffer.size()) {
    RaiseError(IID_IPersistStream,
               FormatW(u"Log item too large: %u bytes with its class id, but one data-pipe message holds at most %u",
                       static_cast<unsigned>(size + loupe::kClassIdBytes),
                       static_cast<unsigned>(loupe::kMaxMessageBytes)));
    return KEL_E_LOGITEM_TOO_LARGE;
  }
  ULONG written = 0;
  HRESULT hr = pStm->Write(buffer.data(), static_cast<ULONG>(size), &written);
  if (FAILED(hr)) return hr;
  // A short write counts as failure even if the stream reported success, and the item stays dirty
  // because savedStamp_ is set only after this check.
  if (written != size) return STG_E_MEDIUMFULL;
  if (fClearDirty) savedStamp_ = stamp;
  return S_OK;
}

HRESULT CoKelLoupeLogItem::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  Reader r(pStm);
  HRESULT hr = r.ReadAhead();
  if (FAILED(hr)) return hr;
  Fields f;
  std::vector<ComPtr<CoKelLoupeLogParam>> params;
  hr = ReadItem(r, &f, &params);
  HRESULT finished = r.Finish();  // a refused item too leaves the stream where its reads stopped
  if (FAILED(hr) || FAILED(hr = finished)) return hr;
  // The one remaining step that reports failure comes before the first assignment, so the old
  // contents survive it. With no parameters loaded, no collection is made.
  if (!params.empty() && FAILED(hr = MakeParams())) return hr;
  fields_ = std::move(f);
  created_.reset();
  if (params_) params_->Replace(std::move(params));
  // Taken last, so it is newer than the stamps of the replaced contents and a loaded item starts
  // out unchanged.
  savedStamp_ = NextChangeStamp();
  return S_OK;
}

HRESULT CoKelLoupeLogItem::GetSizeMax(ULARGE_INTEGER* pcbSize) {
  if (!pcbSize) return E_POINTER;
  std::array<BYTE, 0> none;
  // With an empty buffer Serialize only counts, so this size comes from the same code that writes
  // the data.
  pcbSize->QuadPart = Serialize(none);
  return S_OK;
}

HRESULT CoKelLoupeLogItem::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IPersistStream || riid == IID_IKelLoupeLogItem ? S_OK : S_FALSE;
}

}  // namespace kel::logitem
