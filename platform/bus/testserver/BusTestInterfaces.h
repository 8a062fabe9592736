#pragma once
// The test local server's interfaces (not shipped): what the bus tests and the benchmark call across
// processes. Described in BusTestTypes.cpp, the server's proxy library.
#include "platform/com/Dispatch.h"
#include "platform/com/TypeDescription.h"

struct IKelBusTestCallback : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{5B0C3E11-7A64-4C2B-9E51-3D2A10B0C011}");
  virtual HRESULT STDMETHODCALLTYPE Call(LONG n, LONG* result) = 0;
};

struct IKelBusTestHub : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{5B0C3E12-7A64-4C2B-9E51-3D2A10B0C012}");
  virtual HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Mirror(VARIANT value, VARIANT* result) = 0;
  // i2 + 1, r8 * 2, !flag, text + "!"
  virtual HRESULT STDMETHODCALLTYPE Bump(SHORT* i2, double* r8, VARIANT_BOOL* flag, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Note(BSTR* note) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Note(BSTR note) = 0;  // also fires OnNote
  virtual HRESULT STDMETHODCALLTYPE NewToken(IDispatch** token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tokens(LONG* count) = 0;  // tokens alive in the server
  virtual HRESULT STDMETHODCALLTYPE Reflect(IDispatch* object, IDispatch** result) = 0;
  // Returns hr with error as the error object, or one made from description when error is null.
  virtual HRESULT STDMETHODCALLTYPE Fail(LONG hr, BSTR description, IUnknown* error) = 0;
  virtual HRESULT STDMETHODCALLTYPE Sleep(LONG ms) = 0;  // without serving anything
  virtual HRESULT STDMETHODCALLTYPE Exit(LONG code) = 0;  // ends the process before answering
  virtual HRESULT STDMETHODCALLTYPE Relay(IKelBusTestCallback* callback, LONG n, LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fire(LONG count, BSTR text) = 0;  // OnNote count times, one-way
  virtual HRESULT STDMETHODCALLTYPE Ask(BSTR question, BSTR* answer) = 0;  // OnAsk of the first sink
  virtual HRESULT STDMETHODCALLTYPE get_Pid(LONG* pid) = 0;
  // Client connections that took a token, each counted until the bus says that connection has gone.
  virtual HRESULT STDMETHODCALLTYPE get_TokenHolders(LONG* count) = 0;
  // An object the hub keeps for whoever asks next (null until one is put).
  virtual HRESULT STDMETHODCALLTYPE get_Kept(IDispatch** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Kept(IDispatch* object) = 0;
  // OnNote "1", "2" ... "count" (each followed by size '.'), one-way to every sink; then OnAsk "counted" of
  // the first sink, whose answer it returns.
  virtual HRESULT STDMETHODCALLTYPE Count(LONG count, LONG size, BSTR* answer) = 0;
  // OnNote `file`, one-way to every sink; then, without waiting in any of the kit's waits, looks for the file
  // (which the sink makes) for up to 8 s: seen is 1 when it came.
  virtual HRESULT STDMETHODCALLTYPE Hold(BSTR file, LONG* seen) = 0;
};

inline constexpr IID IID_IKelBusTestCallback = IKelBusTestCallback::kIID;
inline constexpr IID IID_IKelBusTestHub = IKelBusTestHub::kIID;
inline constexpr IID DIID__IKelBusTestEvents = kel::MakeGuid("{5B0C3E13-7A64-4C2B-9E51-3D2A10B0C013}");
inline constexpr DISPID DISPID_OnNote = 1;
inline constexpr DISPID DISPID_OnAsk = 2;

inline constexpr CLSID CLSID_KelBusTestHub = kel::MakeGuid("{5B0C3E21-7A64-4C2B-9E51-3D2A10B0C021}");
inline constexpr GUID APPID_KelBusTestServer = kel::MakeGuid("{5B0C3E31-7A64-4C2B-9E51-3D2A10B0C031}");
inline constexpr char kBusTestServerName[] = "org.kel.Server.KelBusTestServer";

// The description, exported by libkel_bustest_ps.so.
const kel::com::TypeLibraryDescription& BusTestTypeLibrary();
