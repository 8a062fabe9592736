#pragma once
// The test logger's dual interface and identifiers: a local server that turns calls into error records for
// the service manager's error log (which also publishes them on the source LoupeLogger).
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"

inline constexpr CLSID CLSID_KelLoupeLogger = kel::MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");
inline constexpr GUID LIBID_KelLoupeLogger = kel::MakeGuid("{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}");
inline constexpr GUID APPID_LoupeLogger = kel::MakeGuid("{D642CD6A-47B8-11D4-98EC-00A0C9B2FAC0}");
inline constexpr char16_t kLoupeLoggerProgId[] = u"LoupeLogger.LoupeLogger";
// The key the logger hands the service manager; its records are published on the source LoupeLogger.
inline constexpr char16_t kLoupeLoggerServiceKey[] = u"Software\\Tessaly\\LoupeLogger";

struct IKelLoupeLogger : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}");
  // One informational record (category 8, code 0x40001081) described as bstrMsg (null counts as empty).
  virtual HRESULT STDMETHODCALLTYPE LogMessage(BSTR bstrMsg) = 0;  // slot 7, DISPID 1
  // The log item pObject as a record; S_FALSE, and nothing logged, for anything that is not a log item.
  virtual HRESULT STDMETHODCALLTYPE LogItem(IUnknown* pObject) = 0;  // slot 8, DISPID 2
  // One record (category 8) with the code Code, described as Msg, with the one property Param1 = Param.
  virtual HRESULT STDMETHODCALLTYPE LogMsgParam(LONG Code, BSTR Msg, BSTR Param) = 0;  // slot 9, DISPID 3
};
inline constexpr IID IID_IKelLoupeLogger = IKelLoupeLogger::kIID;
