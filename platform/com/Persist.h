#pragma once
#include "platform/com/Stream.h"

struct IPersist : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{0000010C-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

struct IPersistStream : IPersist {
  using BaseInterface = IPersist;
  KEL_INTERFACE_ID("{00000109-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(IStream* pStm) = 0;
  virtual HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) = 0;
};
inline constexpr IID IID_IPersistStream = IPersistStream::kIID;

// The 16-byte class id, then the object's own IPersistStream data.
HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm);
// Reads the class id, creates the object through its in-process class object (as CoCreateInstance does),
// loads it and asks it for iidInterface.
HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj);
HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid);
HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid);

struct IClassFactory;
namespace kel::com {
// OleLoadFromStream after it has read clsid from the stream, with that class's object at hand (a reader that
// loads many objects of one class looks it up once): the object from factory, loaded from the rest of the
// stream, asked for iidInterface. Fails as OleLoadFromStream would.
HRESULT LoadFromStreamWith(IClassFactory* factory, REFCLSID clsid, IStream* pStm, REFIID iidInterface, void** ppvObj);
}  // namespace kel::com
