#pragma once
// The poll adapter's dual interface: a monitor for clients that cannot receive events. It binds a monitor by
// display name on a worker thread of its own, queues every item it is sent, and hands items out on request.
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "interfaces/KelLoupeLogItem.h"

inline constexpr CLSID CLSID_KelLoupePoll = kel::MakeGuid("{DABD600A-1998-11D1-B9E5-00805FCD9693}");

struct IKelLoupePoll : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD000C-1998-11D1-B9E5-00805FCD9693}");
  // Binds "KelLoupeDll://server/source" (lInProcess non-zero) or "KelLoupe://server/source" and waits up to
  // 5000 ms for the worker. A null or empty server is the local computer "."; the source may carry the
  // monitor's record or playback options after a comma. KEL_E_POLL_CONNECTED while a monitor is held,
  // E_POINTER for an absent source, E_INVALIDARG for a display name over 127 characters,
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the worker does not answer in time, else the binder's HRESULT.
  virtual HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServer, BSTR bstrSource, LONG lInProcess) = 0;  // slot 7
  // Stops the worker and releases every queued item. KEL_E_POLL_NOT_CONNECTED when the last Connect failed
  // (or none was made); S_OK when there is nothing left to stop.
  virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;  // slot 8
  // *plItemReady = 1 when an item is queued, else 0, after waiting at most lTimeout ms (0 only looks;
  // INFINITE waits). Any thread.
  virtual HRESULT STDMETHODCALLTYPE WaitForLogItem(LONG lTimeout, LONG* plItemReady) = 0;  // slot 9
  // The oldest queued item, unmarshaled into the caller's apartment; E_FAIL (and null) when none is queued.
  virtual HRESULT STDMETHODCALLTYPE PollLogItem(IKelLoupeLogItem** ppLogItem) = 0;  // slot 10
  // The filter text the adapter's sink gives the monitor (Sev=1,2;Cat=7); null when empty.
  virtual HRESULT STDMETHODCALLTYPE get_Filter(BSTR* pbstrFilter) = 0;  // slot 11
  // Replaces the text (a null one keeps it). Connected: makes the monitor fetch it again for the next items
  // and returns the monitor's answer. Not connected: S_OK, and the text applies from the next Connect.
  virtual HRESULT STDMETHODCALLTYPE put_Filter(BSTR bstrFilter) = 0;  // slot 12
  // The monitor's control exchange with the source; E_FAIL when not connected.
  virtual HRESULT STDMETHODCALLTYPE SendCommand(LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) = 0;  // slot 13
};
inline constexpr IID IID_IKelLoupePoll = IKelLoupePoll::kIID;

// Connect: the object already holds a monitor.
inline constexpr HRESULT KEL_E_POLL_CONNECTED = KEL_HR(0xC0047002);
// Disconnect: the object is not connected (the last connection result is a failure).
inline constexpr HRESULT KEL_E_POLL_NOT_CONNECTED = KEL_HR(0xC0047003);
