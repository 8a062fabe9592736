#include "platform/com/Persist.h"

#include "platform/com/Activation.h"
#include "platform/com/ComPtr.h"

HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid) {
  if (!pStm) return E_INVALIDARG;
  // The in-memory form is the persisted form: little-endian parts, then the last eight bytes as they are.
  static_assert(sizeof(CLSID) == 16);
  ULONG written = 0;
  HRESULT hr = pStm->Write(&rclsid, sizeof(CLSID), &written);
  if (FAILED(hr)) return hr;
  // A stream may report success after a partial write, so the byte count decides.
  return written == sizeof(CLSID) ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid) {
  if (!pStm || !pclsid) return E_INVALIDARG;
  // Reading into a local keeps *pclsid unchanged when the read fails or is short.
  CLSID id{};
  ULONG read = 0;
  HRESULT hr = pStm->Read(&id, sizeof(CLSID), &read);
  if (FAILED(hr)) return hr;
  if (read != sizeof(CLSID)) return STG_E_READFAULT;
  *pclsid = id;
  return S_OK;
}

HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm) {
  if (!pPStm || !pStm) return E_INVALIDARG;
  CLSID clsid{};
  HRESULT hr = pPStm->GetClassID(&clsid);
  if (FAILED(hr)) return hr;
  hr = WriteClassStm(pStm, clsid);
  if (FAILED(hr)) return hr;
  return pPStm->Save(pStm, TRUE);
}

HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj) {
  if (!ppvObj) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (!pStm) return E_INVALIDARG;
  CLSID clsid{};
  HRESULT hr = ReadClassStm(pStm, &clsid);
  if (FAILED(hr)) return hr;
  kel::ComPtr<IClassFactory> factory;
  hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.Put()));
  if (FAILED(hr)) return hr;
  return kel::com::LoadFromStreamWith(factory.get(), clsid, pStm, iidInterface, ppvObj);
}

HRESULT kel::com::LoadFromStreamWith(IClassFactory* factory, REFCLSID clsid, IStream* pStm, REFIID iidInterface,
                                     void** ppvObj) {
  if (!ppvObj) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (!factory || !pStm) return E_INVALIDARG;
  kel::ComPtr<IPersistStream> persist;
  HRESULT hr = CreateInstanceFrom(factory, clsid, nullptr, IID_PPV_ARGS(persist.Put()));
  if (FAILED(hr)) return hr;
  hr = persist->Load(pStm);
  if (FAILED(hr)) return hr;
  return persist->QueryInterface(iidInterface, ppvObj);
}
