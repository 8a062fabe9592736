#pragma once
// The kit's error object: result code, category, message code, creation time, call-site entries (entry 0 is
// where the error arose) and named string properties. Free-threaded; built completely by one thread before
// any other sees it, read only afterwards, so its contents are not locked.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Marshal.h"
#include "platform/com/Object.h"
#include "platform/com/Persist.h"
#include "interfaces/KelErrorInfo.h"

namespace kel {

class CoKelErrorInfo final
    : public com::Object<CoKelErrorInfo, IKelErrorInfo2, IKelErrorRecord, IPersistStream> {
 public:
  struct Entry {
    GUID classId{};
    GUID interfaceId{};
    std::u16string function;
    std::u16string file;  // the part after the last backslash of the path handed in
    LONG line = 0;
    std::u16string description;
  };

  // Creates an empty object (creation time now); fails with the free-threaded marshaler's HRESULT.
  static HRESULT Create(ComPtr<CoKelErrorInfo>* out);

  CoKelErrorInfo();
  HRESULT FinalConstruct();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv);  // IMarshal, through the free-threaded marshaler

  // IErrorInfo
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override;
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* pbstrSource) override;
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pbstrDescription) override;
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pbstrHelpFile) override;
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) override;

  // IKelErrorInfo (GetInfo, GetProperty and GetEntry also serve IKelErrorRecord)
  HRESULT STDMETHODCALLTYPE AddEntry(const GUID* pClassID, const GUID* pInterfaceID, BSTR bstrFunction, BSTR bstrFile,
                                     LONG lLine, BSTR bstrDescription) override;
  HRESULT STDMETHODCALLTYPE GetInfo(FILETIME* pTime, LONG* plCategory, DWORD* pdwCode, HRESULT* phrResult) override;
  HRESULT STDMETHODCALLTYPE GetProperty(LONG lIndex, BSTR* pbstrName, BSTR* pbstrValue) override;
  HRESULT STDMETHODCALLTYPE GetEntry(LONG lIndex, GUID* pClassID, GUID* pInterfaceID, BSTR* pbstrFunction,
                                     BSTR* pbstrFile, LONG* plLine, BSTR* pbstrDescription) override;
  HRESULT STDMETHODCALLTYPE GetResultCode(HRESULT* phrResult) override;

  // IKelErrorInfo2; SetInfo is also the plain member function.
  HRESULT STDMETHODCALLTYPE SetInfo(LONG lCategory, DWORD dwCode, HRESULT hrResult) override;
  HRESULT STDMETHODCALLTYPE AddProperty(BSTR bstrName, BSTR bstrValue) override;

  // IKelErrorRecord
  HRESULT STDMETHODCALLTYPE GetFileVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild, WORD* pwRevision) override;
  HRESULT STDMETHODCALLTYPE GetProductVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild,
                                              WORD* pwRevision) override;

  // IPersistStream; GetClassID, Load and Save report by HRESULT alone and leave no error object.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(IStream* pStream) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* pStream, BOOL fClearDirty) override;
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;

  // Plain member functions for code in this module; they throw std::bad_alloc when memory runs out.
  void AddProperty(std::u16string_view name, std::u16string_view value);
  void AddProperty(std::u16string_view name, REFGUID value);  // the registry form of the GUID
  // Two literals would otherwise pick the BSTR method through the old literal-to-pointer conversion.
  template <std::size_t N, std::size_t M>
  void AddProperty(const char16_t (&name)[N], const char16_t (&value)[M]) {
    AddProperty(std::u16string_view(name, N - 1), std::u16string_view(value, M - 1));
  }
  // Drops every entry, then appends one (file reduced as by AddEntry).
  void ResetAndAddEntry(REFGUID classId, REFGUID interfaceId, std::u16string_view function, std::u16string_view file,
                        LONG line, std::u16string_view description);
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  void LoadFrom(IStream* stream);  // these two throw ComError on a stream failure
  void SaveTo(IStream* stream) const;
  void AppendEntry(REFGUID classId, REFGUID interfaceId, std::u16string_view function, std::u16string_view file,
                   LONG line, std::u16string_view description);
  std::u16string SourceText(const Entry& entry) const;

  HRESULT result_ = S_OK;
  LONG category_ = 0;
  DWORD code_ = 0;
  FILETIME time_{};
  std::map<std::u16string, std::u16string> properties_;
  std::vector<std::u16string> names_;  // in the order added, duplicates included
  std::vector<Entry> entries_;
  bool dirty_ = true;
  ComPtr<IUnknown> marshaler_;
};

}  // namespace kel
