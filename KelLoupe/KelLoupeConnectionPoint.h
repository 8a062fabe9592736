#pragma once
// The monitor's one connection point, for _IKelLoupeEvents. It is part of the monitor: AddRef and Release go
// to the monitor's count, and its work is done by the monitor under the monitor's lock.
#include "platform/com/ConnectionPoint.h"

namespace kel::loupe {

class CoKelLoupe;

class KelLoupeConnectionPoint final : public IConnectionPoint {
 public:
  explicit KelLoupeConnectionPoint(CoKelLoupe* monitor) : monitor_(monitor) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

 private:
  CoKelLoupe* monitor_;
};

}  // namespace kel::loupe
