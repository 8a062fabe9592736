/*
 * Declares the interfaces for subscribing to an object's events. A client asks the container for
 * the connection point of an event interface, passes its sink to Advise and keeps the cookie it
 * gets back, which Unadvise needs to end the connection. The two enumerators list a container's
 * points and a point's current connections.
 */
#pragma once
#include "platform/com/Unknown.h"

/* Declared ahead because a connection point leads back to its container, while the container is
   defined further down. */
struct IConnectionPointContainer;

/* One live connection as the enumerator reports it. pUnk carries a reference that the receiver
   must release. */
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{B196B287-BAB4-101A-B69C-00AA00341D07}");
  /* May deliver fewer items than asked for, so callers go by pcFetched and the result rather than
     by cConnections. */
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  /* The sink comes in as IUnknown; the point asks it for the interface named by
     GetConnectionInterface. */
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{B196B285-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

inline constexpr IID IID_IEnumConnections = IEnumConnections::kIID;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;
