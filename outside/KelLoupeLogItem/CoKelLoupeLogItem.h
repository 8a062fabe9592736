#pragma once
// KelLoupeLogItem: the log item a source publishes, persisted in the layout of FORMAT.md. An item is used by
// one thread at a time: whoever builds or rebuilds it finishes before handing it on.
#include "outside/KelLoupeLogItem/CoKelLoupeLogParams.h"
#include "outside/KelLoupeLogItem/ItemTexts.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "outside/KelLoupeLogItem/LogItemFormat.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "platform/com/Persist.h"
#include "platform/win/Time.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::logitem {

// Everything but the parameters.
struct Fields {
  SHORT category = 0;
  SHORT severity = 0;
  SHORT code = 0;
  LONG code32 = 0;
  LONG resultCode = 0;
  DATE time = 0;
  LONG lineNumber = 0;
  GUID iid{};
  GUID clsid{};
  ItemTexts texts;  // Server, Source, FileName, FunctionName, Description
};

class CoKelLoupeLogItem final
    : public com::Object<CoKelLoupeLogItem, com::DispatchImpl<CoKelLoupeLogItem, IKelLoupeLogItem>, IPersistStream,
                         ISupportErrorInfo> {
 public:
  static const com::TypeLibraryDescription& TypeLibrary() { return kel::loupe::KelLoupeTypeLibrary(); }

  HRESULT FinalConstruct();

  HRESULT STDMETHODCALLTYPE get_Server(BSTR* pbstrServer) override { return GetText(ItemTexts::kServer, pbstrServer); }
  HRESULT STDMETHODCALLTYPE put_Server(BSTR bstrServer) override { return PutText(ItemTexts::kServer, bstrServer); }
  HRESULT STDMETHODCALLTYPE get_Source(BSTR* pbstrSource) override { return GetText(ItemTexts::kSource, pbstrSource); }
  HRESULT STDMETHODCALLTYPE put_Source(BSTR bstrSource) override { return PutText(ItemTexts::kSource, bstrSource); }
  HRESULT STDMETHODCALLTYPE get_Category(SHORT* p) override { return Get(fields_.category, p); }
  HRESULT STDMETHODCALLTYPE put_Category(SHORT v) override { return Put(&fields_.category, v); }
  HRESULT STDMETHODCALLTYPE get_Severity(SHORT* p) override { return Get(fields_.severity, p); }
  HRESULT STDMETHODCALLTYPE put_Severity(SHORT v) override { return Put(&fields_.severity, v); }
  HRESULT STDMETHODCALLTYPE get_Code(SHORT* p) override { return Get(fields_.code, p); }
  HRESULT STDMETHODCALLTYPE put_Code(SHORT v) override { return Put(&fields_.code, v); }
  HRESULT STDMETHODCALLTYPE get_Code32(LONG* p) override { return Get(fields_.code32, p); }
  HRESULT STDMETHODCALLTYPE put_Code32(LONG v) override { return Put(&fields_.code32, v); }
  HRESULT STDMETHODCALLTYPE get_ResultCode(LONG* p) override { return Get(fields_.resultCode, p); }
  HRESULT STDMETHODCALLTYPE put_ResultCode(LONG v) override { return Put(&fields_.resultCode, v); }
  HRESULT STDMETHODCALLTYPE get_Time(DATE* p) override { return Get(Time(), p); }
  HRESULT STDMETHODCALLTYPE put_Time(DATE v) override {
    created_.reset();
    return Put(&fields_.time, v);
  }
  HRESULT STDMETHODCALLTYPE get_FileName(BSTR* p) override { return GetText(ItemTexts::kFileName, p); }
  HRESULT STDMETHODCALLTYPE put_FileName(BSTR v) override { return PutText(ItemTexts::kFileName, v); }
  HRESULT STDMETHODCALLTYPE get_LineNumber(LONG* p) override { return Get(fields_.lineNumber, p); }
  HRESULT STDMETHODCALLTYPE put_LineNumber(LONG v) override { return Put(&fields_.lineNumber, v); }
  HRESULT STDMETHODCALLTYPE get_FunctionName(BSTR* p) override { return GetText(ItemTexts::kFunctionName, p); }
  HRESULT STDMETHODCALLTYPE put_FunctionName(BSTR v) override { return PutText(ItemTexts::kFunctionName, v); }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* p) override { return GetText(ItemTexts::kDescription, p); }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override { return PutText(ItemTexts::kDescription, v); }
  HRESULT STDMETHODCALLTYPE get_Parameters(IKelLoupeLogParams** ppParams) override;
  HRESULT STDMETHODCALLTYPE get_IID(BSTR* p) override { return GetGuid(fields_.iid, p); }
  HRESULT STDMETHODCALLTYPE put_IID(BSTR v) override { return PutGuid(&fields_.iid, v); }
  HRESULT STDMETHODCALLTYPE get_CLSID(BSTR* p) override { return GetGuid(fields_.clsid, p); }
  HRESULT STDMETHODCALLTYPE put_CLSID(BSTR v) override { return PutGuid(&fields_.clsid, v); }

  // IPersistStream. Save writes nothing and fails with KEL_E_LOGITEM_TOO_LARGE (and an error object on the
  // thread saying by how much) when the data would not fit one data-pipe message after its class id. Load
  // replaces the item's contents only when the whole item was read.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;  // the exact size, even over the limit

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // The persisted data into buffer; returns the size it needs (larger than the buffer means nothing usable
  // was written).
  std::size_t Serialize(std::span<BYTE> buffer) const;

  CoKelLoupeLogParams& Params();  // throws std::bad_alloc when it cannot be made

 private:
  template <class T>
  static HRESULT Get(T value, T* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  template <class T>
  HRESULT Put(T* field, T value) {
    *field = value;
    stamp_ = NextChangeStamp();
    return S_OK;
  }
  HRESULT GetText(ItemTexts::Slot slot, BSTR* out) const;
  HRESULT PutText(ItemTexts::Slot slot, BSTR value);
  static HRESULT GetGuid(const GUID& value, BSTR* out);
  HRESULT PutGuid(GUID* field, BSTR value);
  HRESULT MakeParams();
  DATE Time() const { return created_ ? win::LocalDate(*created_) : fields_.time; }

  Fields fields_;
  // A new item's time is the instant it was made, turned into a local DATE only when it is read: an item
  // that is loaded or given its own time never pays for the conversion.
  std::optional<FILETIME> created_;
  ComPtr<CoKelLoupeLogParams> params_;  // made on first use, so an item without parameters needs none
  std::uint64_t stamp_ = NextChangeStamp();
  std::uint64_t savedStamp_ = 0;
};

}  // namespace kel::logitem
