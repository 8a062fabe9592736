#pragma once
// The out-of-process monitor server's classes and interfaces. Clients use IKelLoupeOutOfProcServer and
// advise a sink of _IKelLoupeOutOfProcServerEvents; the three IUnknown-only interfaces are the server's own
// parts, used inside its process only.
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"

inline constexpr CLSID CLSID_KelLoupeOutOfProcServer = kel::MakeGuid("{DABD6005-1998-11D1-B9E5-00805FCD9693}");
inline constexpr CLSID CLSID_KelLoupeObjectMgr = kel::MakeGuid("{DABD6006-1998-11D1-B9E5-00805FCD9693}");
inline constexpr CLSID CLSID_KelLoupeEventMgr = kel::MakeGuid("{DABD6007-1998-11D1-B9E5-00805FCD9693}");
inline constexpr CLSID CLSID_KelLoupePipeInstance = kel::MakeGuid("{DABD6008-1998-11D1-B9E5-00805FCD9693}");
inline constexpr GUID APPID_KelLoupeOutOfProcServer = kel::MakeGuid("{DABDF001-1998-11D1-B9E5-00805FCD9693}");
inline constexpr IID DIID__IKelLoupeOutOfProcServerEvents = kel::MakeGuid("{DABD0006-1998-11D1-B9E5-00805FCD9693}");
// The source of the error a failed Connect leaves for its client when the server could tell why the pipe did
// not open (what ssh said, a pipe folder to mend): its description says it. A kit extension.
inline constexpr char16_t kPipeProblemSource[] = u"Pipe Problem";

struct IKelLoupeEventMgr;

// The one queue between every pipe reader of the server and its main thread.
struct IKelLoupeEventMgr : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABD0008-1998-11D1-B9E5-00805FCD9693}");
  // The window that receives WM_RECEIVE_LOGITEM, as an integer. Pointer-sized: window values of this
  // platform are not limited to 32 bits.
  virtual HRESULT STDMETHODCALLTYPE Create(LONG_PTR hWnd) = 0;                       // slot 3
  virtual HRESULT STDMETHODCALLTYPE AddLogItem(IKelLoupeLogItem* pLogItem) = 0;      // slot 4, takes the reference
  virtual HRESULT STDMETHODCALLTYPE ReleaseLogItemSemaphore() = 0;                   // slot 5
  virtual HRESULT STDMETHODCALLTYPE GetLogItem(IKelLoupeLogItem** ppLogItem) = 0;    // slot 6, null when empty
  virtual HRESULT STDMETHODCALLTYPE Destroy() = 0;                                   // slot 7
};

// The server's one reader of one source's data pipe.
struct IKelLoupePipeInstance : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABD0009-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE Create(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer,
                                           BSTR bstrPipeName) = 0;                   // slot 3
  virtual HRESULT STDMETHODCALLTYPE StopThread() = 0;                                // slot 4
};

// The sources of one server name, each with its pipe instance and subscribed client ids.
struct IKelLoupeObjectMgr : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABD0007-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE Initialize(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrSource,
                                               LONG lClientID) = 0;                  // slot 3
  // *pplClientIDs is allocated with CoTaskMemAlloc and belongs to the caller; both outs stay as they were
  // when the source is not present.
  virtual HRESULT STDMETHODCALLTYPE GetClientIDVector(BSTR bstrSource, LONG* plCount,
                                                      LONG** pplClientIDs) = 0;      // slot 4
  virtual HRESULT STDMETHODCALLTYPE RemoveClient(LONG lClientID, BSTR bstrSource) = 0;  // slot 5
  virtual HRESULT STDMETHODCALLTYPE GetSize(LONG* plCount) = 0;                      // slot 6
};

// The connection object every client shares.
struct IKelLoupeOutOfProcServer : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD0005-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServer, BSTR bstrSourceName, LONG* plClientID) = 0;  // slot 7
  virtual HRESULT STDMETHODCALLTYPE SendCommand(LONG lClientID, LONG lCommand, BSTR bstrCommand,
                                                BSTR* pbstrReply) = 0;                                   // slot 8
  virtual HRESULT STDMETHODCALLTYPE SetFilter(LONG lClientID, BSTR bstrFilter) = 0;                      // slot 9
  virtual HRESULT STDMETHODCALLTYPE Disconnect(LONG lClientID) = 0;                                      // slot 10
};

inline constexpr IID IID_IKelLoupeEventMgr = IKelLoupeEventMgr::kIID;
inline constexpr IID IID_IKelLoupePipeInstance = IKelLoupePipeInstance::kIID;
inline constexpr IID IID_IKelLoupeObjectMgr = IKelLoupeObjectMgr::kIID;
inline constexpr IID IID_IKelLoupeOutOfProcServer = IKelLoupeOutOfProcServer::kIID;

// IKelLoupeOutOfProcServer's dispatch identifiers.
inline constexpr DISPID DISPID_Connect = 1;
inline constexpr DISPID DISPID_SendCommand = 2;
inline constexpr DISPID DISPID_SetFilter = 3;
inline constexpr DISPID DISPID_Disconnect = 4;

// _IKelLoupeOutOfProcServerEvents is a dispinterface: sinks are reached through IDispatch::Invoke.
// OnReceiveLogItem is DISPID_OnReceiveLogItem (1), as for the in-process monitor's events.
inline constexpr DISPID DISPID_OnGetClientID = 2;  // (BSTR server, BSTR source) -> the ClientID as VT_I4

inline constexpr UINT WM_NEW_CLIENT = 0x0400 + 102;  // WM_USER + 102
