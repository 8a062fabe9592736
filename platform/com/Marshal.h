/*
 * Declares the calls that carry an interface pointer from one thread to another as a record in a
 * stream. CoMarshalInterface writes the record at the stream's position and CoUnmarshalInterface
 * reads it from there, so a caller using one stream for both seeks back in between. A record that
 * will not be unmarshaled is given to CoReleaseMarshalData, which drops its reference.
 */
#pragma once
// In process, calls between threads are direct: marshaling carries the pointer with one reference.
#include "platform/com/Stream.h"

inline constexpr DWORD MSHCTX_LOCAL = 0;
inline constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
inline constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
inline constexpr DWORD MSHCTX_INPROC = 3;
// A normal record yields its reference to the first unmarshal; a table-strong one keeps its own
// until CoReleaseMarshalData.
inline constexpr DWORD MSHLFLAGS_NORMAL = 0;
inline constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;
inline constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;

struct IMarshal : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{00000003-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext,
                                                      void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext,
                                                      void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                     void* pvDestContext, DWORD mshlflags) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) = 0;
  virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD dwReserved) = 0;
};
inline constexpr IID IID_IMarshal = IMarshal::kIID;

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext, void* pvDestContext,
                           DWORD mshlflags);
HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, void** ppv);
HRESULT CoReleaseMarshalData(IStream* pStm);
// The stream comes back positioned at the record, so the receiver needs no seek.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, IStream** ppStm);
// Uses up the caller's stream reference even when unmarshaling fails.
HRESULT CoGetInterfaceAndReleaseStream(IStream* pStm, REFIID iid, void** ppv);
// An IMarshal for an object that is safe to call from any thread; the outer object delegates IMarshal to it.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal);
