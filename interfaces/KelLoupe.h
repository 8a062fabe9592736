#pragma once
// The in-process monitor's automation interface and its event dispinterface.
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"

inline constexpr CLSID CLSID_KelLoupe = kel::MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
// The class id a monitor's moniker reports.
inline constexpr CLSID CLSID_KelLoupeMoniker = kel::MakeGuid("{DABD6003-1998-11D1-B9E5-00805FCD9693}");
inline constexpr GUID LIBID_KelLoupeLib = kel::MakeGuid("{DABDC000-1998-11D1-B9E5-00805FCD9693}");
inline constexpr IID DIID__IKelLoupeEvents = kel::MakeGuid("{DABD0004-1998-11D1-B9E5-00805FCD9693}");

struct IKelLoupe : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD0003-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE get_Server(BSTR* pbstrServer) = 0;                   // slot 7
  virtual HRESULT STDMETHODCALLTYPE get_Source(BSTR* pbstrSource) = 0;                   // slot 8
  virtual HRESULT STDMETHODCALLTYPE SendCommand(LONG lCommand, BSTR bstrCommand,
                                                BSTR* pbstrReply) = 0;                   // slot 9
  virtual HRESULT STDMETHODCALLTYPE get_StatusEvents(LONG* plStatusEvents) = 0;          // slot 10
  virtual HRESULT STDMETHODCALLTYPE put_StatusEvents(LONG lStatusEvents) = 0;            // slot 11
};
inline constexpr IID IID_IKelLoupe = IKelLoupe::kIID;

// _IKelLoupeEvents is a dispinterface: sinks are reached through IDispatch::Invoke with these DISPIDs.
inline constexpr DISPID DISPID_OnReceiveLogItem = 1;  // (IKelLoupeLogItem* as VT_DISPATCH)
inline constexpr DISPID DISPID_OnGetFilter = 2;       // (BSTR server, BSTR source) -> filter text or empty
inline constexpr DISPID DISPID_OnStatusMessage = 3;   // (BSTR description)

inline constexpr UINT WM_RECEIVE_LOGITEM = 0x0400 + 101;  // WM_USER + 101
inline constexpr LONG KEL_STATUS_ITEM_CODE32 = static_cast<LONG>(0x40047004u);
