#pragma once
// The test logger's object: each call becomes one error record handed to the service manager's error log,
// for a call through the bus once its reply has gone (platform/bus/AfterReply.h), in process before the call
// returns.
// The methods report by their return value only; no error object is left on the caller's thread.
// Stateless, so any thread may call it (it aggregates the free-threaded marshaler).
#include "LoupeLogger/KelLoupeLogger.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"

namespace kel::logger {

class CoLoupeLogger final
    : public com::Object<CoLoupeLogger, com::DispatchImpl<CoLoupeLogger, IKelLoupeLogger>, ISupportErrorInfo> {
 public:
  static const com::TypeLibraryDescription& TypeLibrary();

  HRESULT FinalConstruct();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv);  // IMarshal, through the free-threaded marshaler

  // IKelLoupeLogger (contracts in KelLoupeLogger.h). E_FAIL when the error object cannot be made; LogItem
  // also returns the failure of reading the item's parameters (nothing is logged then).
  HRESULT STDMETHODCALLTYPE LogMessage(BSTR bstrMsg) override;
  HRESULT STDMETHODCALLTYPE LogItem(IUnknown* pObject) override;
  HRESULT STDMETHODCALLTYPE LogMsgParam(LONG Code, BSTR Msg, BSTR Param) override;

  // S_OK for IKelLoupeLogger only.
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  ComPtr<IUnknown> marshaler_;
};

}  // namespace kel::logger
