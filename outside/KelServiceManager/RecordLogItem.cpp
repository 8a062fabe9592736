/*
 * Converts a stored error record into a log item for the Loupe interfaces. RecordToLogItem creates
 * the item, copies the general values, then lets two helpers add the first entry and, if the
 * budget wants them, the properties. Texts from the record are shortened to the budget by Fit on
 * the way. The first failure ends the work and is returned, and the caller's pointer is set only
 * once the item is complete.
 */
#include "outside/KelServiceManager/RecordLogItem.h"

#include <new>
#include <string>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/com/Object.h"
#include "platform/com/Variant.h"
#include "platform/win/Time.h"

namespace kel::servicemanager {

namespace {

Bstr Fit(std::u16string_view text, const ItemBudget& budget) {
  if (text.size() <= budget.maxText) return Bstr(text);
  // One place is kept for the ellipsis: with a limit of 10, a text of 12 becomes 9 units and the
  // mark. Lengths count UTF-16 units, not bytes.
  std::size_t keep = budget.maxText > 0 ? budget.maxText - 1 : 0;
  // Never split a surrogate pair.
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  return Bstr(std::u16string(text.substr(0, keep)) + u"\u2026");
}

// The record's UTC time as the item's local automation date; 0 when it cannot be converted.
DATE LocalDateOf(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME fields{};
  DATE date = 0;
  // The order matters, as each call reads what the one before it wrote, and the first failure
  // skips the rest.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &fields) ||
      !SystemTimeToVariantTime(&fields, &date)) {
    return 0;
  }
  return date;
}

HRESULT FillFirstEntry(IKelErrorRecord* record, IKelLoupeLogItem* item, const ItemBudget& budget) {
  GUID classId{}, interfaceId{};
  Bstr function, file, description;
  LONG line = 0;
  // Only entry 0, the origin of the error, fits into the item; the outer entries are not carried
  // over.
  HRESULT hr = record->GetEntry(0, &classId, &interfaceId, function.Put(), file.Put(), &line, description.Put());
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return S_OK;  // no entry: the item keeps its empty fields
  if (FAILED(hr = item->put_FunctionName(Fit(function.View(), budget).get()))) return hr;
  if (FAILED(hr = item->put_FileName(Fit(file.View(), budget).get()))) return hr;
  if (FAILED(hr = item->put_LineNumber(line))) return hr;
  if (FAILED(hr = item->put_Description(Fit(description.View(), budget).get()))) return hr;
  if (FAILED(hr = item->put_IID(Bstr(GuidToString(interfaceId)).get()))) return hr;
  return item->put_CLSID(Bstr(GuidToString(classId)).get());
}

HRESULT FillProperties(IKelErrorRecord* record, IKelLoupeLogItem* item, const ItemBudget& budget) {
  ComPtr<IKelLoupeLogParams> params;
  // The item hands out its own parameter collection, so adding to it fills the item and nothing is
  // put back.
  HRESULT hr = item->get_Parameters(params.Put());
  if (FAILED(hr)) return hr;
  for (LONG i = 0;; ++i) {
    Bstr name, value;
    hr = record->GetProperty(i, name.Put(), value.Put());
    if (FAILED(hr)) return hr;
    // A success code other than S_OK marks the end of the list, while a real failure is passed on
    // above.
    if (hr != S_OK) return S_OK;
    Variant text = Variant::Str(Fit(value.View(), budget).View());
    if (FAILED(hr = params->Add(Fit(name.View(), budget).get(), text))) return hr;
  }
}

}  // namespace

HRESULT RecordToLogItem(IKelErrorRecord* record, std::u16string_view source, ComPtr<IKelLoupeLogItem>* item,
                        const ItemBudget& budget) {
  // Checked before anything is created, so the rest can use both pointers freely.
  if (!record || !item) return E_POINTER;
  try {
    FILETIME time{};
    LONG category = 0;
    DWORD code = 0;
    HRESULT result = S_OK;
    HRESULT hr = record->GetInfo(&time, &category, &code, &result);
    if (FAILED(hr)) return hr;

    ComPtr<logitem::CoKelLoupeLogItem> made;
    if (FAILED(hr = com::MakeObject(&made))) return hr;
    IKelLoupeLogItem* out = made.get();
    // Category and Code keep the low 16 bits, as the item's 16-bit fields can.
    if (FAILED(hr = out->put_Category(static_cast<SHORT>(category)))) return hr;
    if (FAILED(hr = out->put_Code32(static_cast<LONG>(code)))) return hr;
    // For 0xC000100E this stores 0x100E, while Code32 keeps all 32 bits.
    if (FAILED(hr = out->put_Code(static_cast<SHORT>(code & 0xFFFF)))) return hr;
    if (FAILED(hr = out->put_Severity(SeverityOfCode(code)))) return hr;
    if (FAILED(hr = out->put_ResultCode(result))) return hr;
    if (FAILED(hr = out->put_Time(LocalDateOf(time)))) return hr;
    if (FAILED(hr = out->put_Server(Bstr(u".").get()))) return hr;
    if (FAILED(hr = out->put_Source(Bstr(source).get()))) return hr;
    if (FAILED(hr = FillFirstEntry(record, out, budget))) return hr;
    // Without keepProperties the item's parameter list is left as created.
    if (budget.keepProperties && FAILED(hr = FillProperties(record, out, budget))) return hr;
    *item = ComPtr<IKelLoupeLogItem>::Share(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // Allocation failures in the strings become a result code, so bad_alloc does not reach the
    // caller.
    return E_OUTOFMEMORY;
  }
}

}  // namespace kel::servicemanager
